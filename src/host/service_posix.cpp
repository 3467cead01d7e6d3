#include "host/service.hpp"

namespace tavo {

// No service manager exists here: connecting to it fails, as it does on Windows for a process
// that the manager did not start.
Result<void> runWindowsService(serverRunner, const std::string&) {
  return unexpectedPlain("the Windows Service Control Manager is not available on this system; "
                         "run without -service");
}

}  // namespace tavo
