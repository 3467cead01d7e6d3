/*
 * Computes request signatures, opens password envelopes, and encodes, compresses and compares data
 * for the simulator. Signatures and envelope keys both start from md5hex; an envelope then passes
 * through base64Decode and aes128CbcDecrypt. The functions share no state and can be called in any
 * order. Failure shows in three ways: digests and gzip return an empty string, the decoding
 * functions return nullopt, and randomHex throws. Blocks under !_WIN32 have Windows counterparts
 * with the same signatures, so a change to one side's behavior belongs in both.
 */
#include "crypto.hpp"

#if !defined(_WIN32)  // crypto_windows.cpp has the Windows forms of the OpenSSL parts
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#endif
#include <zlib.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace tavo::possim::crypto {

namespace {

#if !defined(_WIN32)
// The hex text is twice the digest's length: 32 characters for MD5, 64 for SHA-256.
std::string digestHex(const EVP_MD* md, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), out, &len, md, nullptr) != 1) return {};
  return hexOf(std::string_view(reinterpret_cast<const char*>(out), len));
}
#endif

// Maps a character to its six-bit value, for example 'a' to 26 and '0' to 52. '=' gives -1 like
// any other foreign character, so the caller has to handle padding first.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string hexOf(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: as a signed char, 0xAB would be negative and b >> 4 would index
  // before the table. Here it gives digits[10] and digits[11], "ab".
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

#if !defined(_WIN32)
std::string md5hex(std::string_view text) { return digestHex(EVP_md5(), text); }
std::string sha256hex(std::string_view text) { return digestHex(EVP_sha256(), text); }
#endif

// Joins the digests as hex text, 32 + 16 + 32 = 80 characters, and hashes that. The path is hashed
// exactly as passed, so a different escaping of the same path gives a different signature.
std::string expectedSign(std::string_view escapedPath, std::string_view nonce, std::string_view timestamp) {
  return sha256hex(md5hex(escapedPath) + md5hex(nonce).substr(0, 16) + md5hex(timestamp));
}

// Empty text decodes to an empty string, not nullopt; openEnvelope tests for that itself.
std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding is accepted only as the third or fourth character of the last group. Anywhere else
      // '=' reaches base64Value and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // "TQ==" has the values 19, 16, 0, 0, so n is 0x4D0000 and, with pad 2, only the byte 'M' is
    // written.
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    // Non-canonical encodings (stray bits under the padding) are refused.
    if (pad == 2 && (v[1] & 0x0f) != 0) return std::nullopt;
    // "TWE=" passes because E is 4 and its two low bits are zero; "TWF=" is refused because F is
    // 5.
    if (pad == 1 && (v[2] & 0x03) != 0) return std::nullopt;
  }
  return out;
}

std::string base64UrlNoPad(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
  // bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One left-over byte gives two characters and two give three, so 32 bytes become 40 + 3 = 43
    // characters.
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> openEnvelope(std::string_view envelope, std::string_view keySource,
                                        std::string_view ivSource) {
  auto cipher = base64Decode(envelope);
  // PKCS#7 always adds at least one byte, so a real ciphertext is never empty and always fills
  // whole 16-byte blocks.
  if (!cipher || cipher->empty() || cipher->size() % 16 != 0) return std::nullopt;
  return aes128CbcDecrypt(std::move(*cipher), md5hex(keySource).substr(0, 16), md5hex(ivSource).substr(0, 16));
}

#if !defined(_WIN32)
std::optional<std::string> aes128CbcDecrypt(std::string cipher, std::string key, std::string iv) {
  // The smart pointer frees the context on each of the early returns below.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1)
    return std::nullopt;
  // OpenSSL checks the PKCS#7 padding in the final step.
  std::string plain(cipher.size() + 16, '\0');
  int len1 = 0, len2 = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len1,
                        reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) != 1)
    return std::nullopt;
  // Decryption holds back the last block until its padding is checked, so the rest goes after the
  // first len1 bytes. For a 16-byte ciphertext, len1 is 0 and this call yields 0 to 15 bytes.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len1, &len2) != 1)
    return std::nullopt;
  plain.resize(static_cast<std::size_t>(len1 + len2));
  return plain;
}

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("random source failed");
  return hexOf(raw);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // The size test also keeps the comparison from reading past the shorter text.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
#endif

std::string gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // The whole input is compressed in one call, which works only because the buffer was sized from
  // deflateBound.
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

std::optional<std::string> gunzip(std::string_view data, std::size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 16384> chunk;
  int rc = Z_OK;
  // Inflates in 16 KiB steps and checks the limit after each, so the output never exceeds the
  // limit by more than one chunk.
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(chunk.data(), chunk.size() - zs.avail_out);
    if (out.size() > limit) break;
    // A full chunk may mean zlib still holds output, so the loop goes on even when the input is
    // used up.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // truncated stream
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || out.size() > limit) return std::nullopt;
  return out;
}

}  // namespace tavo::possim::crypto
