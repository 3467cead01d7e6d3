#pragma once
// Stopping a console run on Windows: console control events (Ctrl+C, Ctrl+Break, closing the
// console window) take the place of SIGINT and SIGTERM. Logging off and shutting down are not among
// them: Windows does not send those events to a console program that loads user32.dll, and this one
// does (OpenSSL uses it), so at sign-out or shutdown a console run is ended without its graceful
// stop. Unattended, the program runs as the Windows service, which the manager stops in order.
#if defined(_WIN32)
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

namespace tavo {

// Calls onStop(why) on ioc's thread at each such event, why being the line to log. For closing the
// window Windows ends the process once the event's handler returns, so the handler waits (up to a
// few seconds) until the returned guard is released, that is until the service has stopped.
// Releasing the guard stops the watch.
std::shared_ptr<void> watchConsoleControl(boost::asio::io_context& ioc, std::function<void(const std::string&)> onStop);

}  // namespace tavo
#endif
