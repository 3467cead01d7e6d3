#pragma once
// Stopping a console run on Windows: console control events (Ctrl+C, Ctrl+Break, closing the
// console window, logging off, shutting down) take the place of SIGINT and SIGTERM.
#if defined(_WIN32)
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

namespace tavo {

// Calls onStop(why) on ioc's thread at each such event, why being the line to log. For closing,
// logoff and shutdown, Windows ends the process once the event's handler returns, so the handler
// waits (up to a few seconds) until the returned guard is released, that is until the service has
// stopped. Releasing the guard stops the watch.
std::shared_ptr<void> watchConsoleControl(boost::asio::io_context& ioc, std::function<void(const std::string&)> onStop);

}  // namespace tavo
#endif
