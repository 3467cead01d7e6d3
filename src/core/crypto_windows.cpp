// The cryptographic primitives on Windows: CNG (bcrypt) for digests, AES and randomness, and the
// CryptoAPI's Base64 codec. Nothing here needs OpenSSL, which Windows builds do not ship.
#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/crypto_backend.hpp"

namespace tavo::crypto::backend {

namespace {

// Negative NTSTATUS values are warnings and errors; success and informational codes are zero or
// above.
bool ok(NTSTATUS s) { return s >= 0; }

// None of these calls fails on a working system with valid arguments; a failure is a broken
// installation, and going on with a wrong digest or cipher text would be worse than stopping.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

// Owns one CNG provider handle, closed on destruction. Copying is deleted because two owners would
// close the same handle twice.
class Algorithm {
 public:
  Algorithm(LPCWSTR id) {
    if (!ok(BCryptOpenAlgorithmProvider(&handle_, id, nullptr, 0))) fatal("BCryptOpenAlgorithmProvider");
  }
  ~Algorithm() { BCryptCloseAlgorithmProvider(handle_, 0); }
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// Writes the digest of data to out, which must have room for size bytes; size must be the
// algorithm's own digest length, 16 for MD5 and 32 for SHA-256. Empty data skips the loop and
// gives the digest of the empty message.
void digestInto(LPCWSTR id, std::string_view data, unsigned char* out, std::size_t size) {
  // Providers are thread-safe and costly to open: one per algorithm for the process's life.
  static Algorithm md5Alg(BCRYPT_MD5_ALGORITHM), sha256Alg(BCRYPT_SHA256_ALGORITHM);
  const Algorithm& alg = id == BCRYPT_MD5_ALGORITHM ? md5Alg : sha256Alg;
  BCRYPT_HASH_HANDLE h = nullptr;
  if (!ok(BCryptCreateHash(alg.get(), &h, nullptr, 0, nullptr, 0, 0))) fatal("BCryptCreateHash");
  // BCryptHashData takes a ULONG length, so longer input is fed in pieces: 5368709120 bytes go in
  // as 4294967295 and then 1073741825. The digest is the same as for one call.
  constexpr std::size_t kSlice = std::numeric_limits<ULONG>::max();
  for (std::size_t pos = 0; pos < data.size(); pos += kSlice) {
    auto part = data.substr(pos, kSlice);
    if (!ok(BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(part.data())), static_cast<ULONG>(part.size()),
                           0)))
      fatal("BCryptHashData");
  }
  if (!ok(BCryptFinishHash(h, out, static_cast<ULONG>(size), 0))) fatal("BCryptFinishHash");
  // Reached on every path that returns, since fatal() ends the process.
  BCryptDestroyHash(h);
}

std::string digest(LPCWSTR id, std::size_t size, std::string_view data) {
  std::string out(size, '\0');
  digestInto(id, data, reinterpret_cast<unsigned char*>(out.data()), size);
  return out;
}

}  // namespace

std::string md5(std::string_view data) { return digest(BCRYPT_MD5_ALGORITHM, 16, data); }
std::string sha256(std::string_view data) { return digest(BCRYPT_SHA256_ALGORITHM, 32, data); }
void md5(std::string_view data, unsigned char (&out)[16]) { digestInto(BCRYPT_MD5_ALGORITHM, data, out, 16); }
void sha256(std::string_view data, unsigned char (&out)[32]) { digestInto(BCRYPT_SHA256_ALGORITHM, data, out, 32); }

std::string encode64(std::string_view bytes) {
  if (bytes.empty()) return {};
  const auto* src = reinterpret_cast<const BYTE*>(bytes.data());
  // Without NOCRLF the API breaks the text into lines, and wellFormed64 would then refuse our own
  // output.
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD len = 0;
  // The first call only asks for the size, which counts the terminating zero: 3 bytes need 5
  // characters here, and the second call then sets len to 4.
  if (!CryptBinaryToStringA(src, static_cast<DWORD>(bytes.size()), flags, nullptr, &len)) fatal("CryptBinaryToStringA");
  std::string out(len, '\0');
  if (!CryptBinaryToStringA(src, static_cast<DWORD>(bytes.size()), flags, out.data(), &len))
    fatal("CryptBinaryToStringA");
  out.resize(len);  // the length without the terminating zero
  return out;
}

std::optional<std::string> decode64(std::string_view text) {
  // Empty text is valid and decodes to an empty string, not nullopt. It must not reach the API,
  // which takes a length of 0 to mean that the text is zero-terminated, and a string_view need not
  // be.
  if (text.empty()) return std::string();
  DWORD len = 0;
  // Asks for the decoded size first; the second call fills the buffer. Text the API can't decode
  // gives nullopt instead of ending the process, because it comes from the caller.
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &len, nullptr,
                            nullptr))
    return std::nullopt;
  std::string out(len, '\0');
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(out.data()), &len, nullptr, nullptr))
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string aes128cbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain) {
  // The provider is opened and switched to CBC once, on first use, and then shared by later calls.
  // The mode has to be set before a key is generated from it, as the key takes it over from the
  // provider.
  static Algorithm aes(BCRYPT_AES_ALGORITHM);
  static const bool cbc = ok(BCryptSetProperty(aes.get(), BCRYPT_CHAINING_MODE,
                                               reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC)),
                                               sizeof(BCRYPT_CHAIN_MODE_CBC), 0));
  if (!cbc) fatal("BCryptSetProperty(CBC)");
  BCRYPT_KEY_HANDLE k = nullptr;
  // The length of the secret picks the AES variant, so it is the caller's 16-byte key that makes
  // this AES-128.
  if (!ok(BCryptGenerateSymmetricKey(aes.get(), &k, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                                     static_cast<ULONG>(key.size()), 0)))
    fatal("BCryptGenerateSymmetricKey");
  std::string ivCopy(iv);  // the call updates the IV in place
  // PKCS#7 adds 1 to 16 bytes, a whole block when the text already fills its last one: 20 bytes
  // become 32, 16 also become 32, and empty text becomes 16.
  std::string out(plain.size() + 16 - plain.size() % 16, '\0');
  ULONG written = 0;
  NTSTATUS s = BCryptEncrypt(k, reinterpret_cast<PUCHAR>(const_cast<char*>(plain.data())),
                             static_cast<ULONG>(plain.size()), nullptr, reinterpret_cast<PUCHAR>(ivCopy.data()),
                             static_cast<ULONG>(ivCopy.size()), reinterpret_cast<PUCHAR>(out.data()),
                             static_cast<ULONG>(out.size()), &written, BCRYPT_BLOCK_PADDING);
  BCryptDestroyKey(k);
  if (!ok(s)) fatal("BCryptEncrypt");
  out.resize(written);
  return out;
}

// Unlike the other primitives, this reports failure to the caller instead of aborting. After
// false, out may be partly filled and must not be used; n of 0 succeeds without a call.
bool fillRandom(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // Each request is capped so that the length fits a ULONG; the loop moves p on until n is used
    // up.
    ULONG part = n > 0x10000000 ? 0x10000000 : static_cast<ULONG>(n);
    // The null algorithm handle is allowed only together with this flag, which selects the
    // system's preferred generator.
    if (!ok(BCryptGenRandom(nullptr, p, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += part;
    n -= part;
  }
  return true;
}

}  // namespace tavo::crypto::backend
namespace tavo::crypto {

// Windows has no library configuration to put off.
void startWithoutSystemConfig() {}
// Defined, though empty, because crypto.hpp declares it for both platforms and callers need no
// platform test.
void loadSystemConfig() {}

}  // namespace tavo::crypto
#endif
