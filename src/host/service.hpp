#pragma once
// Service mode: the handler that runs the HTTP service under a service manager (the Windows Service
// Control Manager, or systemd on Linux), reporting its start and stop and stopping it on request.
// The handler knows only a queue of control requests and a sink for status reports, so that each
// platform's adapter feeds it and a fake manager drives it in tests.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "host/run_http.hpp"

namespace tavo {

// The name the service is registered under in the Windows Service Control Manager.
inline constexpr const char* kServiceName = "TAVOOpenAPI";

// Values as the Windows Service Control Manager numbers them.
enum class ServiceState : std::uint32_t { stopped = 1, startPending = 2, stopPending = 3, running = 4 };
enum class ServiceControl : std::uint32_t {
  stop = 1,
  pause = 2,
  continue_ = 3,
  interrogate = 4,
  shutdown = 5,
  paramChange = 6,
};
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;

// One status report, in the field order of the manager's service status.
struct ServiceStatus {
  ServiceState state = ServiceState::stopped;
  std::uint32_t acceptedControls = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t waitHintMs = 0;
  std::uint32_t processId = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// Control requests from the manager. Safe to feed from another thread (the manager's control
// handler) with try_send; the handler only receives.
using ControlQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ServiceControl)>;
// Where the handler puts its status reports; called on the handler's executor.
using StatusSink = std::function<void(const ServiceStatus&)>;

// How the service ended: a service-specific exit code, or a plain one.
struct ServiceExit {
  bool serviceSpecific = false;
  std::uint32_t exitCode = 0;
  bool operator==(const ServiceExit&) const = default;
};

struct ServiceHandler {
  ServerRunner run;

  // Runs the service until the runner returns: reports starting, running once the runner has
  // started, and stopping on a stop or shutdown request, which cancels the runner's context.
  // Must run on an io_context executor (the runner hosts the HTTP service there). controls must
  // outlive the run of that io_context.
  boost::asio::awaitable<ServiceExit> execute(std::vector<std::string> args, ControlQueue& controls, StatusSink status);
};

// How a run of Execute ended, for the adapters' completion handlers: its own exit, or, when it
// threw, the failure logged and the service-specific exit code 1.
ServiceExit executeOutcome(std::exception_ptr failure, ServiceExit exit);

// Runs the service under the platform's service manager, with the process log in service.log in
// logDir: the Windows Service Control Manager as service TAVOOpenAPI, or systemd on Linux. Returns
// when the service has stopped (an error when it failed), or at once when the process was not
// started by the manager.
Result<void> runWindowsService(ServerRunner runner, const std::string& logDir);

// The -service option's line in the usage text: what service mode means on this platform.
const char* serviceOptionHelp();

// The platform's adapter: connects the handler to the service manager and runs it until it has
// stopped. Fails at once when the process was not started by the manager.
Result<ServiceExit> connectServiceManager(ServiceHandler& handler);

}  // namespace tavo
