// tavo-openapi-bind: binds this installation to its tenant and store.
#include <filesystem>
#include <iostream>

#include "host/bind.hpp"
#include "host/options.hpp"
#include "host/paths.hpp"
#include "state/protect.hpp"

int main(int argc, char** argv) {
  using namespace tavo;
  std::vector<OptionSpec> specs{
      {"state", false, "TAVO_STATE", defaultStatePath(), "Local state file (the service's -state)"},
      {"tenant", false, "", "", "Tenant (merchant account) of the store"},
      {"store-id", false, "", "", "Store identifier on the platform"},
      {"store-code", false, "", "", "Store code shown to people"},
      {"store-name", false, "", "", "Store display name"},
      {"remote-device-id", false, "", "", "Identifier the platform assigned to this installation"},
  };
  std::string program = std::filesystem::path(argv[0]).filename().string();
  auto usage = [&] {
    return "Binds this installation to its store. Run it on the store computer while the service is\n"
           "stopped; every value is required.\n\n" +
           usageText(program, specs) + "\nExample:\n  " + program +
           " -tenant T100 -store-id 8842 -store-code S001 -store-name \"Main Street\" -remote-device-id R-77\n";
  };
  auto parsed = parseOptions(specs, std::vector<std::string>(argv + 1, argv + argc));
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
  const std::string statePath = o.values["state"];
  auto outcome = bindStore(statePath, r, machineProtector());
  if (!outcome) {
    std::cerr << program << ": " << outcome.error().text() << "\n";
    return 1;
  }
  std::cout << "Bound " << statePath << " to store " << o.values["store-code"] << " (" << o.values["store-name"]
            << ") of tenant " << o.values["tenant"] << "; device id " << outcome->deviceId << "\n";
  if (outcome->employeeCleared)
    std::cout << "The store changed: the saved employee was removed; sign in again in the console.\n";
  return 0;
}
