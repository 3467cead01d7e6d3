// The service's metrics as /metrics lists them: exact sums under many threads, the families of each
// folder (read back here, and checked by Prometheus's own promtool when it is installed).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/clock.hpp"
#include "fakes/exposition.hpp"
#include "host/service_metrics.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace tavo::testing {
namespace {

using namespace std::chrono_literals;

// Drives the reporting parts of a ServiceMetrics (front, devices, connections, auth) and then
// reads the registry's text exposition back, so a count is checked under the name and labels it is
// published with. Each case builds its own ServiceMetrics, so counts start fresh and exact
// equality holds. sampleValue is asked for a full series name, labels included. The last case
// looks up no samples: it hands the whole text to promtool through a temporary file.
constexpr int kThreads = 8;
// Divisible by 10 and by 4, the steps used in the loop, so the shares are whole: each thread
// reports 2000 requests with 503 and 5000 unreachable calls.
constexpr int kPerThread = 20000;

TEST(MetricsCounting, ExpositionTotalsMatchWhatThreadsReported) {
  ServiceMetrics m;
  onThreads(kThreads, [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      // Odd threads report openapi and even ones status, so kThreads must be even for both
      // families to get the same total.
      m.front->request(t % 2 ? RouteFamily::openapi : RouteFamily::status, i % 10 == 0 ? 503 : 200, 1ms);
      m.devices->deviceCall(DeviceCallKind::query, i % 4 == 0 ? DeviceFailure::unreachable : DeviceFailure::none, 2ms);
      m.front->query("company", "OK");
      m.front->relayedBytes(3);
    }
  });
  const std::string text = m.registry->exposition();
  // 4 threads of 20000 make 80000 requests per family: 72000 count as 2xx and 8000 as 5xx.
  const double perFamily = kThreads / 2.0 * kPerThread;
  EXPECT_EQ(sampleValue(text, "tavo_http_requests_total{family=\"status\",status=\"2xx\"}"), perFamily * 0.9);
  EXPECT_EQ(sampleValue(text, "tavo_http_requests_total{family=\"openapi\",status=\"5xx\"}"), perFamily * 0.1);
  EXPECT_EQ(sampleValue(text, "tavo_http_request_duration_seconds_count{family=\"openapi\"}"), perFamily);
  // 160000 calls in all: 40000 unreachable and 120000 without a failure, which appear under the
  // outcome "ok".
  EXPECT_EQ(sampleValue(text, "tavo_device_calls_total{kind=\"query\",outcome=\"unreachable\"}"),
            kThreads * kPerThread / 4.0);
  EXPECT_EQ(sampleValue(text, "tavo_device_calls_total{kind=\"query\",outcome=\"ok\"}"),
            kThreads * kPerThread * 3 / 4.0);
  EXPECT_EQ(sampleValue(text, "tavo_openapi_queries_total{interface=\"company\",code=\"OK\"}"),
            double{kThreads} * kPerThread);
  EXPECT_EQ(sampleValue(text, "tavo_relayed_answer_bytes_total"), 3.0 * kThreads * kPerThread);
}

TEST(MetricsExposition, StatusesFallIntoTheirClass) {
  struct Case {
    int status;
    const char* statusClass;
  };
  // 0 is an answer the server fills in as 200; 101 and 600 never happen but must not be lost.
  const Case cases[] = {{0, "2xx"},   {101, "2xx"}, {200, "2xx"}, {204, "2xx"}, {304, "3xx"},
                        {401, "4xx"}, {429, "4xx"}, {500, "5xx"}, {504, "5xx"}, {600, "5xx"}};
  for (const auto& c : cases) {
    // A new instance per status keeps the expected count at 1; in a shared one the four 2xx cases
    // would add up.
    ServiceMetrics m;
    m.front->request(RouteFamily::console, c.status, 1ms);
    EXPECT_EQ(sampleValue(m.registry->exposition(),
                          std::string("tavo_http_requests_total{family=\"console\",status=\"") + c.statusClass + "\"}"),
              1)
        << c.status;
  }
}

