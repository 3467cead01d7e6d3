#pragma once
// Request signing and the password envelope shared with the POS devices and the cloud gateway.
// The concatenation order, the hex slicing, lower-case hex and the millisecond unit are part of
// the wire format; changing any of them breaks every peer.
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "http/client.hpp"

namespace tavo {

// MD5 of the bytes as 32 lower-case hex digits.
std::string md5hex(std::string_view text);

// HTTP's canonical spelling of a header name: the first letter and each letter after a hyphen
// upper case, the rest lower case ("deviceid" -> "Deviceid", "content-type" -> "Content-Type").
// A name with characters that are not allowed in a header name is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

// The 80-character text that is signed: md5hex(escapedPath) + the first 16 characters of
// md5hex(nonce) + md5hex(timestamp).
std::string signingText(std::string_view escapedPath, std::string_view nonce, std::string_view timestamp);
// SHA-256 of signingText as 64 lower-case hex digits.
std::string requestSign(std::string_view escapedPath, std::string_view nonce, std::string_view timestamp);

// Builds (does not send) a request with the headers Content-Type "application/json", Nonce
// ("v1_" + a fresh random id), Timestamp (Unix milliseconds from clock) and Sign over the URL's
// path as the request line carries it. Characters that a URL may not hold raw (a space, say) are
// percent-encoded in the path, query and fragment first, and the request carries that URL.
// Fails (plain Error) only for a method that is not an HTTP token or a URL that cannot be parsed
// as an absolute URI.
Result<http::OutgoingRequest> signedRequest(std::string_view method, std::string_view url, std::string body,
                                            const Clock& clock = systemClock());

// Seals a password: AES-128-CBC with PKCS#7 padding, key = the first 16 hex characters of
// md5hex(keySource) as ASCII bytes, IV likewise from vectorSource; standard padded Base64.
std::string passwordEnvelope(std::string_view plaintext, std::string_view keySource, std::string_view vectorSource);

}  // namespace tavo
