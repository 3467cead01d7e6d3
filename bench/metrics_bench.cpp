// What counting adds to each answered request: the request counter and its duration histogram
// (one relaxed add each into the calling thread's cell), alone and from several threads at once,
// and the cost of a whole scrape for comparison.
#include <benchmark/benchmark.h>

#include "host/service_metrics.hpp"

namespace {

using namespace tavo;

FrontMetrics& shared() {
  static FrontMetrics m;
  return m;
}

// Per answered request: what Front::serveHTTP adds (one clock read and the count).
void BM_RequestCounted(benchmark::State& state) {
  FrontMetrics& m = shared();
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) m.request(RouteFamily::status, 200, std::chrono::steady_clock::now() - started);
}
BENCHMARK(BM_RequestCounted)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_Scrape(benchmark::State& state) {
  ServiceMetrics m;
  m.front->query("company", "OK");
  for (auto _ : state) benchmark::DoNotOptimize(m.registry->exposition());
}
BENCHMARK(BM_Scrape);

}  // namespace

BENCHMARK_MAIN();
