#pragma once
// The primitives each platform supplies to core/crypto.cpp and core/random.cpp: OpenSSL on Linux
// (crypto_openssl.cpp), the Windows CNG and CryptoAPI on Windows (crypto_windows.cpp).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::crypto::backend {

std::string md5(std::string_view data);
std::string sha256(std::string_view data);
void md5(std::string_view data, unsigned char (&out)[16]);
void sha256(std::string_view data, unsigned char (&out)[32]);
// Standard alphabet, padded.
std::string encode64(std::string_view bytes);
// text is already checked to be standard, padded Base64 (by crypto.cpp).
std::optional<std::string> decode64(std::string_view text);
// AES-128-CBC with PKCS#7 padding; key and iv are 16 bytes each.
std::string aes128cbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain);
// Fills out with bytes from the system's random source; false when that source failed.
bool fillRandom(void* out, std::size_t n);

}  // namespace tavo::crypto::backend
