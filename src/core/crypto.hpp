#pragma once
// Thin wrappers over OpenSSL for the digests and encodings the service uses.
#include <optional>
#include <string>
#include <string_view>

namespace tavo::crypto {

std::string hex(std::string_view bytes);                 // lower case, two digits a byte
std::string md5(std::string_view data);                  // 16 raw bytes
std::string sha256(std::string_view data);               // 32 raw bytes
std::string base64(std::string_view bytes);              // standard alphabet, padded
std::optional<std::string> unbase64(std::string_view text);  // standard alphabet, padded; nullopt if malformed
std::string base64url(std::string_view bytes);           // URL-safe alphabet, padded
std::optional<std::string> unbase64url(std::string_view text);

}  // namespace tavo::crypto
