#pragma once
// The families the front counts: HTTP requests by route family, OpenAPI queries, employee
// sign-ins, rate-limiter refusals and the bytes relayed to OpenAPI callers.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/metrics.hpp"

namespace tavo {

// Families of HTTP routes.
enum class RouteFamily { status, console, openapi, metrics, statics };
inline constexpr std::size_t kRouteFamilies = 5;
// The label value of a route family.
std::string_view routeFamilyName(RouteFamily f);

enum class SignInResult { ok, refused, failed };
inline constexpr std::size_t kSignInResults = 3;

// Refusals by the rate limiters.
enum class LimiterKind { password, signIn };
inline constexpr std::size_t kLimiterKinds = 2;

class FrontMetrics {
 public:
  FrontMetrics() = default;
  FrontMetrics(const FrontMetrics&) = delete;
  FrontMetrics& operator=(const FrontMetrics&) = delete;

  // One answered HTTP request.
  void request(RouteFamily family, int status, std::chrono::nanoseconds duration);
  // One OpenAPI query: the interface's catalogue id (or "unknown") and the answer's code ("OK" on success).
  void query(std::string_view interfaceId, std::string_view code);
  void signIn(SignInResult result) { signIns_[static_cast<std::size_t>(result)].add(); }
  void limiterRefusal(LimiterKind kind) { limiterRefusals_[static_cast<std::size_t>(kind)].add(); }
  void relayedBytes(std::uint64_t n) { relayedBytes_.add(n); }

  // tavo_http_requests_total and tavo_http_request_duration_seconds.
  void writeRequests(metrics::Writer& w) const;
  void writeQueries(metrics::Writer& w) const;
  void writeSignIns(metrics::Writer& w) const;
  void writeLimiterRefusals(metrics::Writer& w) const;
  void writeRelayedBytes(metrics::Writer& w) const;
  // All of the above, in the exposition's order, for a front served on its own.
  void writeAll(metrics::Writer& w) const;

 private:
  std::array<std::array<metrics::Counter, 4>, kRouteFamilies> requests_;  // by family and status class 2xx..5xx
  std::array<metrics::Histogram, kRouteFamilies> requestSeconds_;
  metrics::CounterFamily queries_;
  std::array<metrics::Counter, kSignInResults> signIns_;
  std::array<metrics::Counter, kLimiterKinds> limiterRefusals_;
  metrics::Counter relayedBytes_;
};

}  // namespace tavo
