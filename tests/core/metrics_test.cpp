// The counting primitives: exact sums under many threads; the registry's text exposition.
#include <gtest/gtest.h>

#include "core/metrics.hpp"
#include "fakes/exposition.hpp"

namespace tavo::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 8;
// The count is even, so odd and even i come equally often, 10000 times each per thread; the halves
// expected below rely on that.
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
  // Widened before the multiplication, so the product 8 * 20000 = 160000 is formed in 64 bits.
  const std::uint64_t total = std::uint64_t{kThreads} * kPerThread;
  EXPECT_EQ(counter.value(), total);
  // Each thread adds 20000 and takes back 10000 at odd i, which leaves 80000 over eight threads,
  // half of total.
  EXPECT_EQ(level.value(), static_cast<std::int64_t>(total / 2));
  const auto h = histogram.totals();
  EXPECT_EQ(h.count, total);
  std::uint64_t fast = 0;
  // Just the 500 µs observations lie at or below 1 ms; the 50 ms ones belong to later buckets.
  for (std::size_t i = 0; i < metrics::Histogram::kBounds.size(); ++i)
    if (metrics::Histogram::kBounds[i] <= 0.001) fast += h.buckets[i];
  // i % 3 == 0 holds for 0, 3, ... 19998, which is 6667 values; (20000 + 2) / 3 rounds up to the
  // same, so 53336 in all.
  EXPECT_EQ(fast, std::uint64_t{kThreads} * ((kPerThread + 2) / 3));
  const auto values = family.values();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].second + values[1].second, total);
  // Both labels get equally many adds, so this holds in whichever order values() lists them.
  EXPECT_EQ(values[0].second, total / 2);
}

TEST(MetricsExposition, RegistryWritesItsFamiliesInOrderThenTheProcessAndTheBuild) {
  metrics::Registry registry("9.8.7");
  metrics::Histogram h;
  for (std::chrono::nanoseconds d : {500us, 3000us, 3000us, 40000us, 20000000us}) h.observe(d);
  registry.add([](metrics::Writer& w) {
    w.head("a_total", "counter", "First.");
    w.sample("a_total", metrics::label("k", "odd\"v"), 2);
  });
  // The callback holds h by reference, so h must outlive the exposition() call.
  registry.add([&h](metrics::Writer& w) {
    w.head("b_seconds", "histogram", "Second.");
    w.histogram("b_seconds", metrics::label("k", "v"), h);
  });
  const std::string text = registry.exposition();
  EXPECT_EQ(text.find("# HELP a_total First.\n# TYPE a_total counter\na_total{k=\"odd\\\"v\"} 2\n"), 0u) << text;
  EXPECT_LT(text.find("# HELP b_seconds"), text.find("process_resident_memory_bytes"));
  auto bucket = [&](const char* le) {
    return sampleValue(text, std::string("b_seconds_bucket{k=\"v\",le=\"") + le + "\"}");
  };
  // Buckets are cumulative in the text: 0.5 ms gives 1, the two 3 ms make 3, 40 ms makes 4, and 20
  // s shows up in +Inf alone.
  EXPECT_EQ(bucket("0.001"), 1);
  EXPECT_EQ(bucket("0.005"), 3);
  EXPECT_EQ(bucket("0.05"), 4);
  EXPECT_EQ(bucket("10"), 4);
  EXPECT_EQ(bucket("+Inf"), 5);
  EXPECT_EQ(sampleValue(text, "b_seconds_count{k=\"v\"}"), 5);
  // 0.0005 + 2 * 0.003 + 0.04 + 20 = 20.0465, compared with a tolerance because the sum is
  // floating point.
  EXPECT_NEAR(sampleValue(text, "b_seconds_sum{k=\"v\"}"), 20.0465, 1e-9);
  EXPECT_EQ(sampleValue(text, "tavo_build_info{version=\"9.8.7\"}"), 1);
  EXPECT_GT(sampleValue(text, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(sampleValue(text, "process_start_time_seconds"), 1.6e9);
  EXPECT_GE(sampleValue(text, "process_cpu_seconds_total"), 0);
#ifndef _WIN32
  EXPECT_GE(sampleValue(text, "process_open_fds"), 3);
#endif
  EXPECT_EQ(metrics::escapeLabel("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
}

}  // namespace
}  // namespace tavo::testing
