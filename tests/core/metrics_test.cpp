// The metrics: exact sums under many threads, the text exposition (read back here, and checked by
// Prometheus's own promtool when it is installed).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/metrics.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace tavo::testing {
namespace {

using namespace std::chrono_literals;

// The value of the sample whose name and labels are exactly `series` ("name{a=\"b\"}"); -1 if absent.
double sampleValue(const std::string& exposition, const std::string& series) {
  std::size_t at = 0;
  while ((at = exposition.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || exposition[at - 1] == '\n') return std::stod(exposition.substr(at + series.size() + 1));
    at += series.size();
  }
  return -1;
}

// Runs body(thread index) on `threads` threads at once.
template <class F>
void onThreads(int threads, F body) {
  std::vector<std::jthread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&body, t] { body(t); });
}

constexpr int kThreads = 8;
constexpr int kPerThread = 20000;

TEST(MetricsCounting, SumsAreExactUnderConcurrentThreads) {
  metrics::Counter counter;
  metrics::UpDown level;
  metrics::Histogram histogram;
  metrics::CounterFamily family;
  onThreads(kThreads, [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      counter.add();
      level.add(1);
      if (i % 2) level.add(-1);
      histogram.observe(std::chrono::microseconds(i % 3 == 0 ? 500 : 50'000));
      // Every thread adds the same values for the first time at once: none may be counted twice or lost.
      family.at(i % 2 ? "code=\"A\"" : "code=\"B\"").add();
    }
  });
  const std::uint64_t total = std::uint64_t{kThreads} * kPerThread;
  EXPECT_EQ(counter.value(), total);
  EXPECT_EQ(level.value(), static_cast<std::int64_t>(total / 2));
  const auto h = histogram.totals();
  EXPECT_EQ(h.count, total);
  std::uint64_t fast = 0;
  for (std::size_t i = 0; i < metrics::Histogram::kBounds.size(); ++i)
    if (metrics::Histogram::kBounds[i] <= 0.001) fast += h.buckets[i];
  EXPECT_EQ(fast, std::uint64_t{kThreads} * ((kPerThread + 2) / 3));
  const auto values = family.values();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].second + values[1].second, total);
  EXPECT_EQ(values[0].second, total / 2);
}

TEST(MetricsCounting, ExpositionTotalsMatchWhatThreadsReported) {
  Metrics m;
  onThreads(kThreads, [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      m.request(t % 2 ? RouteFamily::openapi : RouteFamily::status, i % 10 == 0 ? 503 : 200, 1ms);
      m.deviceCall(DeviceCallKind::query, i % 4 == 0 ? DeviceFailure::unreachable : DeviceFailure::none, 2ms);
      m.query("company", "OK");
      m.relayedBytes(3);
    }
  });
  const std::string text = m.exposition();
  const double perFamily = kThreads / 2.0 * kPerThread;
  EXPECT_EQ(sampleValue(text, "tavo_http_requests_total{family=\"status\",status=\"2xx\"}"), perFamily * 0.9);
  EXPECT_EQ(sampleValue(text, "tavo_http_requests_total{family=\"openapi\",status=\"5xx\"}"), perFamily * 0.1);
  EXPECT_EQ(sampleValue(text, "tavo_http_request_duration_seconds_count{family=\"openapi\"}"), perFamily);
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
    Metrics m;
    m.request(RouteFamily::console, c.status, 1ms);
    EXPECT_EQ(sampleValue(m.exposition(),
                          std::string("tavo_http_requests_total{family=\"console\",status=\"") + c.statusClass + "\"}"),
              1)
        << c.status;
  }
}

