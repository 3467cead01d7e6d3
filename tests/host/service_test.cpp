// The service handler driven by a fake service manager: what it reports, which controls it
// accepts, and how it ends.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/log.hpp"
#include "host/service.hpp"

namespace tavo {
namespace {

namespace asio = boost::asio;

// Reports are compared whole, so a change in one field fails the tests. The control mask is 0 in
// both pending states; the running report alone accepts stop and shutdown.
const ServiceStatus kStarting{ServiceState::startPending, 0, 0, 15000, 0, 0, 0};
const ServiceStatus kRunning{ServiceState::running, kAcceptStop | kAcceptShutdown, 0, 0, 0, 0, 0};
const ServiceStatus kStopping{ServiceState::stopPending, 0, 0, 10000, 0, 0, 0};

// Used to make failure messages readable. The final return covers a value outside the listed
// states.
std::string stateName(ServiceState s) {
  switch (s) {
    case ServiceState::startPending:
      return "starting";
    case ServiceState::running:
      return "running";
    case ServiceState::stopPending:
      return "stopping";
    case ServiceState::stopped:
      return "stopped";
  }
  return "?";
}

// Plays the service manager: feeds controls from a script and records every report.
class FakeManager {
 public:
  using Script = std::function<asio::awaitable<void>(FakeManager&)>;

  // Runs one handler until it ends, with the process log captured in a temporary file. The limit
  // of ten seconds keeps a stuck handler from hanging the test: exit then stays empty and the
  // result is {false, 999}, which matches no expected value.
  ServiceExit run(ServerRunner runner, Script script = nullptr) {
    std::FILE* logFile = std::tmpfile();
    setLogSink(logFile);
    std::optional<ServiceExit> exit;
    ServiceHandler handler{std::move(runner)};
    StatusSink sink = [this](const ServiceStatus& s) { reports.push_back(s); };
    // The completion callback stores the result; an exception that escapes the handler fails the
    // test here.
    asio::co_spawn(ioc, handler.execute({"ignored"}, controls, sink), [&](std::exception_ptr ep, ServiceExit e) {
      EXPECT_FALSE(ep);
      exit = e;
    });
    // The script runs on the same single-threaded context as the handler, so the two take turns at
    // their co_await points and need no locks around reports. The lambda's captures live in the
    // script parameter, which stays alive while run_for executes.
    if (script) asio::co_spawn(ioc, script(*this), asio::detached);
    ioc.run_for(std::chrono::seconds(10));
    // The sink is reset before the file is read and closed, so nothing can log to a closed file.
    setLogSink(nullptr);
    std::rewind(logFile);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, logFile)) > 0) log.append(buf, n);
    std::fclose(logFile);
    EXPECT_TRUE(exit) << "the handler did not finish";
    return exit.value_or(ServiceExit{false, 999});
  }

  // try_send does not wait, so a full queue fails the test. The longest burst, five controls in a
  // row, fits in the queue's 8 places.
  void send(ServiceControl c) { EXPECT_TRUE(controls.try_send(boost::system::error_code{}, c)); }

  // Waits (bounded) until at least n reports have been made.
  asio::awaitable<void> reportsReach(std::size_t n) {
    // Each 1 ms wait hands the thread back to the handler, without which no new report could
    // appear. After 2000 rounds the check below fails instead of waiting for ever.
    asio::steady_timer t(ioc);
    for (int i = 0; i < 2000 && reports.size() < n; ++i) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    EXPECT_GE(reports.size(), n);
  }

  std::string states() const {
    std::string out;
    for (const auto& r : reports) out += (out.empty() ? "" : ",") + stateName(r.state);
    return out;
  }

  // Must stay ahead of controls, which is built from it and has to be destroyed before it.
  asio::io_context ioc{1};
  ControlQueue controls{ioc, 8};
  std::vector<ServiceStatus> reports;
  std::string log;
};

// Serves (reports started at once) until the context ends.
asio::awaitable<Result<void>> servesUntilStopped(std::shared_ptr<Context> ctx, StartedCallback started) {
  started();
  co_await ctx->wait();
  co_return Result<void>{};
}

