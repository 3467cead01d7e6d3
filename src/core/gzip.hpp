#pragma once
// gzip streams (RFC 1952) for the multicast datagrams.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tavo::gzip {

// The gzip stream of text at zlib's default level.
std::string compress(std::string_view text);

enum class Failure {
  header,  // not a gzip stream at all
  data,    // corrupt or truncated data, or more than the limit would come out
};
// Decompresses a gzip stream (members written one after another are joined), producing at most
// limit bytes: a stream that would give more fails with Failure::data before inflating further.
std::expected<std::string, Failure> decompress(std::string_view stream, std::size_t limit);

}  // namespace tavo::gzip
