#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ostream>
#include <set>
#include <string>

#include "peer/signing.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"

namespace tavo {
namespace {

// Known answers below were computed outside this code base; the command that produced each is
// written beside it. N is the fixed nonce
//   v1_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
// and T the timestamp 1700000000123.
constexpr const char* kNonce = "v1_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kTimestamp = "1700000000123";

bool lowerHex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

TEST(Md5Hex, KnownAnswers) {
  // printf '%s' "" | openssl dgst -md5 -r
  EXPECT_EQ(md5hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  // printf '%s' "abc" | openssl dgst -md5 -r
  EXPECT_EQ(md5hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // printf '%s' "中文密码" | openssl dgst -md5 -r      (UTF-8 bytes)
  EXPECT_EQ(md5hex("中文密码"), "3d4acf94adca8562b4990599b15488de");
}

// python3 -c 'import hashlib; m=lambda s: hashlib.md5(s.encode()).hexdigest();
//   t=m(P)+m(N)[:16]+m(T); print(t, hashlib.sha256(t.encode()).hexdigest())'
// with P each path below.
struct SignCase {
  const char* path;
  const char* text;
  const char* sign;
};

// How a failing case shows in the test's output.
void PrintTo(const SignCase& c, std::ostream* os) { *os << "path \"" << c.path << "\""; }

// A case's name from its path: the letters and digits ("root" for the empty path).
std::string pathName(std::string_view path) {
  std::string name;
  for (char ch : path)
    if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
  return name.empty() ? "root" : name;
}

class RequestSignTest : public ::testing::TestWithParam<SignCase> {};

TEST_P(RequestSignTest, MatchesKnownAnswer) {
  const auto& c = GetParam();
  std::string text = signingText(c.path, kNonce, kTimestamp);
  EXPECT_EQ(text, c.text);
  EXPECT_EQ(text.size(), 80u);
  EXPECT_EQ(requestSign(c.path, kNonce, kTimestamp), c.sign);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RequestSignTest,
    ::testing::Values(SignCase{"/v1/manager/status",
                               "b97857fed3a80ecffe30bb23738b420672fbbac02c0a18418f5422e1eeeb6aae581bd979275206ce",
                               "f72ffe8ee4e88f343ad3d86f7638d0b16057e0b2d0f4b6b7a03f96d608c071c6"},
                      SignCase{"/v1/t%20a/device/query",
                               "6c91bf5273942abb13fa86832411675372fbbac02c0a18418f5422e1eeeb6aae581bd979275206ce",
                               "3838d2ff6d77e4847cf71f3e01ae5c6abcf5980bda5e95fb7492018e144752de"},
                      // A URL without a path signs the digest of the empty text.
                      SignCase{"", "d41d8cd98f00b204e9800998ecf8427e72fbbac02c0a18418f5422e1eeeb6aae581bd979275206ce",
                               "3c4bb7cb0361da889262cb7650deae34d6ac65d28d4938bcd0af893867540164"}),
    [](const auto& info) { return pathName(info.param.path); });

TEST(SignedRequest, CarriesSigningHeadersOverThePath) {
  ManualClock clock(TimePoint(std::chrono::milliseconds(1700000000123)));
  auto req = signedRequest("POST", "http://192.168.1.20:7506/v1/manager/status?x=1#frag", "{}", clock);
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->body, "{}");
  EXPECT_EQ(req->url, "http://192.168.1.20:7506/v1/manager/status?x=1#frag");
  EXPECT_EQ(req->headers.get("Content-Type"), "application/json");
  EXPECT_EQ(req->headers.get("Timestamp"), "1700000000123");

  std::string nonce(req->headers.get("Nonce"));
  ASSERT_EQ(nonce.size(), 67u);
  EXPECT_EQ(nonce.substr(0, 3), "v1_");
  EXPECT_TRUE(lowerHex(nonce.substr(3)));
  // Nonces never repeat, also where one thread's store of random bytes is refilled (32 a time).
  std::set<std::string> nonces{nonce};
  for (int i = 0; i < 80; ++i) nonces.insert(std::string(signedRequest("GET", "http://h/", "", clock)->headers.get("Nonce")));
  EXPECT_EQ(nonces.size(), 81u);
  // The query string and fragment are not signed.
  EXPECT_EQ(req->headers.get("Sign"), requestSign("/v1/manager/status", nonce, "1700000000123"));
  EXPECT_TRUE(lowerHex(req->headers.get("Sign")));

  // Names go out in canonical form, one value each.
  std::vector<std::string> names;
  for (const auto& [name, value] : req->headers.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Nonce", "Timestamp", "Sign"}));
}

TEST(SignedRequest, GetWithoutBodyStillDeclaresJson) {
  auto req = signedRequest("GET", "http://127.0.0.1:7506/v1/manager/echo", "");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->headers.get("Content-Type"), "application/json");
  EXPECT_TRUE(req->body.empty());
}

TEST(SignedRequest, SameMillisecondGivesDifferentNoncesAndSigns) {
  ManualClock clock;
  std::set<std::string> nonces, signs;
  for (int i = 0; i < 5; ++i) {
    auto req = signedRequest("GET", "http://127.0.0.1:7506/v1/manager/status", "", clock);
    ASSERT_TRUE(req);
    nonces.emplace(req->headers.get("Nonce"));
    signs.emplace(req->headers.get("Sign"));
  }
  EXPECT_EQ(nonces.size(), 5u);
  EXPECT_EQ(signs.size(), 5u);
}

TEST(SignedRequest, SignsThePercentEncodedPath) {
  struct Case {
    const char* url;
    const char* wireURL;
    const char* signedPath;
  };
  for (const auto& c : {
           // Already encoded: kept as written.
           Case{"http://10.0.0.2:7506/v1/t%20a/device/query", "http://10.0.0.2:7506/v1/t%20a/device/query",
                "/v1/t%20a/device/query"},
           // A raw space is encoded, and the request carries the encoded URL it was signed over.
           Case{"http://10.0.0.2:7506/v1/t a/device/query", "http://10.0.0.2:7506/v1/t%20a/device/query",
                "/v1/t%20a/device/query"},
           Case{"http://[fd00::20]:7506/v1/%E4%B8%AD/q", "http://[fd00::20]:7506/v1/%E4%B8%AD/q", "/v1/%E4%B8%AD/q"},
           Case{"http://10.0.0.2:7506", "http://10.0.0.2:7506", ""},
           // Every byte that may not stand raw in a URI is encoded, in upper-case hex, after the
           // authority only; what may stand raw (the path's delimiters included) stays as it is.
           Case{"http://10.0.0.2:7506/a\x01\x7f\"<>\\^`{|}\xc3\xa4!$&'()*+,;=:@-._~%41/q?k=v&w=x y#f",
                "http://10.0.0.2:7506/a%01%7F%22%3C%3E%5C%5E%60%7B%7C%7D%C3%A4!$&'()*+,;=:@-._~%41/q?k=v&w=x%20y#f",
                "/a%01%7F%22%3C%3E%5C%5E%60%7B%7C%7D%C3%A4!$&'()*+,;=:@-._~%41/q"},
       }) {
    SCOPED_TRACE(c.url);
    ManualClock clock;
    auto req = signedRequest("POST", c.url, "{}", clock);
    ASSERT_TRUE(req) << req.error().text();
    EXPECT_EQ(req->url, c.wireURL);
    EXPECT_EQ(req->headers.get("Sign"),
              requestSign(c.signedPath, req->headers.get("Nonce"), req->headers.get("Timestamp")));
  }
}

TEST(SignedRequest, BuildFailuresArePlainErrors) {
  for (auto [method, url] : std::initializer_list<std::pair<const char*, const char*>>{
           {"", "http://127.0.0.1:7506/"},
           {"GE T", "http://127.0.0.1:7506/"},
           {"GET\r\n", "http://127.0.0.1:7506/"},
           {"GET", "not a url"},
           {"GET", "/relative/path"},
           {"GET", "http://127.0.0.1:7506/%zz"},
       }) {
    SCOPED_TRACE(std::string(method) + " " + url);
    auto req = signedRequest(method, url, "");
    ASSERT_FALSE(req);
    EXPECT_FALSE(req.error().isApi());
  }
}

TEST(CanonicalHeaderName, Table) {
  for (auto [in, out] : std::initializer_list<std::pair<const char*, const char*>>{
           {"deviceid", "Deviceid"},
           {"deviceId", "Deviceid"},
           {"tenant", "Tenant"},
           {"authorization", "Authorization"},
           {"content-type", "Content-Type"},
           {"X-DEVICE-CODE", "X-Device-Code"},
           {"nonce", "Nonce"},
           {"has space", "has space"},  // not a header name: left alone
       }) {
    EXPECT_EQ(canonicalHeaderName(in), out) << in;
  }
}

// Key: the first 16 hex characters of md5hex(key source) as ASCII; IV likewise. Key source
// "+86-13800138000", vector source "1700000000123":
//   printf '%s' '+86-13800138000' | openssl dgst -md5 -r   -> ff8a51fefc8d1d51...
//   printf '%s' 1700000000123 | openssl dgst -md5 -r       -> 8f5422e1eeeb6aae...
//   K=$(printf '%s' ff8a51fefc8d1d51 | xxd -p); IV=$(printf '%s' 8f5422e1eeeb6aae | xxd -p)
//   printf '%s' "$PLAINTEXT" | openssl enc -aes-128-cbc -K $K -iv $IV | base64 -w0
struct EnvelopeCase {
  const char* plaintext;
  const char* envelope;
};

void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << "plaintext \"" << c.plaintext << "\""; }

class PasswordEnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(PasswordEnvelopeTest, MatchesOpenSSL) {
  const auto& c = GetParam();
  EXPECT_EQ(passwordEnvelope(c.plaintext, "+86-13800138000", "1700000000123"), c.envelope);
}

INSTANTIATE_TEST_SUITE_P(
    Plaintexts, PasswordEnvelopeTest,
    ::testing::Values(EnvelopeCase{"P@ssw0rd!", "/gny3aoWA1E/ZlOfLiOltQ=="},
                      EnvelopeCase{"123456789012345", "YP/ZkWSaLnfQlh7IcP264g=="},  // 15 bytes: one block
                      EnvelopeCase{"1234567890123456",                              // 16 bytes: a whole padding block
                                   "LM7dUGgbWzKQTCyegmcb3E59a+3YYnllBOTt3ptU6XY="},
                      EnvelopeCase{"", "5mes06Uum71yFbELKiou4g=="},  // padding only
                      EnvelopeCase{"中文密码", "Qr5ew/Oz1ADMgdRnIkdtLQ=="}),
    // Named by the plaintext's length in bytes, which is what the padding depends on.
    [](const auto& info) { return "bytes" + std::to_string(std::string_view(info.param.plaintext).size()); });

TEST(PasswordEnvelope, LengthsFollowPadding) {
  for (auto [n, chars] : std::initializer_list<std::pair<std::size_t, std::size_t>>{
           {0, 24}, {1, 24}, {15, 24}, {16, 44}, {17, 44}, {31, 44}, {32, 64}, {256, 364}}) {
    std::string env = passwordEnvelope(std::string(n, 'x'), "id", "1");
    EXPECT_EQ(env.size(), chars) << n;
    auto raw = crypto::unbase64(env);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size() % 16, 0u);
  }
}

TEST(PasswordEnvelope, VectorFollowsTheTimestamp) {
  // Phone login: key source the phone number; the same password one millisecond later.
  //   K=$(printf '%s' "$(printf '%s' 13800138000 | openssl dgst -md5 -r | cut -c1-16)" | xxd -p)
  //   IV=$(printf '%s' "$(printf '%s' 1700000000124 | openssl dgst -md5 -r | cut -c1-16)" | xxd -p)
  //   printf '%s' 'P@ssw0rd!' | openssl enc -aes-128-cbc -K $K -iv $IV | base64 -w0
  std::string a = passwordEnvelope("P@ssw0rd!", "13800138000", "1700000000123");
  std::string b = passwordEnvelope("P@ssw0rd!", "13800138000", "1700000000124");
  EXPECT_EQ(b, "cLU8PeJ/gOInpeDCJ/e3Jg==");
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tavo
