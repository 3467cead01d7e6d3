/*
 * Puts the program's digest, encoding and cipher calls on top of the platform backend. Digests,
 * Base64 encoding and AES pass straight through, while hex, the URL-safe alphabet and the check of
 * incoming Base64 are done here, the same for both platforms. Text to decode takes one path:
 * unbase64url first maps it to the standard alphabet, then decode64 runs wellFormed64 before the
 * backend sees it.
 */
#include "core/crypto.hpp"

#include "core/crypto_backend.hpp"

namespace tavo::crypto {

namespace {

// Only the standard alphabet with proper padding is accepted; the platform decoders are more lenient.
bool wellFormed64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              (c == '=' && i + 2 >= text.size());
    if (!ok) return false;
  }
  // The loop lets '=' stand in either of the last two places, so this refuses padding followed by
  // data: "QQ==" and "QUI=" pass, "QQ=A" doesn't.
  if (text.size() > 1 && text[text.size() - 2] == '=' && text.back() != '=') return false;
  return true;
}

std::optional<std::string> decode64(std::string_view text) {
  if (!wellFormed64(text)) return std::nullopt;
  return backend::decode64(text);
}

}  // namespace

void appendHex(std::string& out, std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  // Resizing may move the buffer, so bytes must not be a view into out.
  out.resize(at + bytes.size() * 2);
  char* p = out.data() + at;
  for (unsigned char b : bytes) {
    *p++ = digits[b >> 4];
    *p++ = digits[b & 0xF];
  }
}

std::string hex(std::string_view bytes) {
  std::string out;
  appendHex(out, bytes);
  return out;
}

std::string md5(std::string_view data) { return backend::md5(data); }
std::string sha256(std::string_view data) { return backend::sha256(data); }
void md5(std::string_view data, unsigned char (&out)[16]) { backend::md5(data, out); }
void sha256(std::string_view data, unsigned char (&out)[32]) { backend::sha256(data, out); }
std::string base64(std::string_view bytes) { return backend::encode64(bytes); }
std::optional<std::string> unbase64(std::string_view text) { return decode64(text); }

std::string base64url(std::string_view bytes) {
  std::string s = backend::encode64(bytes);
  for (char& c : s) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return s;
}

std::optional<std::string> unbase64url(std::string_view text) {
  std::string s(text);
  // A literal '+' or '/' is refused, not let through as standard Base64. Padding is still
  // required: "-_8=" decodes, "-_8" doesn't.
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/')
      return std::nullopt;
  }
  return decode64(s);
}

std::string aes128cbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain) {
  return backend::aes128cbcEncrypt(key, iv, plain);
}

}  // namespace tavo::crypto
