// Service mode on Linux: systemd with Type=notify. The manager learns the service's state from
// datagrams on the socket named by NOTIFY_SOCKET (READY=1 once serving, STOPPING=1 when stopping)
// and asks it to stop with SIGTERM.
#if !defined(_WIN32)
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/log.hpp"
#include "host/service.hpp"

namespace tavo {

namespace asio = boost::asio;

namespace {

std::string errnoText() { return std::strerror(errno); }

// The manager's notification socket: a file system path, or an abstract name written with '@'.
struct NotifyAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
  std::string text;
};

Result<NotifyAddress> notifyAddress() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (!value || !*value)
    return unexpectedPlain(
        "not started by a service manager (NOTIFY_SOCKET is not set): -service runs under systemd with "
        "Type=notify; run without -service in a console");
  NotifyAddress a;
  a.text = value;
  if (a.text[0] != '/' && a.text[0] != '@')
    return unexpectedPlain("NOTIFY_SOCKET \"" + a.text + "\" is not a socket path this service understands");
  if (a.text.size() >= sizeof(a.addr.sun_path)) return unexpectedPlain("NOTIFY_SOCKET is too long");
  a.addr.sun_family = AF_UNIX;
  std::memcpy(a.addr.sun_path, a.text.data(), a.text.size());
  if (a.text[0] == '@') a.addr.sun_path[0] = '\0';
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + a.text.size());
  return a;
}

class Notifier {
 public:
  explicit Notifier(NotifyAddress a) : address_(std::move(a)) {}
  ~Notifier() {
    if (fd_ >= 0) ::close(fd_);
  }
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Makes the socket and checks that the manager listens at the address: a datagram socket
  // connects only to a bound peer.
  Result<void> open() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return unexpectedPlain("notification socket: " + errnoText());
    int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return unexpectedPlain("notification socket: " + errnoText());
    int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&address_.addr), address_.len);
    std::string why = rc != 0 ? errnoText() : "";
    ::close(probe);
    if (rc != 0) return unexpectedPlain("connect to the service manager at " + address_.text + ": " + why);
    return {};
  }

  // Each message goes to the address anew (as systemd's own client does), so a manager that
  // re-created its socket still hears it.
  void send(const std::string& message) {
    ssize_t n;
    do {
      n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address_.addr),
                   address_.len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) logLine("notify the service manager: " + errnoText());
  }

  void report(const ServiceStatus& s) {
    switch (s.state) {
      case ServiceState::startPending:
        send("STATUS=Starting");
        break;
      case ServiceState::running:
        send("READY=1\nSTATUS=Running");
        break;
      case ServiceState::stopPending:
        send("STOPPING=1\nSTATUS=Stopping");
        break;
      case ServiceState::stopped:
        break;  // the process's exit tells the manager
    }
  }

 private:
  NotifyAddress address_;
  int fd_ = -1;
};

}  // namespace

const char* serviceOptionHelp() {
  return "Run under systemd as a Type=notify service: report readiness and stopping on $NOTIFY_SOCKET, stop on "
         "SIGTERM, write the process log to service.log beside the state file (fails when not started by systemd)";
}

Result<ServiceExit> connectServiceManager(ServiceHandler& handler) {
  auto address = notifyAddress();
  if (!address) return std::unexpected(address.error());
  Notifier notifier(std::move(*address));
  if (auto r = notifier.open(); !r) return std::unexpected(r.error());

  asio::io_context ioc(1);
  ControlQueue controls(ioc, 8);
  // SIGTERM is systemd's stop request; SIGINT (an operator's Ctrl+C) is taken the same way.
  // Signals after the first repeat the request, which the handler absorbs.
  asio::signal_set signals(ioc, SIGTERM, SIGINT);
  bool stopLogged = false;
  std::function<void()> watch = [&] {
    signals.async_wait([&](const boost::system::error_code& ec, int signo) {
      if (ec) return;
      if (!stopLogged)
        logLine(signo == SIGINT ? "interrupt received; stopping" : "stop requested by the service manager");
      stopLogged = true;
      controls.try_send(boost::system::error_code{}, ServiceControl::stop);
      watch();
    });
  };
  watch();

  std::optional<ServiceExit> exit;
  StatusSink sink = [&notifier](const ServiceStatus& s) { notifier.report(s); };
  asio::co_spawn(ioc, handler.execute({}, controls, std::move(sink)), [&](std::exception_ptr ep, ServiceExit e) {
    exit = executeOutcome(ep, e);
    boost::system::error_code ignored;
    signals.cancel(ignored);
    ioc.stop();
  });
  ioc.run();
  if (!exit) return unexpectedPlain("the service handler did not finish");
  return *exit;
}

}  // namespace tavo
#endif
