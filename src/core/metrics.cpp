/*
 * Sums the per-thread cells of counters and histograms and renders them as exposition text.
 * Threads count with relaxed atomics through cellIndex, while a scrape calls Registry::exposition,
 * which runs the added callbacks on one Writer and then appends the process figures and the build.
 * Totals are read cell by cell while counting goes on, so a scrape is not a snapshot of a single
 * instant.
 */
#include "core/metrics.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tavo::metrics {

// Each thread draws its number once, on first use, and keeps it. Threads 0 and 8 share cell 0,
// which is why even a thread's own cell needs atomic adds.
std::size_t cellIndex() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kCells;
  return index;
}

std::uint64_t Counter::value() const {
  std::uint64_t sum = 0;
  for (const auto& c : cells_) sum += c.value.load(std::memory_order_relaxed);
  return sum;
}

std::int64_t UpDown::value() const {
  std::int64_t sum = 0;
  for (const auto& c : cells_) sum += c.value.load(std::memory_order_relaxed);
  return sum;
}

void Histogram::observe(std::chrono::nanoseconds d) {
  // A negative duration counts as zero; cast to unsigned, it would add a huge amount to the sum.
  const auto nanos = std::max<std::int64_t>(0, d.count());
  const double seconds = static_cast<double>(nanos) / 1e9;
  // lower_bound finds the first bound not below the value, so bounds are inclusive, as "le"
  // demands: 1 ms lands in bucket 0, 3 ms in bucket 2 (0.005), and 12 s in the last one, past all
  // bounds.
  const std::size_t bucket =
      static_cast<std::size_t>(std::lower_bound(kBounds.begin(), kBounds.end(), seconds) - kBounds.begin());
  Cell& c = cells_[cellIndex()];
  c.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  c.sumNanos.fetch_add(static_cast<std::uint64_t>(nanos), std::memory_order_relaxed);
}

Histogram::Totals Histogram::totals() const {
  Totals t;
  std::uint64_t nanos = 0;
  for (const auto& c : cells_) {
    for (std::size_t i = 0; i < c.buckets.size(); ++i) t.buckets[i] += c.buckets[i].load(std::memory_order_relaxed);
    nanos += c.sumNanos.load(std::memory_order_relaxed);
  }
  // The count is derived from the buckets just read, so it equals the +Inf bucket even while other
  // threads are counting.
  for (auto b : t.buckets) t.count += b;
  t.sumSeconds = static_cast<double>(nanos) / 1e9;
  return t;
}

// No other thread may still use the family or a Counter reference taken from it.
CounterFamily::~CounterFamily() {
  for (Node* n = head_.load(); n;) {
    Node* next = n->next;
    delete n;
    n = next;
  }
}

// Nodes are neither moved nor removed before the destructor, so the returned reference stays valid
// as long as the family and can be kept to save the search.
Counter& CounterFamily::at(std::string_view labels) {
  for (Node* n = head_.load(std::memory_order_acquire); n; n = n->next)
    if (n->labels == labels) return n->counter;
  std::lock_guard lock(addMu_);
  // Another thread may have added it meanwhile.
  for (Node* n = head_.load(std::memory_order_acquire); n; n = n->next)
    if (n->labels == labels) return n->counter;
  auto* node = new Node{std::string(labels), {}, head_.load(std::memory_order_relaxed)};
  // The release store pairs with the acquire loads of readers without the lock: whoever sees the
  // node sees its labels and next pointer complete.
  head_.store(node, std::memory_order_release);
  return node->counter;
}

std::vector<std::pair<std::string, std::uint64_t>> CounterFamily::values() const {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (Node* n = head_.load(std::memory_order_acquire); n; n = n->next) out.emplace_back(n->labels, n->counter.value());
  // New nodes go in at the head, so the walk yields the newest first.
  std::reverse(out.begin(), out.end());
  return out;
}

std::string escapeLabel(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  out += '"';
  return out;
}

// 17 significant digits bring back any finite double, and fewer often do: 0.1 already passes at 15
// and is written as 0.1. A NaN equals nothing, so it runs through all three rounds.
std::string number(double v) {
  char buf[64];
  for (int precision = 15; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

std::string label(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + escapeLabel(value);
}

// help is written without escaping, so it must not contain a line feed or a backslash.
void Writer::head(std::string_view name, std::string_view type, std::string_view help) {
  out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Writer::sample(std::string_view name, std::string_view labels, const std::string& value) {
  out_.append(name);
  if (!labels.empty()) out_.append("{").append(labels).append("}");
  out_.append(" ").append(value).append("\n");
}

// Buckets are stored singly but exposed as running totals: 2, 0, 1 become 2, 2, 3.
void Writer::histogram(std::string_view name, std::string_view labels, const Histogram& h) {
  const auto t = h.totals();
  std::uint64_t cumulative = 0;
  const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
  for (std::size_t i = 0; i < Histogram::kBounds.size(); ++i) {
    cumulative += t.buckets[i];
    sample(std::string(name) + "_bucket", prefix + "le=\"" + number(Histogram::kBounds[i]) + "\"", cumulative);
  }
  sample(std::string(name) + "_bucket", prefix + "le=\"+Inf\"", t.count);
  sample(std::string(name) + "_sum", labels, number(t.sumSeconds));
  sample(std::string(name) + "_count", labels, t.count);
}

void Registry::add(std::function<void(Writer&)> families) {
  std::lock_guard lock(mu_);
  families_.push_back(std::move(families));
}

std::string Registry::exposition() const {
  Writer w;
  {
    // Held while the callbacks run, so a callback must not call add or exposition on this
    // registry: the mutex is not recursive.
    std::lock_guard lock(mu_);
    for (const auto& write : families_) write(w);
  }

  const ProcessStats p = processStats();
  w.head("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  w.sample("process_resident_memory_bytes", "", number(p.residentBytes));
  w.head("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  w.sample("process_cpu_seconds_total", "", number(p.cpuSeconds));
  // An unknown number of descriptors leaves the family out rather than reporting -1.
  if (p.openFDs >= 0) {
    w.head("process_open_fds", "gauge", "Number of open file descriptors.");
    w.sample("process_open_fds", "", number(p.openFDs));
  }
  w.head("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  w.sample("process_start_time_seconds", "", number(p.startTimeSeconds));

  w.head("tavo_build_info", "gauge", "The running build; always 1.");
  w.sample("tavo_build_info", label("version", version_), 1);
  return w.take();
}

}  // namespace tavo::metrics
