// The simulator's signing-header check, a plain function of the headers, the path and the time,
// and the nonce window that refuses a replay.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "signature.hpp"

namespace {

using tavo::possim::checkSigningHeaders;
using tavo::possim::NonceWindow;
using tavo::possim::SigningHeaders;

// Known answers computed outside this code base (Python hashlib), as in the wire-format test.
std::string knownNonce() {
  std::string nonce = "v1_";
  for (int i = 0; i < 32; ++i) nonce += "ab";
  return nonce;
}
constexpr std::int64_t kStamp = 1714572000000;
const std::string kStampText = "1714572000000";
const std::string kStatusSign = "ef455c5476aecb44109f489ece02f18258bd5dd25d25f7d45b7ef8a7dc112476";
const std::string kEscapedSign = "9944663d0d4c6f9527c15a7085e2edcd18e4844dd99b88e1591c81bda033227e";

TEST(PosSimSigningHeaders, AcceptsTheKnownSignaturesWithinTheClockWindow) {
  const std::string nonce = knownNonce();
  const SigningHeaders good{nonce, kStampText, kStatusSign, "application/json"};
  EXPECT_EQ(checkSigningHeaders(good, "/v1/manager/status", kStamp, 300), "");
  // The signed path is the escaped one, as it stands on the request line.
  EXPECT_EQ(
      checkSigningHeaders({nonce, kStampText, kEscapedSign, "application/json"}, "/v1/a%2Fb/device/query", kStamp, 300),
      "");
  // The window reaches as far as the skew, on either side; 0 turns it off.
  EXPECT_EQ(checkSigningHeaders(good, "/v1/manager/status", kStamp + 300'000, 300), "");
  EXPECT_EQ(checkSigningHeaders(good, "/v1/manager/status", kStamp - 300'000, 300), "");
  EXPECT_EQ(checkSigningHeaders(good, "/v1/manager/status", kStamp + 86'400'000, 0), "");
  // The media type is compared without regard to case; parameters after it do not matter.
  EXPECT_EQ(checkSigningHeaders({nonce, kStampText, kStatusSign, "Application/JSON; charset=utf-8"},
                                "/v1/manager/status", kStamp, 300),
            "");
}

TEST(PosSimSigningHeaders, RefusesEachFaultWithItsReason) {
  const std::string nonce = knownNonce();
  const std::string missing = "缺少 Nonce、Timestamp 或 Sign 请求头";
  const std::string badNonce = "Nonce 必须是 v1_ 加 64 位小写十六进制";
  const std::string badStamp = "Timestamp 必须是十进制毫秒数";
  const std::string stale = "Timestamp 超出允许的时间窗口";
  const std::string badSign = "Sign 不匹配";
  const std::string badType = "Content-Type 必须是 application/json";
  std::string upperSign = kStatusSign, upperNonce = nonce, shortNonce = nonce.substr(0, 66);
  for (auto& c : upperSign) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::size_t i = 3; i < upperNonce.size(); ++i)
    upperNonce[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upperNonce[i])));
  const std::string v2Nonce = "v2_" + nonce.substr(3);

  struct Case {
    const char* name;
    std::function<void(SigningHeaders&, std::int64_t&)> spoil;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no nonce", [](SigningHeaders& h, std::int64_t&) { h.nonce = {}; }, missing},
      {"no timestamp", [](SigningHeaders& h, std::int64_t&) { h.timestamp = {}; }, missing},
      {"no sign", [](SigningHeaders& h, std::int64_t&) { h.sign = {}; }, missing},
      {"upper-case nonce", [&](SigningHeaders& h, std::int64_t&) { h.nonce = upperNonce; }, badNonce},
      {"short nonce", [&](SigningHeaders& h, std::int64_t&) { h.nonce = shortNonce; }, badNonce},
      {"nonce of another version", [&](SigningHeaders& h, std::int64_t&) { h.nonce = v2Nonce; }, badNonce},
      {"signed timestamp", [](SigningHeaders& h, std::int64_t&) { h.timestamp = "+1714572000000"; }, badStamp},
      {"negative timestamp", [](SigningHeaders& h, std::int64_t&) { h.timestamp = "-1"; }, badStamp},
      {"fractional timestamp", [](SigningHeaders& h, std::int64_t&) { h.timestamp = "1714572000000.5"; }, badStamp},
      {"17-digit timestamp", [](SigningHeaders& h, std::int64_t&) { h.timestamp = "17145720000000000"; }, badStamp},
      {"just past the window", [](SigningHeaders&, std::int64_t& now) { now = kStamp + 300'001; }, stale},
      {"just before the window", [](SigningHeaders&, std::int64_t& now) { now = kStamp - 300'001; }, stale},
      {"upper-case sign", [&](SigningHeaders& h, std::int64_t&) { h.sign = upperSign; }, badSign},
      {"sign of another path", [](SigningHeaders& h, std::int64_t&) { h.sign = kEscapedSign; }, badSign},
      {"no content type", [](SigningHeaders& h, std::int64_t&) { h.contentType = {}; }, badType},
      {"another content type", [](SigningHeaders& h, std::int64_t&) { h.contentType = "text/plain"; }, badType},
  };
  for (const auto& c : cases) {
    SigningHeaders h{nonce, kStampText, kStatusSign, "application/json"};
    std::int64_t now = kStamp;
    c.spoil(h, now);
    EXPECT_EQ(checkSigningHeaders(h, "/v1/manager/status", now, 300), c.reason) << c.name;
  }
}

TEST(PosSimNonceWindow, AcceptsANonceOnceUntilItLeavesTheWindow) {
  const std::string a = knownNonce(), b = "v1_" + std::string(64, 'c');
  NonceWindow window(300);  // twice the skew is less than the 10 minutes kept at least
  EXPECT_TRUE(window.admit(a, 0));
  EXPECT_FALSE(window.admit(a, 1'000));
  EXPECT_TRUE(window.admit(b, 1'000));
  EXPECT_FALSE(window.admit(a, 600'000));  // still remembered at the window's end
  EXPECT_TRUE(window.admit(a, 600'001));
  EXPECT_FALSE(window.admit(b, 600'001));

  NonceWindow wide(1'800);  // a 30-minute skew: nonces are kept for an hour
  EXPECT_TRUE(wide.admit(a, 0));
  EXPECT_FALSE(wide.admit(a, 3'600'000));
  EXPECT_TRUE(wide.admit(a, 3'600'001));
}

TEST(PosSimNonceWindow, RemembersAtMostTheLatest200000) {
  NonceWindow window(300);
  for (int i = 0; i <= 200'000; ++i) ASSERT_TRUE(window.admit(std::to_string(i), 0));
  // The oldest makes room for the next one; the newer are still refused.
  EXPECT_TRUE(window.admit("200001", 0));
  EXPECT_TRUE(window.admit("0", 0));
  EXPECT_FALSE(window.admit("200000", 0));
}

}  // namespace
