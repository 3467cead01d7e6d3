// The simulator's digests, envelope opening and randomness on Windows, written directly against
// CNG (bcrypt), like crypto.cpp is against OpenSSL elsewhere.
#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

#include "crypto.hpp"

namespace tavo::possim::crypto {

namespace {

// Owns one algorithm handle and closes it on scope exit. Do not copy a Provider: both copies would
// close the same handle.
struct Provider {
  BCRYPT_ALG_HANDLE h = nullptr;
  explicit Provider(LPCWSTR id) {
    // CNG reports failure as a negative status, hence the < 0 tests here and below.
    if (BCryptOpenAlgorithmProvider(&h, id, nullptr, 0) < 0) throw std::runtime_error("no CNG provider");
  }
  ~Provider() { BCryptCloseAlgorithmProvider(h, 0); }
};

// size must be the algorithm's exact digest length, 16 for MD5 and 32 for SHA-256, because
// BCryptFinishHash checks it.
std::string digestHex(LPCWSTR id, std::size_t size, std::string_view text) {
  Provider p(id);
  std::string out(size, '\0');
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptCreateHash(p.h, &hash, nullptr, 0, nullptr, 0, 0) < 0) return {};
  bool ok = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(text.data())),
                           static_cast<ULONG>(text.size()), 0) >= 0 &&
            BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(size), 0) >= 0;
  // Reached whether or not hashing succeeded, so the handle is released on both paths.
  BCryptDestroyHash(hash);
  return ok ? hexOf(out) : std::string();
}

}  // namespace

std::string md5hex(std::string_view text) { return digestHex(BCRYPT_MD5_ALGORITHM, 16, text); }
std::string sha256hex(std::string_view text) { return digestHex(BCRYPT_SHA256_ALGORITHM, 32, text); }

std::optional<std::string> aes128CbcDecrypt(std::string cipher, std::string key, std::string iv) {
  Provider aes(BCRYPT_AES_ALGORITHM);
  // Set before the key is generated, since the key takes its chaining mode from the provider.
  if (BCryptSetProperty(aes.h, BCRYPT_CHAINING_MODE,
                        reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC)),
                        sizeof(BCRYPT_CHAIN_MODE_CBC), 0) < 0)
    return std::nullopt;
  BCRYPT_KEY_HANDLE k = nullptr;
  if (BCryptGenerateSymmetricKey(aes.h, &k, nullptr, 0, reinterpret_cast<PUCHAR>(key.data()), 16, 0) < 0)
    return std::nullopt;
  // BCRYPT_BLOCK_PADDING checks and strips the PKCS#7 padding.
  std::string plain(cipher.size(), '\0');
  ULONG len = 0;
  // CNG updates the IV buffer while decrypting, which is harmless because iv is this function's
  // own copy. len receives the size without padding.
  NTSTATUS s = BCryptDecrypt(k, reinterpret_cast<PUCHAR>(cipher.data()), static_cast<ULONG>(cipher.size()), nullptr,
                             reinterpret_cast<PUCHAR>(iv.data()), 16, reinterpret_cast<PUCHAR>(plain.data()),
                             static_cast<ULONG>(plain.size()), &len, BCRYPT_BLOCK_PADDING);
  // Destroyed before the status is tested, so a failed decryption does not leak the key.
  BCryptDestroyKey(k);
  if (s < 0) return std::nullopt;
  plain.resize(len);
  return plain;
}

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // A null algorithm handle is valid only together with the system-preferred flag.
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(raw.data()), static_cast<ULONG>(bytes),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
    throw std::runtime_error("random source failed");
  return hexOf(raw);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Collects differences from every byte instead of stopping at the first, so the time does not
  // show where the texts differ.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace tavo::possim::crypto
#endif
