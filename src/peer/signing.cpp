#include "peer/signing.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <memory>
#include <new>

#include "core/ascii.hpp"
#include "core/crypto.hpp"
#include "core/random.hpp"
#include "http/token.hpp"

namespace tavo {

namespace {

// Percent-encodes the bytes that may never appear raw in a URI, after the authority only, so
// that "http://host/a b" is sent and signed as /a%20b, the same text on the wire and in the sign.
std::string escapeRawBytes(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  auto start = url.find_first_of("/?#", sep + 3);
  if (start == std::string_view::npos) return std::string(url);
  // Printable ASCII but the few characters RFC 3986 never allows; '%' stays, so that what is
  // already encoded is kept as written.
  static constexpr boost::urls::grammar::lut_chars kRaw(
      [](char c) { return c > 0x20 && c < 0x7F && std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos; });
  const std::string_view rest = url.substr(start);
  if (boost::urls::grammar::find_if_not(rest.data(), rest.data() + rest.size(), kRaw) == rest.data() + rest.size())
    return std::string(url);  // nothing to encode, as almost always
  return std::string(url.substr(0, start)) + boost::urls::encode(rest, kRaw);
}

// A nonce: "v1_" and the hex of 32 random bytes. The bytes come from the system's random source
// a kilobyte at a time, not in one system call per request; a nonce is sent in the clear anyway.
std::string makeNonce() {
  struct Pool {
    std::string bytes;
    std::size_t used = 0;
  };
  thread_local Pool pool;
  constexpr std::size_t kTake = 32, kRefill = 1024;
  if (pool.used + kTake > pool.bytes.size()) {
    pool.bytes = randomBytes(kRefill);
    pool.used = 0;
  }
  std::string nonce;
  nonce.reserve(3 + 2 * kTake);
  nonce.append("v1_");
  crypto::appendHex(nonce, std::string_view(pool.bytes).substr(pool.used, kTake));
  pool.used += kTake;
  return nonce;
}

}  // namespace

std::string md5hex(std::string_view text) { return crypto::hex(crypto::md5(text)); }

std::string canonicalHeaderName(std::string_view name) {
  if (!http::isToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? ascii::upper(c) : ascii::lower(c);
    upper = c == '-';
  }
  return out;
}

std::string signingText(std::string_view escapedPath, std::string_view nonce, std::string_view timestamp) {
  // The hex of the path's digest, the first 16 hex digits of the nonce's, the hex of the time's.
  auto bytes = [](const unsigned char* d, std::size_t n) { return std::string_view(reinterpret_cast<const char*>(d), n); };
  std::string text;
  text.reserve(80);
  unsigned char d[16];
  crypto::md5(escapedPath, d);
  crypto::appendHex(text, bytes(d, 16));
  crypto::md5(nonce, d);
  crypto::appendHex(text, bytes(d, 8));
  crypto::md5(timestamp, d);
  crypto::appendHex(text, bytes(d, 16));
  return text;
}

std::string requestSign(std::string_view escapedPath, std::string_view nonce, std::string_view timestamp) {
  unsigned char d[32];
  crypto::sha256(signingText(escapedPath, nonce, timestamp), d);
  return crypto::hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

Result<http::OutgoingRequest> signedRequest(std::string_view method, std::string_view url, std::string body,
                                            const Clock& clock) {
  if (!http::isToken(method)) return unexpectedPlain("build request: invalid method");
  std::string target = escapeRawBytes(url);
  auto parsed = boost::urls::parse_uri(target);
  if (!parsed) return unexpectedPlain("build request: invalid URL: " + parsed.error().message());
  std::string_view path = parsed->encoded_path();

  http::OutgoingRequest req;
  req.method = std::string(method);
  req.url = std::move(target);
  req.body = std::move(body);

  const std::string nonce = makeNonce();
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(clock.now()).time_since_epoch().count();
  const std::string timestamp = std::to_string(ms);
  const std::string sign = requestSign(path, nonce, timestamp);

  // A new request has no fields yet: each is added, not looked for first (with room for the
  // caller's few).
  req.headers.reserve(8);
  req.headers.add("Content-Type", "application/json");
  req.headers.add("Nonce", nonce);
  req.headers.add("Timestamp", timestamp);
  req.headers.add("Sign", sign);
  return req;
}

std::string passwordEnvelope(std::string_view plaintext, std::string_view keySource, std::string_view vectorSource) {
  // Key and IV are hex-digit characters, not the digest's raw bytes: that is what peers derive.
  const std::string key = md5hex(keySource).substr(0, 16);
  // Sixteen characters are sixteen bytes, the size of both an AES-128 key and a CBC vector, so
  // neither slice can change length.
  const std::string iv = md5hex(vectorSource).substr(0, 16);
  return crypto::base64(crypto::aes128cbcEncrypt(key, iv, plaintext));
}

}  // namespace tavo
