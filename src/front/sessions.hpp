#pragma once
// Console sessions carried by the tavo_session cookie, the two fixed-window rate limiters (attempts
// at a path, failed Basic passwords) and the comparison of secrets. Everything lives in memory:
// a restart ends every session and forgets every count.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"
#include "http/message.hpp"

namespace tavo::front {

using http::Request;
using http::Response;

inline constexpr std::string_view sessionCookieName = "tavo_session";
inline constexpr std::chrono::seconds sessionLifetime{28800};  // 8 hours
inline constexpr std::chrono::seconds limitWindow{60};
inline constexpr std::int64_t maxPathAttempts = 10;      // per path and host and window
inline constexpr std::int64_t maxPasswordFailures = 10;  // per host and window

struct Session {
  std::int64_t version = 0;  // the employeeVersion the session was opened under
  TimePoint expires{};       // valid strictly before this instant
};

struct LimitBucket {
  std::int64_t count = 0;
  TimePoint until{};  // end of the window; the epoch means unset
};

// A limiter's verdict: allowed, or refused until the window ends (retryAfter: whole seconds until
// then, at least 1, for the Retry-After header).
struct Admission {
  bool allowed = true;
  std::chrono::seconds retryAfter{0};
  explicit operator bool() const { return allowed; }
};

// Owns the session and rate-limit tables and their guard. Safe for concurrent use; `mu_` is held
// only for the table work.
class Sessions {
 public:
  explicit Sessions(const Clock& clock = systemClock()) : clock_(clock) {}

  // Opens a session for the employee login that just saved employeeVersion and sets its cookie.
  // secure: the request came over TLS (the cookie then carries Secure).
  void loginCookie(Response& response, std::int64_t employeeVersion, bool secure = false);
  // Whether the request carries a live session of the current employee login.
  bool authenticated(const Request& request, bool hasEmployee, std::int64_t employeeVersion) const;
  // Counts one attempt at the request's path from its host; refused once over the limit.
  Admission allow(const Request& request);
  // Whether a request with Basic credentials may proceed; records a failure when !right.
  Admission allowPassword(const Request& request, bool right);
  // Ends the request's session, if any, and sets the clearing cookie.
  void logout(const Request& request, Response& response);

 private:
  const Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Session> sessions_;
  std::unordered_map<std::string, LimitBucket> limits_;
};

// The value of the first cookie of that name in the request's Cookie headers.
std::optional<std::string> requestCookie(const Request& request, std::string_view name);

// Equality of two secrets in a time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace tavo::front
