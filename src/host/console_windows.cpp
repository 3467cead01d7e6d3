#if defined(_WIN32)
#include <windows.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "host/console_control.hpp"

namespace tavo {

namespace {

struct Watch {
  boost::asio::io_context* ioc = nullptr;
  std::function<void(const std::string&)> onStop;
  std::mutex mu;
  std::condition_variable released;
  bool done = false;
};

// The console handler has no context argument; one watch at a time is all a process needs.
std::mutex gMu;
std::shared_ptr<Watch> gWatch;

BOOL WINAPI consoleHandler(DWORD event) {
  std::shared_ptr<Watch> w;
  {
    std::lock_guard lock(gMu);
    w = gWatch;
  }
  if (!w) return FALSE;
  std::string why;
  switch (event) {
    case CTRL_C_EVENT:
      why = "interrupt received; stopping";
      break;
    case CTRL_BREAK_EVENT:
      why = "break received; stopping";
      break;
    case CTRL_CLOSE_EVENT:
      why = "console closed; stopping";
      break;
    default:  // logoff and shutdown: not sent while user32.dll is loaded (see console_control.hpp)
      why = "logoff or shutdown; stopping";
      break;
  }
  boost::asio::post(*w->ioc, [w, why] { w->onStop(why); });
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Windows allows about five seconds after a close before it ends the process regardless.
    std::unique_lock lock(w->mu);
    w->released.wait_for(lock, std::chrono::milliseconds(4500), [&] { return w->done; });
  }
  return TRUE;
}

}  // namespace

std::shared_ptr<void> watchConsoleControl(boost::asio::io_context& ioc,
                                          std::function<void(const std::string&)> onStop) {
  auto w = std::make_shared<Watch>();
  w->ioc = &ioc;
  w->onStop = std::move(onStop);
  {
    std::lock_guard lock(gMu);
    gWatch = w;
  }
  SetConsoleCtrlHandler(consoleHandler, TRUE);
  // A shared_ptr to null still runs its deleter when the last copy goes, so it serves as a pure
  // guard.
  return std::shared_ptr<void>(nullptr, [w](void*) {
    SetConsoleCtrlHandler(consoleHandler, FALSE);
    {
      std::lock_guard lock(gMu);
      // Clears only its own entry; a watch registered later stays in place.
      if (gWatch == w) gWatch.reset();
    }
    std::lock_guard lock(w->mu);
    w->done = true;
    w->released.notify_all();
  });
}

}  // namespace tavo
#endif
