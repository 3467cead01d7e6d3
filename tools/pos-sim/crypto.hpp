#pragma once
// The simulator's own digests, password envelope, Base64 and gzip, written directly against
// OpenSSL and zlib so that it checks the service's signing code rather than reusing it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::possim::crypto {

std::string hexOf(std::string_view bytes);  // lower case
std::string md5hex(std::string_view text);
std::string sha256hex(std::string_view text);

// sha256hex(md5hex(path) + first 16 of md5hex(nonce) + md5hex(timestamp))
std::string expectedSign(std::string_view escapedPath, std::string_view nonce, std::string_view timestamp);

std::optional<std::string> base64Decode(std::string_view text);  // standard alphabet, padded, strict
std::string base64UrlNoPad(std::string_view bytes);

// Opens a password envelope: AES-128-CBC, key and IV the first 16 hex characters of md5hex of
// their sources (as ASCII bytes), PKCS#7, standard Base64. nullopt when it does not open.
std::optional<std::string> openEnvelope(std::string_view envelope, std::string_view keySource,
                                        std::string_view ivSource);
// openEnvelope's platform part: AES-128-CBC with PKCS#7 over whole blocks; key and iv 16 bytes each.
std::optional<std::string> aes128CbcDecrypt(std::string cipher, std::string key, std::string iv);

std::string randomHex(std::size_t bytes);
bool constantTimeEqual(std::string_view a, std::string_view b);

std::string gzip(std::string_view data);
// nullopt when the data is not one gzip stream or inflates to more than `limit` bytes.
std::optional<std::string> gunzip(std::string_view data, std::size_t limit);

}  // namespace tavo::possim::crypto
