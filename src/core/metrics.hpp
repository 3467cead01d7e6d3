#pragma once
// The service's own measurements, written out in the Prometheus text format (0.0.4) at /metrics.
//
// Counting must cost the request path nothing worth measuring: every counter and histogram is
// split into a few cache-line-sized cells, a thread always adds to the same cell with a relaxed
// atomic add, and a scrape sums the cells. Nothing on the counting side takes a lock; labelled
// families keep their members in an append-only list read without a lock, and only the first
// count of a new label value takes the family's mutex.
//
// Labels only ever carry values from small fixed sets (route families, status classes, call
// kinds, outcomes, reasons, interface ids of the catalogue, error codes of the envelope): never a
// query value, a secret, a phone number or an employee id.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace tavo::metrics {

// The number of cells each counter is split into; threads are spread over them in turn.
inline constexpr std::size_t kCells = 8;
// This thread's cell.
std::size_t cellIndex();

// A monotonic count.
class Counter {
 public:
  void add(std::uint64_t n = 1) { cells_[cellIndex()].value.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const;

 private:
  struct alignas(64) Cell {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Cell, kCells> cells_;
};

// A level that goes up and down (connections open).
class UpDown {
 public:
  void add(std::int64_t n) { cells_[cellIndex()].value.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t value() const;

 private:
  struct alignas(64) Cell {
    std::atomic<std::int64_t> value{0};
  };
  std::array<Cell, kCells> cells_;
};

// Durations in fixed buckets (upper bounds in seconds), with their sum and count.
class Histogram {
 public:
  static constexpr std::array<double, 12> kBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10};
  void observe(std::chrono::nanoseconds d);

  struct Totals {
    std::array<std::uint64_t, kBounds.size() + 1> buckets{};  // per bucket (not cumulative); last: +Inf
    std::uint64_t count = 0;
    double sumSeconds = 0;
  };
  Totals totals() const;

 private:
  struct alignas(64) Cell {
    std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets{};
    std::atomic<std::uint64_t> sumNanos{0};
  };
  std::array<Cell, kCells> cells_;
};

// Counters told apart by one label value from an open but small set (an interface id, an error
// code). Looking a value up reads an append-only list without a lock.
class CounterFamily {
 public:
  CounterFamily() = default;
  CounterFamily(const CounterFamily&) = delete;
  CounterFamily& operator=(const CounterFamily&) = delete;
  ~CounterFamily();

  Counter& at(std::string_view labels);
  // Every label text with its count, in the order first counted.
  std::vector<std::pair<std::string, std::uint64_t>> values() const;

 private:
  struct Node {
    std::string labels;
    Counter counter;
    Node* next = nullptr;
  };
  std::atomic<Node*> head_{nullptr};
  std::mutex addMu_;
};

// Writes label values inside double quotes with the format's escapes.
std::string escapeLabel(std::string_view value);

}  // namespace tavo::metrics

namespace tavo {

// Families of HTTP routes.
enum class RouteFamily { status, console, openapi, metrics, statics };
inline constexpr std::size_t kRouteFamilies = 5;
// The label value of a route family.
std::string_view routeFamilyName(RouteFamily f);

// Calls this service makes to POS devices.
enum class DeviceCallKind { status, echo, query, login };
inline constexpr std::size_t kDeviceCallKinds = 4;

// Why a device call or a probe failed: a small fixed set, which the console translates.
enum class DeviceFailure {
  none,              // the call succeeded
  unreachable,       // no answer: refused, timed out, cut off
  notReady,          // an answer, but not a ready, successful one
  invalidAnswer,     // an answer that could not be read
  identityMismatch,  // the device is not the one of this store and id, or not enabled
  badAddress,        // not an address of the local network
  refused,           // the device refused the employee's token or the POS login
  httpError,         // an HTTP error status
};
inline constexpr std::size_t kDeviceFailures = 8;
// The label value (and the console's key) of a failure reason: "unreachable", "not_ready", ...
std::string_view deviceFailureName(DeviceFailure f);

enum class SignInResult { ok, refused, failed };
inline constexpr std::size_t kSignInResults = 3;

// Refusals by the rate limiters.
enum class LimiterKind { password, signIn };
inline constexpr std::size_t kLimiterKinds = 2;

// The sink every component reports its events to, and the exposition of everything counted.
class Metrics {
 public:
  explicit Metrics(const Clock& clock = systemClock(), std::string version = TAVO_VERSION);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One answered HTTP request.
  void request(RouteFamily family, int status, std::chrono::nanoseconds duration);
  // One OpenAPI query: the interface's catalogue id (or "unknown") and the answer's code ("OK" on success).
  void query(std::string_view interfaceId, std::string_view code);
  // One call to a POS device. (Each device's own recent health is kept beside the device
  // registry, for the devices it holds.)
  void deviceCall(DeviceCallKind kind, DeviceFailure failure, std::chrono::nanoseconds duration);
  // One failed probe.
  void probeFailure(DeviceFailure reason);
  // A device refresh that completed.
  void refreshSucceeded();
  void signIn(SignInResult result);
  void posLogin(bool ok);
  void tokenRenewal();
  void limiterRefusal(LimiterKind kind);
  void relayedBytes(std::uint64_t n) { relayedBytes_.add(n); }
  void connectionOpened() { connections_.add(1); }
  void connectionClosed() { connections_.add(-1); }

  // Where the devices known and online are read at each scrape (set once, before serving).
  void setDeviceCounts(std::function<std::pair<std::size_t, std::size_t>()> source);

  // The whole exposition, process metrics included.
  std::string exposition() const;

 private:
  const Clock* clock_;
  std::string version_;
  std::array<std::array<metrics::Counter, 4>, kRouteFamilies> requests_;  // by family and status class 2xx..5xx
  std::array<metrics::Histogram, kRouteFamilies> requestSeconds_;
  metrics::CounterFamily queries_;
  std::array<std::array<metrics::Counter, kDeviceFailures>, kDeviceCallKinds> deviceCalls_;
  std::array<metrics::Histogram, kDeviceCallKinds> deviceCallSeconds_;
  std::array<metrics::Counter, kDeviceFailures> probeFailures_;
  std::atomic<std::int64_t> lastRefresh_{0};
  std::array<metrics::Counter, kSignInResults> signIns_;
  std::array<metrics::Counter, 2> posLogins_;  // failed, ok
  metrics::Counter tokenRenewals_;
  std::array<metrics::Counter, kLimiterKinds> limiterRefusals_;
  metrics::Counter relayedBytes_;
  metrics::UpDown connections_;

  mutable std::mutex sourceMu_;
  std::function<std::pair<std::size_t, std::size_t>()> deviceCounts_;
};

// This process's resource use, read from the system at each scrape.
struct ProcessStats {
  double residentBytes = 0;
  double cpuSeconds = 0;
  double openFDs = -1;  // -1: unknown
  double startTimeSeconds = 0;
};
ProcessStats processStats();

}  // namespace tavo