TEST(MetricsExposition, HistogramBucketsAreCumulativeWithSumAndCount) {
  Metrics m;
  for (std::chrono::nanoseconds d : {500us, 3000us, 3000us, 40000us, 20000000us})
    m.request(RouteFamily::console, 200, d);
  const std::string text = m.exposition();
  auto bucket = [&](const char* le) {
    return sampleValue(text,
                       std::string("tavo_http_request_duration_seconds_bucket{family=\"console\",le=\"") + le + "\"}");
  };
  EXPECT_EQ(bucket("0.001"), 1);
  EXPECT_EQ(bucket("0.005"), 3);
  EXPECT_EQ(bucket("0.05"), 4);
  EXPECT_EQ(bucket("10"), 4);
  EXPECT_EQ(bucket("+Inf"), 5);
  EXPECT_EQ(sampleValue(text, "tavo_http_request_duration_seconds_count{family=\"console\"}"), 5);
  EXPECT_NEAR(sampleValue(text, "tavo_http_request_duration_seconds_sum{family=\"console\"}"), 20.0465, 1e-9);
}

TEST(MetricsExposition, CarriesGaugesProcessFiguresAndBuildInfo) {
  ManualClock clock;
  Metrics m(clock, "9.8.7");
  m.setDeviceCounts([] { return std::pair<std::size_t, std::size_t>{3, 2}; });
  m.connectionOpened();
  m.connectionOpened();
  m.connectionClosed();
  m.refreshSucceeded();
  m.signIn(SignInResult::refused);
  m.limiterRefusal(LimiterKind::password);
  m.probeFailure(DeviceFailure::identityMismatch);
  const std::string text = m.exposition();
  EXPECT_EQ(sampleValue(text, "tavo_devices_known"), 3);
  EXPECT_EQ(sampleValue(text, "tavo_devices_online"), 2);
  EXPECT_EQ(sampleValue(text, "tavo_http_connections_open"), 1);
  EXPECT_EQ(sampleValue(text, "tavo_device_refresh_last_success_timestamp_seconds"), 1'800'000'000);
  EXPECT_EQ(sampleValue(text, "tavo_sign_ins_total{result=\"refused\"}"), 1);
  EXPECT_EQ(sampleValue(text, "tavo_limiter_refusals_total{kind=\"password\"}"), 1);
  EXPECT_EQ(sampleValue(text, "tavo_device_probe_failures_total{reason=\"identity_mismatch\"}"), 1);
  EXPECT_EQ(sampleValue(text, "tavo_build_info{version=\"9.8.7\"}"), 1);
  EXPECT_GT(sampleValue(text, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(sampleValue(text, "process_start_time_seconds"), 1.6e9);
  EXPECT_GE(sampleValue(text, "process_cpu_seconds_total"), 0);
#ifndef _WIN32
  EXPECT_GE(sampleValue(text, "process_open_fds"), 3);
#endif
}

TEST(MetricsExposition, LabelValuesAreEscaped) {
  EXPECT_EQ(metrics::escapeLabel("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
  Metrics m;
  m.query("odd\"id", "OK");
  EXPECT_EQ(sampleValue(m.exposition(), "tavo_openapi_queries_total{interface=\"odd\\\"id\",code=\"OK\"}"), 1);
}

TEST(MetricsExposition, PromtoolAcceptsTheExposition) {
#ifdef _WIN32
  GTEST_SKIP() << "promtool runs on the Linux build";
#else
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  Metrics m;
  m.setDeviceCounts([] { return std::pair<std::size_t, std::size_t>{1, 1}; });
  m.request(RouteFamily::openapi, 200, 3ms);
  m.query("retailorder", "POS_TIMEOUT");
  m.deviceCall(DeviceCallKind::login, DeviceFailure::refused, 20ms);
  m.signIn(SignInResult::ok);
  m.posLogin(true);
  m.tokenRenewal();
  const auto path = std::filesystem::temp_directory_path() / ("tavo-metrics-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(path) << m.exposition();
  const std::string command = "promtool check metrics < " + path.string() + " 2>&1";
  std::string output;
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) output += buf;
  const int status = ::pclose(p);
  std::filesystem::remove(path);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "") << "promtool's remarks (naming lints count as failures here)";
#endif
}

}  // namespace
}  // namespace tavo::testing