TEST(MetricsExposition, CarriesGaugesProcessFiguresAndBuildInfo) {
  ManualClock clock;
  ServiceMetrics m(clock, "9.8.7");
  // The pair is read as known, then online.
  m.devices->setDeviceCounts([] { return std::pair<std::size_t, std::size_t>{3, 2}; });
  m.connections->connectionOpened();
  m.connections->connectionOpened();
  m.connections->connectionClosed();
  m.devices->refreshSucceeded();
  m.front->signIn(SignInResult::refused);
  m.front->limiterRefusal(LimiterKind::password);
  m.devices->probeFailure(DeviceFailure::identityMismatch);
  const std::string text = m.registry->exposition();
  EXPECT_EQ(sampleValue(text, "tavo_devices_known"), 3);
  EXPECT_EQ(sampleValue(text, "tavo_devices_online"), 2);
  EXPECT_EQ(sampleValue(text, "tavo_http_connections_open"), 1);
  // The time comes from the clock passed in, which nothing here advances, so it can be compared
  // exactly.
  EXPECT_EQ(sampleValue(text, "tavo_device_refresh_last_success_timestamp_seconds"), 1'800'000'000);
  EXPECT_EQ(sampleValue(text, "tavo_sign_ins_total{result=\"refused\"}"), 1);
  EXPECT_EQ(sampleValue(text, "tavo_limiter_refusals_total{kind=\"password\"}"), 1);
  EXPECT_EQ(sampleValue(text, "tavo_device_probe_failures_total{reason=\"identity_mismatch\"}"), 1);
  EXPECT_EQ(sampleValue(text, "tavo_build_info{version=\"9.8.7\"}"), 1);
  // Process figures differ from run to run, so they only get lower bounds.
  EXPECT_GT(sampleValue(text, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(sampleValue(text, "process_start_time_seconds"), 1.6e9);
  EXPECT_GE(sampleValue(text, "process_cpu_seconds_total"), 0);
#ifndef _WIN32
  EXPECT_GE(sampleValue(text, "process_open_fds"), 3);
#endif
}

TEST(MetricsExposition, LabelValuesAreEscaped) {
  ServiceMetrics m;
  m.front->query("odd\"id", "OK");
  // Unescaped from C++, the label reads odd\"id: without the backslash the quote would end the
  // value early.
  EXPECT_EQ(sampleValue(m.registry->exposition(), "tavo_openapi_queries_total{interface=\"odd\\\"id\",code=\"OK\"}"),
            1);
}

TEST(MetricsExposition, PromtoolAcceptsTheExposition) {
#ifdef _WIN32
  GTEST_SKIP() << "promtool runs on the Linux build";
#else
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  ServiceMetrics m;
  m.devices->setDeviceCounts([] { return std::pair<std::size_t, std::size_t>{1, 1}; });
  m.front->request(RouteFamily::openapi, 200, 3ms);
  m.front->query("retailorder", "POS_TIMEOUT");
  m.devices->deviceCall(DeviceCallKind::login, DeviceFailure::refused, 20ms);
  m.front->signIn(SignInResult::ok);
  m.auth->posLogin(true);
  m.auth->tokenRenewal();
  // The process id keeps test runs at the same time from sharing one file.
  const auto path = std::filesystem::temp_directory_path() / ("tavo-metrics-" + std::to_string(::getpid()) + ".txt");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(path) << m.registry->exposition();
  // popen hands back standard output only, so standard error is joined to it.
  const std::string command = "promtool check metrics < " + path.string() + " 2>&1";
  std::string output;
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) output += buf;
  // pclose waits for the command to end, so the file can be removed after it.
  const int status = ::pclose(p);
  std::filesystem::remove(path);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "") << "promtool's remarks (naming lints count as failures here)";
#endif
}

}  // namespace
}  // namespace tavo::testing
