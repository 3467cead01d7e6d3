// pos-sim: runs the simulated POS devices and cloud gateway until interrupted.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>
#include <string>
#include <string_view>

#include "possim/simulator.hpp"

// Exits with 2 for bad options, an unusable scenario or an unreadable answer file, with 1 when the
// simulator cannot start, and with 0 otherwise.
int main(int argc, char** argv) {
  using namespace tavo::possim;
  std::string configPath;
  bool quiet = false, printConfig = false;
  std::vector<std::pair<std::string, std::string>> canned;  // request path, file of the answer body
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--")) arg.remove_prefix(1);  // -x and --x are the same option
    if (arg == "-h" || arg == "-help") {
      std::fputs(usageText().c_str(), stdout);
      return 0;
    } else if (arg == "-config" || arg == "-c") {
      if (i + 1 >= argc) {
        std::fputs("pos-sim: -config needs a file name\n", stderr);
        return 2;
      }
      configPath = argv[++i];
    } else if (arg.starts_with("-config=")) {
      configPath = std::string(arg.substr(8));
    } else if (arg == "-quiet" || arg == "-q") {
      quiet = true;
    } else if (arg == "-canned" && i + 1 < argc) {
      // -canned /v1/demo/retailorder/query=answer.json: every device answers that path with the
      // file's bytes (status 200), e.g. for load tests with large answers.
      std::string entry = argv[++i];
      // Splits at the first equals sign, so the file name may contain more of them but the request
      // path may not.
      auto eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::fputs("pos-sim: -canned needs PATH=FILE\n", stderr);
        return 2;
      }
      canned.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    } else if (arg == "-print-config") {
      printConfig = true;
    } else {
      std::fprintf(stderr, "pos-sim: unknown option %s (see pos-sim -h)\n", argv[i]);
      return 2;
    }
  }

  // Both branches need the same type, so the built-in scenario is wrapped as a success and shares
  // the error check with a loaded one.
  auto scenario =
      configPath.empty() ? std::expected<Scenario, std::string>(defaultScenario()) : loadScenario(configPath);
  if (!scenario) {
    std::fprintf(stderr, "pos-sim: %s\n", scenario.error().c_str());
    return 2;
  }
  // Comes before the simulator is created, so printing the configuration opens no port.
  if (printConfig) {
    std::fputs(scenarioJson(*scenario).c_str(), stdout);
    return 0;
  }

  boost::asio::io_context io;
  // Declared after io, so it is destroyed first, as the simulator requires.
  Simulator sim(io, *scenario, Options{.log = !quiet, .clock = {}});
  if (auto started = sim.start(); !started) {
    std::fprintf(stderr, "pos-sim: %s\n", started.error().c_str());
    return 1;
  }
  // Requests are handled only once io.run() is called, so the canned answers are in place for the
  // first one. Each file is read once, and all devices share its bytes.
  for (const auto& [path, file] : canned) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "pos-sim: cannot read %s\n", file.c_str());
      return 2;
    }
    auto body =
        std::make_shared<const std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    for (std::size_t d = 0; d < sim.deviceCount(); ++d)
      sim.scriptAnswer(d, path, CannedAnswer{200, "application/json; charset=utf-8", body});
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // A cancelled wait also calls the handler, with an error set; only a real signal stops the
  // simulator. Stopping closes its listeners, connections and timers, which lets io.run() return.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) sim.stop();
  });
  // Printed after the start, when a port chosen by the system is known. It goes to standard error,
  // like the other messages.
  std::fprintf(stderr, "pos-sim: tenant %s, store %s; cloud gateway %s; Ctrl-C to stop\n", scenario->tenant.c_str(),
               scenario->storeId.c_str(), sim.cloudOrigin().empty() ? "(off)" : sim.cloudOrigin().c_str());
  io.run();
  return 0;
}
