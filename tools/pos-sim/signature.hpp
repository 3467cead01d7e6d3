#pragma once
// The signing headers every request to a device or the cloud carries. The check of one request's
// headers is a plain function of them, the path and the time; the nonces already seen live in a
// window of their own, under their own lock, so that a replay is refused.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tavo::possim {

struct SigningHeaders {
  std::string_view nonce;
  std::string_view timestamp;
  std::string_view sign;
  std::string_view contentType;
};

// Empty when the headers carry a valid signature of `path` whose Timestamp lies within
// `maxClockSkewSeconds` of `nowMs` (0: not checked); otherwise why not, in the devices' words.
// Whether the nonce was used before is the NonceWindow's to say.
std::string checkSigningHeaders(const SigningHeaders& headers, std::string_view path, std::int64_t nowMs,
                                std::int64_t maxClockSkewSeconds);

// The nonces seen lately, each accepted once. A nonce is remembered for twice the clock-skew window
// (at least 10 minutes), and at most the latest 200,000 of them.
class NonceWindow {
 public:
  explicit NonceWindow(std::int64_t maxClockSkewSeconds);
  // False when the nonce was seen within the window: a replay.
  bool admit(std::string_view nonce, std::int64_t nowMs);

 private:
  const std::int64_t keepMs_;
  std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> seen_;  // nonce -> time seen (ms)
  std::deque<std::pair<std::int64_t, std::string>> order_;
};

}  // namespace tavo::possim
