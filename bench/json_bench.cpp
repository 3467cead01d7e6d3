// Speed of the JSON writer on the shapes the service writes most: the status answer that the
// console polls, string escaping of plain, HTML-bearing and Chinese text, and a relayed list.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "core/json.hpp"

namespace {

namespace bj = boost::json;
using namespace tavo;

bj::object statusData() {
  bj::object o;
  o["authenticated"] = true;
  bj::object binding;
  binding["storeId"] = "1024";
  binding["storeName"] = "朝阳门店";
  binding["tenantId"] = "88";
  o["binding"] = std::move(binding);
  o["deviceSN"] = std::string(64, 'a');
  o["discoveryError"] = "";
  bj::object employee;
  employee["code"] = "E001";
  employee["id"] = "42";
  employee["loginId"] = "13800000000";
  employee["name"] = "张三";
  employee["phone"] = "13800000000";
  employee["zone"] = "86";
  o["employee"] = std::move(employee);
  o["needsSetup"] = false;
  return o;
}

// Building the status object and writing it in the success envelope, as GET /api/status does.
void BM_StatusEnvelope(benchmark::State& state) {
  for (auto _ : state) {
    bj::value data = statusData();
    std::string out = json::successEnvelope(data);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_StatusEnvelope);

// Only the writing, with the object built once.
void BM_StatusEnvelopeWriteOnly(benchmark::State& state) {
  const bj::value data = statusData();
  for (auto _ : state) {
    std::string out = json::successEnvelope(data);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_StatusEnvelopeWriteOnly);

void appendStringBench(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::appendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_AppendStringAscii(benchmark::State& state) {
  appendStringBench(state, std::string(static_cast<std::size_t>(state.range(0)), 'x'));
}
BENCHMARK(BM_AppendStringAscii)->Arg(16)->Arg(256)->Arg(4096);

// Every eighth byte needs an escape (<, >, &, quote).
void BM_AppendStringEscapes(benchmark::State& state) {
  std::string s;
  const char special[] = "<>&\"";
  for (std::int64_t i = 0; i < state.range(0); ++i) s += (i % 8 == 7) ? special[(i / 8) % 4] : 'y';
  appendStringBench(state, s);
}
BENCHMARK(BM_AppendStringEscapes)->Arg(256)->Arg(4096);

// Three-byte UTF-8 sequences, each validated.
void BM_AppendStringChinese(benchmark::State& state) {
  std::string s;
  while (s.size() + 3 <= static_cast<std::size_t>(state.range(0))) s += "门";
  appendStringBench(state, s);
}
BENCHMARK(BM_AppendStringChinese)->Arg(256)->Arg(4096);

// A device list of n records, compact and indented (the state file is written indented).
bj::value deviceList(std::int64_t n) {
  bj::array a;
  for (std::int64_t i = 0; i < n; ++i) {
    bj::object d;
    d["deviceSN"] = "SN" + std::to_string(i);
    d["host"] = "192.168.1." + std::to_string(i % 250 + 2);
    d["port"] = 7506;
    d["online"] = i % 3 != 0;
    d["name"] = "收银台 " + std::to_string(i);
    d["lastSeen"] = "2026-03-01T09:15:02+08:00";
    a.push_back(std::move(d));
  }
  return a;
}

void BM_CompactDeviceList(benchmark::State& state) {
  const bj::value v = deviceList(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::compact(v);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CompactDeviceList)->Arg(10)->Arg(200);

void BM_IndentedDeviceList(benchmark::State& state) {
  const bj::value v = deviceList(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::indented(v);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_IndentedDeviceList)->Arg(10)->Arg(200);

// Boost.JSON's own serializer on the same list, as a yardstick for the writer above (it does not
// escape HTML characters, so it is not a drop-in replacement).
void BM_BoostSerializeDeviceList(benchmark::State& state) {
  const bj::value v = deviceList(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = bj::serialize(v);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BoostSerializeDeviceList)->Arg(10)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
