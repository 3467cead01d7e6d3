// Service mode on Windows: the Service Control Manager. The dispatcher connection blocks this
// thread while the service runs; the manager calls serviceMain on a thread of its own, where the
// handler runs on an io_context, and delivers control requests to controlHandler on yet another.
#if defined(_WIN32)
#include <windows.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <optional>

#include "core/log.hpp"
#include "core/os_text.hpp"
#include "host/service.hpp"

namespace tavo {

namespace asio = boost::asio;

namespace {

constexpr DWORD kServiceSpecificError = ERROR_SERVICE_SPECIFIC_ERROR;  // 1066

// What serviceMain needs and leaves: the manager's callbacks carry no pointer of ours.
struct Session {
  ServiceHandler* handler = nullptr;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  std::optional<ServiceExit> exit;
  std::string failure;  // why serviceMain could not run the handler
};
Session* gSession = nullptr;
// Set while the handler runs; the control handler drops requests when it is not. The manager may
// call the control handler at any moment, also while serviceMain tears the queue down: the lock
// keeps the queue alive for as long as a control is being put on it.
std::mutex gControlsMu;
ControlQueue* gControls = nullptr;

void setControls(ControlQueue* q) {
  std::lock_guard lock(gControlsMu);
  gControls = q;
}

std::wstring serviceName() {
  std::string n = kServiceName;
  return std::wstring(n.begin(), n.end());
}

void setStatus(DWORD state, DWORD accepted, DWORD checkpoint, DWORD waitHint, DWORD win32Exit, DWORD specificExit) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = accepted;
  st.dwWin32ExitCode = win32Exit;
  st.dwServiceSpecificExitCode = specificExit;
  st.dwCheckPoint = checkpoint;
  st.dwWaitHint = waitHint;
  if (!SetServiceStatus(gSession->statusHandle, &st))
    logLine("report service status: " + windowsErrorText(GetLastError()));
}

// Every control code goes on the queue; the handler decides which it acts on.
DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  std::lock_guard lock(gControlsMu);
  if (gControls) gControls->try_send(boost::system::error_code{}, static_cast<ServiceControl>(control));
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  Session& s = *gSession;
  s.statusHandle = RegisterServiceCtrlHandlerExW(serviceName().c_str(), controlHandler, nullptr);
  if (!s.statusHandle) {
    s.failure = "register the service control handler: " + windowsErrorText(GetLastError());
    return;
  }
  std::optional<ServiceExit> exit;
  {
    asio::io_context ioc(1);
    ControlQueue controls(ioc, 8);
    setControls(&controls);
    StatusSink sink = [](const ServiceStatus& st) {
      setStatus(static_cast<DWORD>(st.state), st.acceptedControls, st.checkpoint, st.waitHintMs, st.win32ExitCode,
                st.serviceSpecificExitCode);
    };
    asio::co_spawn(ioc, s.handler->execute({}, controls, std::move(sink)), [&](std::exception_ptr ep, ServiceExit e) {
      exit = executeOutcome(ep, e);
      ioc.stop();
    });
    ioc.run();
    setControls(nullptr);  // before the queue goes
  }
  s.exit = exit.value_or(ServiceExit{true, 1});
  // The final report: a service-specific code travels in its own field behind 1066.
  if (s.exit->serviceSpecific)
    setStatus(SERVICE_STOPPED, 0, 0, 0, kServiceSpecificError, s.exit->exitCode);
  else
    setStatus(SERVICE_STOPPED, 0, 0, 0, s.exit->exitCode, 0);
}

}  // namespace

const char* serviceOptionHelp() {
  return "Run under the Windows Service Control Manager as service TAVOOpenAPI, writing the process log to "
         "service.log beside the state file (fails when not started by the manager)";
}

Result<ServiceExit> connectServiceManager(ServiceHandler& handler) {
  Session session;
  session.handler = &handler;
  gSession = &session;
  struct Reset {
    ~Reset() { gSession = nullptr; }
  } reset;
  std::wstring name = serviceName();
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    DWORD err = GetLastError();
    if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
      return unexpectedPlain("not started by the Service Control Manager: -service runs as the Windows service " +
                             std::string(kServiceName) +
                             " (see the README to install it); run without -service in a console");
    return unexpectedPlain("connect to the Service Control Manager: " + windowsErrorText(err));
  }
  if (!session.failure.empty()) return unexpectedPlain(session.failure);
  if (!session.exit) return unexpectedPlain("the service handler did not finish");
  return *session.exit;
}

}  // namespace tavo
#endif
