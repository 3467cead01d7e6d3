// The cryptographic primitives on Linux: OpenSSL.
#if !defined(_WIN32)
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>

#include "core/crypto.hpp"

#include "core/crypto_backend.hpp"

namespace tavo::crypto::backend {

// The digests the service makes are of a few dozen bytes each (a request's sign, a credential's
// check), where the EVP layer's set-up and clean-up per use cost about as much as the hashing:
// they go to the algorithms directly (deprecated in OpenSSL 3, still built into every libcrypto 3).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void md5(std::string_view data, unsigned char (&out)[16]) {
  MD5_CTX c;
  MD5_Init(&c);
  MD5_Update(&c, data.data(), data.size());
  MD5_Final(out, &c);
  OPENSSL_cleanse(&c, sizeof c);
}
void sha256(std::string_view data, unsigned char (&out)[32]) {
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, data.data(), data.size());
  SHA256_Final(out, &c);
  OPENSSL_cleanse(&c, sizeof c);
}
#pragma GCC diagnostic pop

std::string md5(std::string_view data) {
  unsigned char d[16];
  md5(data, d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}
std::string sha256(std::string_view data) {
  unsigned char d[32];
  sha256(data, d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

std::string encode64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> decode64(std::string_view text) {
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string aes128cbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::bad_alloc();
  std::string out(plain.size() + 16, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  std::size_t written = 0;
  // With a 16-byte key and IV none of these calls can fail short of memory exhaustion.
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // Fed in slices so that the int lengths of the EVP interface never overflow.
  constexpr std::size_t kSlice = 1 << 20;
  for (std::size_t pos = 0; pos < plain.size(); pos += kSlice) {
    auto part = plain.substr(pos, kSlice);
    int n = 0;
    EVP_EncryptUpdate(ctx.get(), dst + written, &n, reinterpret_cast<const unsigned char*>(part.data()),
                      static_cast<int>(part.size()));
    written += static_cast<std::size_t>(n);
  }
  int tail = 0;
  EVP_EncryptFinal_ex(ctx.get(), dst + written, &tail);
  out.resize(written + static_cast<std::size_t>(tail));
  return out;
}

bool fillRandom(void* out, std::size_t n) {
  // The kernel's generator, which also seeds OpenSSL's: setting up OpenSSL's own generator would
  // keep a few hundred kilobytes of the library resident for nothing.
  auto* p = static_cast<char*>(out);
  for (std::size_t done = 0; done < n;) {
    const ssize_t got = getrandom(p + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace tavo::crypto::backend

namespace tavo::crypto {

namespace {
std::atomic<bool> configSkipped{false};
}  // namespace

void startWithoutSystemConfig() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1) configSkipped = true;
}

void loadSystemConfig() {
  static std::once_flag once;
  if (!configSkipped) return;
  std::call_once(once, [] {
    // As OpenSSL itself would have at its start: its own modules (the TLS policy's among them),
    // the default file and section, no failure when the file is missing or a module is unknown.
    OPENSSL_load_builtin_modules();
    CONF_modules_load_file(
        nullptr, nullptr,
        CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE | CONF_MFLAGS_IGNORE_RETURN_CODES);
    ERR_clear_error();
  });
}

}  // namespace tavo::crypto
#endif
