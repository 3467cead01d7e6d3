#include "core/metrics.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tavo::metrics {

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
  const auto nanos = std::max<std::int64_t>(0, d.count());
  const double seconds = static_cast<double>(nanos) / 1e9;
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
  for (auto b : t.buckets) t.count += b;
  t.sumSeconds = static_cast<double>(nanos) / 1e9;
  return t;
}

CounterFamily::~CounterFamily() {
  for (Node* n = head_.load(); n;) {
    Node* next = n->next;
    delete n;
    n = next;
  }
}

Counter& CounterFamily::at(std::string_view labels) {
  for (Node* n = head_.load(std::memory_order_acquire); n; n = n->next)
    if (n->labels == labels) return n->counter;
  std::lock_guard lock(addMu_);
  // Another thread may have added it meanwhile.
  for (Node* n = head_.load(std::memory_order_acquire); n; n = n->next)
    if (n->labels == labels) return n->counter;
  auto* node = new Node{std::string(labels), {}, head_.load(std::memory_order_relaxed)};
  head_.store(node, std::memory_order_release);
  return node->counter;
}

std::vector<std::pair<std::string, std::uint64_t>> CounterFamily::values() const {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (Node* n = head_.load(std::memory_order_acquire); n; n = n->next) out.emplace_back(n->labels, n->counter.value());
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

}  // namespace tavo::metrics

