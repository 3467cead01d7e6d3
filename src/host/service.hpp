#pragma once
#include <string>

#include "core/error.hpp"
#include "host/run_http.hpp"

namespace tavo {

// Runs the service under the Windows Service Control Manager, logging to service.log in logDir.
// Returns when the service has stopped, or at once when the manager cannot be reached.
Result<void> runWindowsService(serverRunner runner, const std::string& logDir);

}  // namespace tavo
