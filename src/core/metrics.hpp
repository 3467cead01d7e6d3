#pragma once
// The counting primitives of the service's measurements and their text exposition in the
// Prometheus text format (0.0.4) at /metrics. The families themselves (names, labels, help texts)
// belong to the folders that count them; the composition root adds each folder's families to one
// registry, in the order the exposition lists them.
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
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// The shortest text that reads back as v.
std::string number(double v);
// name="value", the value escaped.
std::string label(std::string_view name, std::string_view value);

// Writes families in the text format.
class Writer {
 public:
  void head(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, std::string_view labels, const std::string& value);
  void sample(std::string_view name, std::string_view labels, std::uint64_t v) {
    sample(name, labels, std::to_string(v));
  }
  // The cumulative buckets, the sum and the count of one histogram.
  void histogram(std::string_view name, std::string_view labels, const Histogram& h);
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// The whole exposition: the families added, in the order added, then the process's own figures
// and the build. Families are added once, before serving.
class Registry {
 public:
  explicit Registry(std::string version = TAVO_VERSION) : version_(std::move(version)) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void add(std::function<void(Writer&)> families);
  std::string exposition() const;

 private:
  std::string version_;
  mutable std::mutex mu_;
  std::vector<std::function<void(Writer&)>> families_;
};

}  // namespace tavo::metrics

namespace tavo {

// This process's resource use, read from the system at each scrape.
struct ProcessStats {
  double residentBytes = 0;
  double cpuSeconds = 0;
  double openFDs = -1;  // -1: unknown
  double startTimeSeconds = 0;
};
ProcessStats processStats();

}  // namespace tavo