TEST(ServiceHandler, StopOrShutdownWhileServingEndsCleanlyAndOtherControlsAreIgnored) {
  for (ServiceControl stop : {ServiceControl::stop, ServiceControl::shutdown}) {
    FakeManager m;
    ServiceExit exit = m.run(servesUntilStopped, [stop](FakeManager& m) -> asio::awaitable<void> {
      // Two reports mean starting and running, so what follows reaches a handler that is already
      // serving.
      co_await m.reportsReach(2);
      m.send(ServiceControl::interrogate);  // gets the running report again
      co_await m.reportsReach(3);
      // None of these four controls adds a report: the expected list goes from the second running
      // report straight to stopping.
      m.send(ServiceControl::pause);
      m.send(ServiceControl::continue_);
      m.send(ServiceControl::paramChange);
      m.send(static_cast<ServiceControl>(200));
      m.send(stop);
    });
    EXPECT_EQ(exit, (ServiceExit{false, 0}));
    EXPECT_EQ(m.reports, (std::vector<ServiceStatus>{kStarting, kRunning, kRunning, kStopping})) << m.states();
    EXPECT_EQ(m.log, "");
  }
}

TEST(ServiceHandler, StopWhileStartingNeverReportsRunning) {
  FakeManager m;
  // The runner finishes starting only after the stop has cancelled its context, and then posts
  // its started notice: it must not turn into a running report.
  auto runner = [](std::shared_ptr<Context> ctx, StartedCallback started) -> asio::awaitable<Result<void>> {
    co_await ctx->wait();
    started();
    co_return Result<void>{};
  };
  ServiceExit exit = m.run(runner, [](FakeManager& m) -> asio::awaitable<void> {
    co_await m.reportsReach(1);
    // Interrogate repeats the current report, which is why the starting one is expected twice.
    m.send(ServiceControl::interrogate);  // still starting
    co_await m.reportsReach(2);
    m.send(ServiceControl::stop);
  });
  EXPECT_EQ(exit, (ServiceExit{false, 0}));
  EXPECT_EQ(m.reports, (std::vector<ServiceStatus>{kStarting, kStarting, kStopping})) << m.states();
}

TEST(ServiceHandler, RunnerEndingOnItsOwnIsAServiceSpecificFailure) {
  struct Case {
    const char* name;
    ServerRunner runner;
    std::vector<ServiceStatus> reports;
    std::string logLine;
  };
  std::vector<Case> cases = {
      {"fails while starting",
       [](std::shared_ptr<Context>, StartedCallback) -> asio::awaitable<Result<void>> {
         // Returns without calling started, so no running report is expected.
         co_return unexpectedPlain("state has no device SN");
       },
       {kStarting},
       "Service failed: state has no device SN\n"},
      {"fails while serving",
       [](std::shared_ptr<Context>, StartedCallback started) -> asio::awaitable<Result<void>> {
         started();
         co_return unexpectedPlain("accept: too many open files");
       },
       {kStarting, kRunning},
       "Service failed: accept: too many open files\n"},
      {"ends without a stop request",
       [](std::shared_ptr<Context>, StartedCallback started) -> asio::awaitable<Result<void>> {
         started();
         // Even a successful result counts as a failure when nobody asked for a stop.
         co_return Result<void>{};
       },
       {kStarting, kRunning},
       "Service stopped unexpectedly\n"},
      {"throws",
       [](std::shared_ptr<Context>, StartedCallback) -> asio::awaitable<Result<void>> {
         throw std::runtime_error("bad_alloc, say");
         // Not reached, but the co_return makes this lambda a coroutine. Without it the exception
         // would leave the plain call instead of the awaited operation.
         co_return Result<void>{};
       },
       {kStarting},
       "Service failed: bad_alloc, say\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeManager m;
    // No script is passed, so no control is sent; the runner's own end must finish the handler,
    // without a stopping report.
    EXPECT_EQ(m.run(c.runner), (ServiceExit{true, 1}));
    EXPECT_EQ(m.reports, c.reports) << m.states();
    // One log line: the date and time, then the text.
    ASSERT_GT(m.log.size(), 20u);
    // Skips the 20 characters of date and time. The size check above keeps substr from throwing on
    // a shorter log, and comparing the whole rest also rules out a second line.
    EXPECT_EQ(m.log.substr(20), c.logLine);
  }
}

}  // namespace
}  // namespace tavo
