#pragma once
// The digests, encodings and cipher the service uses, over the platform's library (OpenSSL on
// Linux, CNG on Windows).
#include <optional>
#include <string>
#include <string_view>

namespace tavo::crypto {

std::string hex(std::string_view bytes);                     // lower case, two digits a byte
void appendHex(std::string& out, std::string_view bytes);    // hex(bytes) added to out
std::string md5(std::string_view data);                      // 16 raw bytes
std::string sha256(std::string_view data);                   // 32 raw bytes
// The same digests into the caller's bytes: a device call signs with four of them.
void md5(std::string_view data, unsigned char (&out)[16]);
void sha256(std::string_view data, unsigned char (&out)[32]);
std::string base64(std::string_view bytes);                  // standard alphabet, padded
std::optional<std::string> unbase64(std::string_view text);  // standard alphabet, padded; nullopt if malformed
std::string base64url(std::string_view bytes);               // URL-safe alphabet, padded
std::optional<std::string> unbase64url(std::string_view text);
// AES-128-CBC with PKCS#7 padding (raw bytes); key and iv are 16 bytes each.
std::string aes128cbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain);

// Starts the library without reading the system's OpenSSL configuration, which only matters for
// TLS and costs about half a megabyte of resident memory in every process. Call it before any
// other use of the library; loadSystemConfig() then reads the configuration when TLS is first set
// up.
void startWithoutSystemConfig();
// Reads the system's OpenSSL configuration (its TLS policy) once, if startWithoutSystemConfig()
// kept it from being read at start; otherwise does nothing.
void loadSystemConfig();

}  // namespace tavo::crypto
