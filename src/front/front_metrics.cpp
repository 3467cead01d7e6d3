/*
 * Keeps the front's running counts in memory and prints them as metric families. Events add to
 * counters as they happen, and the write methods later read the current values into a Writer, so
 * one print can include events that arrive while it runs. Families with a fixed set of labels live
 * in arrays indexed by enum value and list each combination, zeros included; query labels are
 * built as queries arrive.
 */
#include "front/front_metrics.hpp"

#include <algorithm>
#include <string>

namespace tavo {

namespace {

using metrics::label;

// Indexed by RouteFamily, so the order must follow the enum: statics is 4 and prints "static". A
// name left out would compile and give an empty label.
constexpr std::array<std::string_view, kRouteFamilies> kFamilyNames{"status", "console", "openapi", "metrics",
                                                                    "static"};
constexpr std::array<std::string_view, kSignInResults> kSignInNames{"ok", "refused", "failed"};
constexpr std::array<std::string_view, kLimiterKinds> kLimiterNames{"password", "sign_in"};

}  // namespace

std::string_view routeFamilyName(RouteFamily f) { return kFamilyNames[static_cast<std::size_t>(f)]; }

void FrontMetrics::request(RouteFamily family, int status, std::chrono::nanoseconds duration) {
  const auto f = static_cast<std::size_t>(family);
  // Maps a status to an index from 0 to 3: 404 / 100 is 4, less 2 gives 2, the 4xx slot. The clamp
  // keeps odd values inside the array, so 101 counts as 2xx and 600 as 5xx.
  const int statusClass = std::clamp(status / 100, 2, 5) - 2;
  requests_[f][static_cast<std::size_t>(statusClass)].add();
  requestSeconds_[f].observe(duration);
}

void FrontMetrics::query(std::string_view interfaceId, std::string_view code) {
  std::string labels;
  labels.reserve(interfaceId.size() + code.size() + 24);
  // The finished label text is itself the key, and writeQueries prints it unchanged. Keep the
  // order fixed, or one interface and code would split into two series.
  labels.append(label("interface", interfaceId)).append(",").append(label("code", code));
  queries_.at(labels).add();
}

void FrontMetrics::writeRequests(metrics::Writer& w) const {
  // Same order as the index computed in request: slot 0 is 2xx.
  static constexpr std::array<std::string_view, 4> kClasses{"2xx", "3xx", "4xx", "5xx"};
  w.head("tavo_http_requests_total", "counter", "HTTP requests answered, by route family and status class.");
  for (std::size_t f = 0; f < kRouteFamilies; ++f)
    for (std::size_t c = 0; c < kClasses.size(); ++c)
      w.sample("tavo_http_requests_total", label("family", kFamilyNames[f]) + "," + label("status", kClasses[c]),
               requests_[f][c].value());
  w.head("tavo_http_request_duration_seconds", "histogram", "Time to answer an HTTP request, by route family.");
  // Durations are split by family only, so quick refusals and full answers share one histogram.
  for (std::size_t f = 0; f < kRouteFamilies; ++f)
    w.histogram("tavo_http_request_duration_seconds", label("family", kFamilyNames[f]), requestSeconds_[f]);
}

void FrontMetrics::writeQueries(metrics::Writer& w) const {
  w.head("tavo_openapi_queries_total", "counter", "OpenAPI queries, by interface and result code.");
  for (const auto& [labels, n] : queries_.values()) w.sample("tavo_openapi_queries_total", labels, n);
}

void FrontMetrics::writeSignIns(metrics::Writer& w) const {
  w.head("tavo_sign_ins_total", "counter", "Employee sign-ins, by result.");
  for (std::size_t i = 0; i < kSignInResults; ++i)
    w.sample("tavo_sign_ins_total", label("result", kSignInNames[i]), signIns_[i].value());
}

void FrontMetrics::writeLimiterRefusals(metrics::Writer& w) const {
  w.head("tavo_limiter_refusals_total", "counter", "Requests refused by a rate limiter, by kind.");
  for (std::size_t i = 0; i < kLimiterKinds; ++i)
    w.sample("tavo_limiter_refusals_total", label("kind", kLimiterNames[i]), limiterRefusals_[i].value());
}

void FrontMetrics::writeRelayedBytes(metrics::Writer& w) const {
  w.head("tavo_relayed_answer_bytes_total", "counter", "Bytes of device answers relayed to OpenAPI callers.");
  w.sample("tavo_relayed_answer_bytes_total", "", relayedBytes_.value());
}

void FrontMetrics::writeAll(metrics::Writer& w) const {
  writeRequests(w);
  writeQueries(w);
  writeSignIns(w);
  writeLimiterRefusals(w);
  writeRelayedBytes(w);
}

}  // namespace tavo
