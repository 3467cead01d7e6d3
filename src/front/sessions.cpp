#include "front/sessions.hpp"

#include <algorithm>
#include <iterator>

#include "core/crypto.hpp"
#include "core/random.hpp"

namespace tavo::front {

namespace {

constexpr std::string_view sessionCookieAttributes = "; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict";
constexpr std::string_view clearingCookieAttributes = "; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A cookie value as browsers send it: optionally quoted, printable ASCII without '"', ';', '\'.
std::optional<std::string_view> cookieValue(std::string_view raw) {
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (char ch : raw) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x7f || b == '"' || b == ';' || b == '\\') return std::nullopt;
  }
  return raw;
}

// Refused until the window's end, rounded up to whole seconds.
Admission refusedUntil(TimePoint until, TimePoint now) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
  return Admission{false, std::max(left, std::chrono::seconds(1))};
}

template <class Map>
void eraseExpired(Map& table, TimePoint now, auto deadline) {
  for (auto it = table.begin(); it != table.end();) it = deadline(it->second) < now ? table.erase(it) : std::next(it);
}

}  // namespace

std::optional<std::string> requestCookie(const Request& request, std::string_view name) {
  for (std::string_view line : request.headers.all("Cookie")) {
    line = trim(line);
    while (!line.empty()) {
      const auto semi = line.find(';');
      std::string_view part = trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      const auto eq = part.find('=');
      if (trim(part.substr(0, eq)) != name) continue;
      // A malformed value does not count as the cookie; a later one of the same name may.
      if (auto v = cookieValue(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1)))
        return std::string(*v);
    }
  }
  return std::nullopt;
}

void Sessions::loginCookie(Response& response, std::int64_t employeeVersion, bool secure) {
  std::string id = randomID();
  {
    std::lock_guard lock(mu_);
    const TimePoint now = clock_.now();
    eraseExpired(sessions_, now, [](const Session& s) { return s.expires; });
    sessions_[id] = Session{employeeVersion, now + sessionLifetime};
  }
  // Over TLS the browser is told never to send the cookie over plain HTTP.
  response.headers.add("Set-Cookie", std::string(sessionCookieName) + "=" + id + std::string(sessionCookieAttributes) +
                                         (secure ? "; Secure" : ""));
}

bool Sessions::authenticated(const Request& request, bool hasEmployee, std::int64_t employeeVersion) const {
  if (!hasEmployee) return false;
  const auto id = requestCookie(request, sessionCookieName);
  if (!id) return false;
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(*id);
  // Use does not prolong a session; an expired one stays until the next login prunes it.
  return it != sessions_.end() && it->second.version == employeeVersion && clock_.now() < it->second.expires;
}

Admission Sessions::allow(const Request& request) {
  const std::string key = request.path + "|" + request.remoteHost;
  std::lock_guard lock(mu_);
  const TimePoint now = clock_.now();
  // Buckets of both limiters end here; the password limiter never removes its own.
  eraseExpired(limits_, now, [](const LimitBucket& b) { return b.until; });
  LimitBucket& bucket = limits_[key];
  if (bucket.until == TimePoint{}) bucket.until = now + limitWindow;
  // Refused attempts count too, and do not move the window.
  ++bucket.count;
  if (bucket.count <= maxPathAttempts) return {};
  return refusedUntil(bucket.until, now);
}

Admission Sessions::allowPassword(const Request& request, bool right) {
  const std::string key = "password|" + request.remoteHost;
  std::lock_guard lock(mu_);
  const TimePoint now = clock_.now();
  LimitBucket bucket;
  if (auto it = limits_.find(key); it != limits_.end()) bucket = it->second;
  if (!(now < bucket.until)) bucket = LimitBucket{0, now + limitWindow};
  if (bucket.count >= maxPasswordFailures) return refusedUntil(bucket.until, now);
  // Right credentials neither count nor reset the failures of the window.
  if (!right) limits_[key] = LimitBucket{bucket.count + 1, bucket.until};
  return {};
}

void Sessions::logout(const Request& request, Response& response) {
  if (const auto id = requestCookie(request, sessionCookieName)) {
    std::lock_guard lock(mu_);
    sessions_.erase(*id);
  }
  // Built by appending: GCC 12 warns (-Warray-bounds, wrongly) about the moves of a chain of +.
  std::string cookie(sessionCookieName);
  cookie.append("=").append(clearingCookieAttributes);
  if (request.secure) cookie.append("; Secure");
  response.headers.add("Set-Cookie", cookie);
}

bool sameSecret(std::string_view a, std::string_view b) {
  // Comparing fixed-size digests over all their bytes hides both the length and the position of
  // the first difference.
  const std::string da = crypto::sha256(a), db = crypto::sha256(b);
  unsigned char diff = 0;
  for (std::size_t i = 0; i < 32; ++i) diff |= static_cast<unsigned char>(da[i]) ^ static_cast<unsigned char>(db[i]);
  return diff == 0;
}

}  // namespace tavo::front
