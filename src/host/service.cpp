#include "host/service.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <variant>

#include "core/context.hpp"
#include "core/log.hpp"
#include "core/os_text.hpp"

namespace tavo {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

const ServiceStatus kStarting{ServiceState::startPending, 0, 0, 15000, 0, 0, 0};
const ServiceStatus kRunning{ServiceState::running, kAcceptStop | kAcceptShutdown, 0, 0, 0, 0, 0};
const ServiceStatus kStopping{ServiceState::stopPending, 0, 0, 10000, 0, 0, 0};

// What the handler's loop waits for: a control request, the runner's started notice, or its result.
struct StartedNotice {};
struct RunnerResult {
  Result<void> result;
};
using Event = std::variant<ServiceControl, StartedNotice, RunnerResult>;
using EventQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

// Moves control requests onto the handler's one event queue, so that its loop waits on a single
// queue and no request is lost in a race between several waits. Never ends on its own: it is
// cancelled when the loop has finished.
asio::awaitable<void> forwardControls(ControlQueue& controls, EventQueue& events) {
  for (;;) {
    auto [ec, control] = co_await controls.async_receive(tuple);
    if (ec) break;  // cancelled, or the manager closed its queue: nothing more will come
    // Built before the co_await: g++ 12 can destroy a braced temporary inside one twice.
    Event event{control};
    const boost::system::error_code none;
    auto [sent] = co_await events.async_send(none, std::move(event), tuple);
    if (sent) co_return;
  }
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(tuple);
}

}  // namespace

asio::awaitable<ServiceExit> ServiceHandler::execute(std::vector<std::string>, ControlQueue& controls,
                                                     StatusSink status) {
  auto ex = co_await asio::this_coro::executor;
  auto ctx = Context::make();
  ServiceStatus last;
  auto report = [&](const ServiceStatus& s) {
    last = s;
    if (status) status(s);
  };
  report(kStarting);

  // Room for every notice the runner can post (one started, one result) and a few controls, so
  // that the runner's side never waits.
  auto events = std::make_shared<EventQueue>(ex, 16);
  StartedCallback started = [events] { events->try_send(boost::system::error_code{}, Event{StartedNotice{}}); };
  asio::co_spawn(ex, run(ctx, std::move(started)), [events](std::exception_ptr ep, Result<void> r) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        r = unexpectedPlain(e.what());
      } catch (...) {
        r = unexpectedPlain("the service ended with an unknown failure");
      }
    }
    events->try_send(boost::system::error_code{}, Event{RunnerResult{std::move(r)}});
  });

  bool stopRequested = false;
  auto loop = [&]() -> asio::awaitable<Result<void>> {
    for (;;) {
      auto [ec, event] = co_await events->async_receive(tuple);
      if (ec) co_return unexpectedPlain("service event queue failed: " + ec.message());
      if (auto* control = std::get_if<ServiceControl>(&event)) {
        switch (*control) {
          case ServiceControl::stop:
          case ServiceControl::shutdown:
            stopRequested = true;
            report(kStopping);
            ctx->cancel();
            break;
          case ServiceControl::interrogate:
            report(last);
            break;
          default:
            break;  // pause, continue and the rest are not accepted
        }
      } else if (std::holds_alternative<StartedNotice>(event)) {
        // A stop that came first wins: the service never reports running after it.
        if (!ctx->cancelled()) report(kRunning);
      } else {
        co_return std::move(std::get<RunnerResult>(event).result);
      }
    }
  };
  auto outcome = co_await (loop() || forwardControls(controls, *events));
  Result<void> result =
      outcome.index() == 0 ? std::get<0>(std::move(outcome)) : unexpectedPlain("service event queue closed");

  ServiceExit exit;
  if (!result) {
    logLine("Service failed: " + result.error().text());
    exit = {true, 1};
  } else if (!stopRequested) {
    logLine("Service stopped unexpectedly");
    exit = {true, 1};
  }
  ctx->cancel();
  co_return exit;
}

Result<void> runWindowsService(ServerRunner runner, const std::string& logDir) {
  const auto path = pathFromUTF8(logDir.empty() ? "." : logDir) / "service.log";
#if defined(_WIN32)
  // Windows has no permission bits: the file takes the folder's access rules. "N": not inherited
  // by child processes.
  std::FILE* file = ::_wfopen(path.c_str(), L"abN");
  if (!file) return unexpectedPlain("open service log " + pathText(path) + ": " + std::strerror(errno));
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return unexpectedPlain("open service log " + pathText(path) + ": " + std::strerror(errno));
  std::FILE* file = ::fdopen(fd, "a");
  if (!file) {
    int err = errno;
    ::close(fd);
    return unexpectedPlain("open service log " + pathText(path) + ": " + std::strerror(err));
  }
#endif
  setLogSink(file);
  // Whatever is logged after this returns goes to standard error again, not to a closed file.
  struct Restore {
    std::FILE* file;
    ~Restore() {
      setLogSink(nullptr);
      std::fclose(file);
    }
  } restore{file};

  ServiceHandler handler{std::move(runner)};
  auto exit = connectServiceManager(handler);
  if (!exit) {
    logLine("Service failed: " + exit.error().text());
    return std::unexpected(exit.error());
  }
  if (exit->exitCode != 0)
    return unexpectedPlain("the service stopped with exit code " + std::to_string(exit->exitCode) + "; see " +
                           pathText(path));
  return {};
}

ServiceExit executeOutcome(std::exception_ptr failure, ServiceExit exit) {
  if (!failure) return exit;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& x) {
    logLine(std::string("Service failed: ") + x.what());
  } catch (...) {
    logLine("Service failed");
  }
  return ServiceExit{true, 1};
}

}  // namespace tavo
