// tavo-openapi-bind: binds this installation to its store.
#include <filesystem>

#include "core/os_text.hpp"
#include "host/bind.hpp"
#include "host/options.hpp"
#include "host/paths.hpp"
#include "state/protect.hpp"

namespace {

// Parses the options, builds a BindRequest from them and, with -from-pos, from the POS's answer,
// then hands it to bindStore. Returns 0 on success or when help was asked for, 1 when reading the
// POS, completing the request or binding fails, and 2 when the options don't parse; errors go to
// stderr.
int bindMain(const std::vector<std::string>& arguments) {
  using namespace tavo;
  // The names are also the keys read from o.values further down, so renaming an option means
  // changing both places.
  std::vector<OptionSpec> specs{
      {"state", false, "TAVO_STATE", defaultStatePath(), "Local state file (the service's -state)"},
      {"from-pos", false, "", "",
       "Read tenant, store id and device id from the POS status answer at this address (alone: " +
           std::string(kLocalPOSAddress) + ", the POS on this computer)"},
      {"tenant", false, "", "", "Tenant (merchant account) of the store"},
      {"store-id", false, "", "", "Store identifier on the platform"},
      {"store-code", false, "", "", "Store code shown to people"},
      {"store-name", false, "", "", "Store display name"},
      {"remote-device-id", false, "", "", "Identifier the platform assigned to this installation"},
  };
  // Only the file name of argument 0 is kept, so messages and usage examples don't carry the whole
  // path.
  std::string program = arguments.empty() ? "tavo-openapi-bind" : pathText(pathFromUTF8(arguments[0]).filename());
  auto usage = [&] {
    return "Binds this installation to its store. Run it on the store computer while the service is\n"
           "stopped. Either give every value, or take tenant, store id and device id from a POS with\n"
           "-from-pos and give the store code and name (asked for when run on a terminal).\n\n" +
           usageText(program, specs) + "\nExamples:\n  " + program + " -from-pos\n  " + program +
           " -from-pos 192.168.1.20:7506 -store-code S001 -store-name \"Main Street\"\n  " + program +
           " -tenant T100 -store-id 8842 -store-code S001 -store-name \"Main Street\" -remote-device-id R-77\n";
  };
  // Drops the program name, adding 0 instead of 1 for an empty list so that the range never starts
  // past its end. A bare -from-pos gets the local POS address here, before parsing.
  auto args =
      withOptionalValue(std::vector<std::string>(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end()),
                        "from-pos", kLocalPOSAddress);
  auto parsed = parseOptions(specs, args);
  if (auto* err = std::get_if<OptionError>(&parsed)) {
    writeText(stderr, err->message + "\n" + usage());
    return 2;
  }
  auto& o = std::get<ParsedOptions>(parsed);
  if (o.help) {
    writeText(stderr, usage());
    return 0;
  }
  BindRequest r{o.values["tenant"], o.values["store-id"], o.values["store-code"], o.values["store-name"],
                o.values["remote-device-id"]};
  // Without -from-pos this whole step is skipped and the request goes on as typed.
  if (const std::string& pos = o.values["from-pos"]; !pos.empty()) {
    auto identity = readPOSIdentity(pos);
    if (!identity) {
      writeText(stderr, program + ": " + identity.error().text() + "\n");
      return 1;
    }
    writeText(stdout, "The POS at " + pos + " belongs to tenant " + identity->tenant + ", store id " +
                          identity->storeId + "; its device id is " + identity->deviceId + ".\n");
    // Stays empty unless stdin is a terminal, so a run with piped input never reaches readLine
    // here.
    Prompt ask;
    // On a Windows console the answer is read as UTF-16: a store name in Chinese arrives whole
    // whatever the console's code page.
    if (isTerminal(stdin))
      ask = [](std::string_view question) -> std::optional<std::string> {
        writeText(stdout, question);
        return readLine();
      };
    // Takes the POS identity together with the command line's values; the result replaces r whole,
    // so everything below sees only the completed request.
    auto completed = bindingFromPOS(*identity, r, ask);
    if (!completed) {
      writeText(stderr, program + ": " + completed.error().text() + "\n");
      return 1;
    }
    r = std::move(*completed);
  }
  const std::string statePath = o.values["state"];
  auto outcome = bindStore(statePath, r, machineProtector());
  if (!outcome) {
    writeText(stderr, program + ": " + outcome.error().text() + "\n");
    return 1;
  }
  // The device id printed is the one bindStore reports, not the option's value.
  writeText(stdout, "Bound " + statePath + " to store " + r.storeCode + " (" + r.storeName + ") of tenant " + r.tenant +
                        "; device id " + outcome->deviceId + "\n");
  if (outcome->employeeCleared)
    writeText(stdout, "The store changed: the saved employee was removed; sign in again in the console.\n");
  return 0;
}

}  // namespace

#if defined(_WIN32)
// A plain main would receive its arguments in the ANSI code page (built with -municode).
int wmain(int argc, wchar_t** argv) { return bindMain(tavo::argumentsFromWide(argc, argv)); }
#else
// The range ends before argv's terminating null pointer, from which no std::string can be built.
int main(int argc, char** argv) { return bindMain(std::vector<std::string>(argv, argv + argc)); }
#endif