namespace tavo {

namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, kRouteFamilies> kFamilyNames{"status", "console", "openapi", "metrics",
                                                                    "static"};
constexpr std::array<std::string_view, kDeviceCallKinds> kCallKindNames{"status", "echo", "query", "login"};
constexpr std::array<std::string_view, kDeviceFailures> kFailureNames{
    "ok", "unreachable", "not_ready", "invalid_answer", "identity_mismatch", "bad_address", "refused", "http_error"};
constexpr std::array<std::string_view, kSignInResults> kSignInNames{"ok", "refused", "failed"};
constexpr std::array<std::string_view, kLimiterKinds> kLimiterNames{"password", "sign_in"};

// The shortest text that reads back as v.
std::string number(double v) {
  char buf[64];
  for (int precision = 15; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

class Writer {
 public:
  void head(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  void sample(std::string_view name, std::string_view labels, const std::string& value) {
    out_.append(name);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ").append(value).append("\n");
  }
  void sample(std::string_view name, std::string_view labels, std::uint64_t v) {
    sample(name, labels, std::to_string(v));
  }
  void histogram(std::string_view name, std::string_view labels, const metrics::Histogram& h) {
    const auto t = h.totals();
    std::uint64_t cumulative = 0;
    const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
    for (std::size_t i = 0; i < metrics::Histogram::kBounds.size(); ++i) {
      cumulative += t.buckets[i];
      sample(std::string(name) + "_bucket", prefix + "le=\"" + number(metrics::Histogram::kBounds[i]) + "\"",
             cumulative);
    }
    sample(std::string(name) + "_bucket", prefix + "le=\"+Inf\"", t.count);
    sample(std::string(name) + "_sum", labels, number(t.sumSeconds));
    sample(std::string(name) + "_count", labels, t.count);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string label(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + metrics::escapeLabel(value);
}

std::int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string_view routeFamilyName(RouteFamily f) { return kFamilyNames[static_cast<std::size_t>(f)]; }
std::string_view deviceFailureName(DeviceFailure f) { return kFailureNames[static_cast<std::size_t>(f)]; }

Metrics::Metrics(const Clock& clock, std::string version) : clock_(&clock), version_(std::move(version)) {}

void Metrics::request(RouteFamily family, int status, std::chrono::nanoseconds duration) {
  const auto f = static_cast<std::size_t>(family);
  const int statusClass = std::clamp(status / 100, 2, 5) - 2;
  requests_[f][static_cast<std::size_t>(statusClass)].add();
  requestSeconds_[f].observe(duration);
}

void Metrics::query(std::string_view interfaceId, std::string_view code) {
  std::string labels;
  labels.reserve(interfaceId.size() + code.size() + 24);
  labels.append(label("interface", interfaceId)).append(",").append(label("code", code));
  queries_.at(labels).add();
}

void Metrics::deviceCall(DeviceCallKind kind, DeviceFailure failure, std::chrono::nanoseconds duration) {
  const auto k = static_cast<std::size_t>(kind);
  deviceCalls_[k][static_cast<std::size_t>(failure)].add();
  deviceCallSeconds_[k].observe(duration);
}

void Metrics::probeFailure(DeviceFailure reason) { probeFailures_[static_cast<std::size_t>(reason)].add(); }
void Metrics::refreshSucceeded() { lastRefresh_.store(unixSeconds(clock_->now()), std::memory_order_relaxed); }
void Metrics::signIn(SignInResult result) { signIns_[static_cast<std::size_t>(result)].add(); }
void Metrics::posLogin(bool ok) { posLogins_[ok ? 1 : 0].add(); }
void Metrics::tokenRenewal() { tokenRenewals_.add(); }
void Metrics::limiterRefusal(LimiterKind kind) { limiterRefusals_[static_cast<std::size_t>(kind)].add(); }

void Metrics::setDeviceCounts(std::function<std::pair<std::size_t, std::size_t>()> source) {
  std::lock_guard lock(sourceMu_);
  deviceCounts_ = std::move(source);
}

std::string Metrics::exposition() const {
  Writer w;
  static constexpr std::array<std::string_view, 4> kClasses{"2xx", "3xx", "4xx", "5xx"};

  w.head("tavo_http_requests_total", "counter", "HTTP requests answered, by route family and status class.");
  for (std::size_t f = 0; f < kRouteFamilies; ++f)
    for (std::size_t c = 0; c < kClasses.size(); ++c)
      w.sample("tavo_http_requests_total", label("family", kFamilyNames[f]) + "," + label("status", kClasses[c]),
               requests_[f][c].value());
  w.head("tavo_http_request_duration_seconds", "histogram", "Time to answer an HTTP request, by route family.");
  for (std::size_t f = 0; f < kRouteFamilies; ++f)
    w.histogram("tavo_http_request_duration_seconds", label("family", kFamilyNames[f]), requestSeconds_[f]);

  w.head("tavo_openapi_queries_total", "counter", "OpenAPI queries, by interface and result code.");
  for (const auto& [labels, n] : queries_.values()) w.sample("tavo_openapi_queries_total", labels, n);

  w.head("tavo_device_calls_total", "counter", "Calls to POS devices, by kind and outcome.");
  for (std::size_t k = 0; k < kDeviceCallKinds; ++k)
    for (std::size_t o = 0; o < kDeviceFailures; ++o) {
      const auto n = deviceCalls_[k][o].value();
      // Outcomes of a kind appear once they happen, except success, always present.
      if (n == 0 && o != 0) continue;
      w.sample("tavo_device_calls_total", label("kind", kCallKindNames[k]) + "," + label("outcome", kFailureNames[o]),
               n);
    }
  w.head("tavo_device_call_duration_seconds", "histogram", "Time of a call to a POS device, by kind.");
  for (std::size_t k = 0; k < kDeviceCallKinds; ++k)
    w.histogram("tavo_device_call_duration_seconds", label("kind", kCallKindNames[k]), deviceCallSeconds_[k]);

  std::pair<std::size_t, std::size_t> devices{0, 0};
  {
    std::lock_guard lock(sourceMu_);
    if (deviceCounts_) devices = deviceCounts_();
  }
  w.head("tavo_devices_known", "gauge", "POS devices in the registry.");
  w.sample("tavo_devices_known", "", devices.first);
  w.head("tavo_devices_online", "gauge", "POS devices online at their last probe.");
  w.sample("tavo_devices_online", "", devices.second);
  w.head("tavo_device_probe_failures_total", "counter", "Failed probes of POS devices, by reason.");
  for (std::size_t o = 1; o < kDeviceFailures; ++o)
    w.sample("tavo_device_probe_failures_total", label("reason", kFailureNames[o]), probeFailures_[o].value());
  w.head("tavo_device_refresh_last_success_timestamp_seconds", "gauge",
         "When the device list was last refreshed successfully (Unix time; 0: never).");
  w.sample("tavo_device_refresh_last_success_timestamp_seconds", "",
           std::to_string(lastRefresh_.load(std::memory_order_relaxed)));

  w.head("tavo_sign_ins_total", "counter", "Employee sign-ins, by result.");
  for (std::size_t i = 0; i < kSignInResults; ++i)
    w.sample("tavo_sign_ins_total", label("result", kSignInNames[i]), signIns_[i].value());
  w.head("tavo_pos_logins_total", "counter", "POS account logins at devices, by result.");
  w.sample("tavo_pos_logins_total", label("result", "ok"), posLogins_[1].value());
  w.sample("tavo_pos_logins_total", label("result", "failed"), posLogins_[0].value());
  w.head("tavo_token_renewals_total", "counter", "Device tokens renewed after a device refused them.");
  w.sample("tavo_token_renewals_total", "", tokenRenewals_.value());
  w.head("tavo_limiter_refusals_total", "counter", "Requests refused by a rate limiter, by kind.");
  for (std::size_t i = 0; i < kLimiterKinds; ++i)
    w.sample("tavo_limiter_refusals_total", label("kind", kLimiterNames[i]), limiterRefusals_[i].value());

  w.head("tavo_relayed_answer_bytes_total", "counter", "Bytes of device answers relayed to OpenAPI callers.");
  w.sample("tavo_relayed_answer_bytes_total", "", relayedBytes_.value());
  w.head("tavo_http_connections_open", "gauge", "HTTP connections open.");
  w.sample("tavo_http_connections_open", "", std::to_string(std::max<std::int64_t>(0, connections_.value())));

  const ProcessStats p = processStats();
  w.head("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  w.sample("process_resident_memory_bytes", "", number(p.residentBytes));
  w.head("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  w.sample("process_cpu_seconds_total", "", number(p.cpuSeconds));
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

}  // namespace tavo
