/*
 * Judges signing headers in two steps: a stateless check of shape, time and signature, then a
 * record of used nonces. The caller should admit a nonce only after the check passes, so that a
 * refused request does not use it up.
 */
#include "signature.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "crypto.hpp"

namespace tavo::possim {

namespace {

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string checkSigningHeaders(const SigningHeaders& headers, std::string_view path, std::int64_t nowMs,
                                std::int64_t maxClockSkewSeconds) {
  std::string_view nonce = headers.nonce, timestamp = headers.timestamp, sign = headers.sign;
  if (nonce.empty() || timestamp.empty() || sign.empty()) return "缺少 Nonce、Timestamp 或 Sign 请求头";
  if (nonce.size() != 67 || !nonce.starts_with("v1_") || !isLowerHex(nonce.substr(3)))
    return "Nonce 必须是 v1_ 加 64 位小写十六进制";
  std::int64_t ts = 0;
  auto [ptr, err] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), ts);
  // from_chars stops at the first non-digit, so "12a" is refused because ptr is short of the end.
  // Sixteen digits stay far below the int64 limit.
  if (err != std::errc() || ptr != timestamp.data() + timestamp.size() || timestamp.size() > 16 ||
      timestamp[0] == '-' || timestamp[0] == '+')
    return "Timestamp 必须是十进制毫秒数";
  if (maxClockSkewSeconds > 0 && std::llabs(nowMs - ts) > maxClockSkewSeconds * 1000)
    return "Timestamp 超出允许的时间窗口";
  if (!crypto::constantTimeEqual(sign, crypto::expectedSign(path, nonce, timestamp))) return "Sign 不匹配";
  // Comparing 16 characters lets "application/json; charset=utf-8" pass.
  std::string lower(headers.contentType.substr(0, 16));
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "application/json") return "Content-Type 必须是 application/json";
  return {};
}

NonceWindow::NonceWindow(std::int64_t maxClockSkewSeconds)
    : keepMs_(std::max<std::int64_t>(maxClockSkewSeconds * 2000, 600000)) {}

bool NonceWindow::admit(std::string_view nonce, std::int64_t nowMs) {
  std::lock_guard lock(mu_);
  while (!order_.empty() && (order_.front().first < nowMs - keepMs_ || order_.size() > 200000)) {
    // Both containers hold the same nonces, so each removal touches both, and the key is read
    // before the pop.
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  std::string key(nonce);
  // A replay changes neither container, so it does not extend the nonce's stay.
  if (!seen_.emplace(key, nowMs).second) return false;
  order_.emplace_back(nowMs, std::move(key));
  return true;
}

}  // namespace tavo::possim
