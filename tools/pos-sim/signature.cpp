// The signing headers of every request to a device or the cloud.
#include <algorithm>
#include <charconv>
#include <cctype>
#include <cstdlib>

#include "crypto.hpp"
#include "simulator_impl.hpp"

namespace tavo::possim {

namespace {

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Empty when the request carries a valid, fresh signature; otherwise why not.
std::string Simulator::Impl::checkSignature(const http::request<http::string_body>& req, std::string_view path) {
  std::string_view nonce = header(req, "nonce"), timestamp = header(req, "timestamp"), sign = header(req, "sign");
  if (nonce.empty() || timestamp.empty() || sign.empty()) return "缺少 Nonce、Timestamp 或 Sign 请求头";
  if (nonce.size() != 67 || !nonce.starts_with("v1_") || !isLowerHex(nonce.substr(3)))
    return "Nonce 必须是 v1_ 加 64 位小写十六进制";
  std::int64_t ts = 0;
  auto [ptr, err] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), ts);
  if (err != std::errc() || ptr != timestamp.data() + timestamp.size() || timestamp.size() > 16 ||
      timestamp[0] == '-' || timestamp[0] == '+')
    return "Timestamp 必须是十进制毫秒数";
  std::int64_t current = nowMs();
  if (scenario.maxClockSkewSeconds > 0 && std::llabs(current - ts) > scenario.maxClockSkewSeconds * 1000)
    return "Timestamp 超出允许的时间窗口";
  if (!crypto::constantTimeEqual(sign, crypto::expectedSign(path, nonce, timestamp))) return "Sign 不匹配";
  std::string_view type = header(req, "content-type");
  std::string lower(type.substr(0, 16));
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "application/json") return "Content-Type 必须是 application/json";

  std::lock_guard lock(mu);
  std::int64_t keep = std::max<std::int64_t>(scenario.maxClockSkewSeconds * 2000, 600000);
  while (!nonceOrder.empty() && (nonceOrder.front().first < current - keep || nonceOrder.size() > 200000)) {
    nonces.erase(nonceOrder.front().second);
    nonceOrder.pop_front();
  }
  std::string key(nonce);
  if (!nonces.emplace(key, current).second) return "Nonce 已被使用（重放）";
  nonceOrder.emplace_back(current, std::move(key));
  return {};
}

}  // namespace tavo::possim
