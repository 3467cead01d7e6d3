// tavo-openapi-bind: binds this installation to its tenant and store.
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "host/bind.hpp"
#include "host/options.hpp"
#include "host/paths.hpp"
#include "state/protect.hpp"

namespace {

bool stdinIsTerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stdin)) != 0;
#else
  return ::isatty(STDIN_FILENO) != 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavo;
  std::vector<OptionSpec> specs{
      {"state", false, "TAVO_STATE", defaultStatePath(), "Local state file (the service's -state)"},
      {"from-pos", false, "", "",
       "Read tenant, store id and the POS's device id (the remote device id) from the POS status answer at this address (alone: " +
           std::string(kLocalPOSAddress) + ", the POS on this computer)"},
      {"tenant", false, "", "", "Tenant (merchant account) of the store"},
      {"store-id", false, "", "", "Store identifier on the platform"},
      {"store-code", false, "", "", "Store code shown to people"},
      {"store-name", false, "", "", "Store display name"},
      {"remote-device-id", false, "", "", "The POS device id this installation acts for on the platform (with -from-pos: the POS's)"},
  };
  std::string program = std::filesystem::path(argv[0]).filename().string();
  auto usage = [&] {
    return "Binds this installation to its store. Run it on the store computer while the service is\n"
           "stopped. Either give every value, or take tenant, store id and the POS's device id from a POS with\n"
           "-from-pos and give the store code and name (asked for when run on a terminal).\n\n" +
           usageText(program, specs) + "\nExamples:\n  " + program + " -from-pos\n  " + program +
           " -from-pos 192.168.1.20:7506 -store-code S001 -store-name \"Main Street\"\n  " + program +
           " -tenant T100 -store-id 8842 -store-code S001 -store-name \"Main Street\" -remote-device-id R-77\n";
  };
  auto args = withOptionalValue(std::vector<std::string>(argv + 1, argv + argc), "from-pos", kLocalPOSAddress);
  auto parsed = parseOptions(specs, args);
  if (auto* err = std::get_if<OptionError>(&parsed)) {
    std::cerr << err->message << "\n" << usage();
    return 2;
  }
  auto& o = std::get<ParsedOptions>(parsed);
  if (o.help) {
    std::cerr << usage();
    return 0;
  }
  BindRequest r{o.values["tenant"], o.values["store-id"], o.values["store-code"], o.values["store-name"],
                o.values["remote-device-id"]};
  if (const std::string& pos = o.values["from-pos"]; !pos.empty()) {
    auto identity = readPOSIdentity(pos);
    if (!identity) {
      std::cerr << program << ": " << identity.error().text() << "\n";
      return 1;
    }
    std::cout << "The POS at " << pos << " belongs to tenant " << identity->tenant << ", store id " << identity->storeId
              << "; its POS device id is " << identity->deviceId << " (the remote device id).\n";
    Prompt ask;
    if (stdinIsTerminal())
      ask = [](std::string_view question) -> std::optional<std::string> {
        std::cout << question << std::flush;
        std::string line;
        if (!std::getline(std::cin, line)) return std::nullopt;
        return line;
      };
    auto completed = bindingFromPOS(*identity, r, ask);
    if (!completed) {
      std::cerr << program << ": " << completed.error().text() << "\n";
      return 1;
    }
    r = std::move(*completed);
  }
  const std::string statePath = o.values["state"];
  auto outcome = bindStore(statePath, r, machineProtector());
  if (!outcome) {
    std::cerr << program << ": " << outcome.error().text() << "\n";
    return 1;
  }
  std::cout << "Bound " << statePath << " to store " << r.storeCode << " (" << r.storeName << ") of tenant " << r.tenant
            << "; this installation's ID (Installation ID in the console) is " << outcome->deviceId << "\n";
  if (outcome->employeeCleared)
    std::cout << "The store changed: the saved employee was removed; sign in again in the console.\n";
  return 0;
}
