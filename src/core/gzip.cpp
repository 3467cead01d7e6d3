/*
 * Compresses and expands whole gzip buffers in memory, each in a single zlib stream object.
 * Compression signals failure with an empty string, since even empty input yields a header and
 * trailer. Expansion writes into one buffer sized from the caller's limit and accepts the result
 * only if the input is used up exactly at the end of a member.
 */
#include "core/gzip.hpp"

#include <zlib.h>

namespace tavo::gzip {

std::string compress(std::string_view text) {
  z_stream zs{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // Sized for the worst case, so one Z_FINISH call can complete the stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? zs.total_out : 0);
  deflateEnd(&zs);
  return out;
}

std::expected<std::string, Failure> decompress(std::string_view stream, std::size_t limit) {
  auto isHeader = [](std::string_view s) {
    return s.size() >= 10 && static_cast<unsigned char>(s[0]) == 0x1f && static_cast<unsigned char>(s[1]) == 0x8b &&
           s[2] == 8;
  };
  if (!isHeader(stream)) return std::unexpected(Failure::header);
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::unexpected(Failure::data);
  // One byte of room beyond the limit tells a stream of exactly the limit from a longer one.
  std::string out(limit + 1, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  zs.avail_in = static_cast<uInt>(stream.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  bool ok = false;
  // inflateReset keeps the input and output positions, so the next member's bytes land right after
  // the previous one's. A 65th member, or trailing bytes that are no gzip header, leave ok false.
  for (int members = 0; members < 64; ++members) {
    int rc = inflate(&zs, Z_FINISH);
    if (rc != Z_STREAM_END) break;  // corrupt, truncated, or out of room
    if (zs.avail_in == 0) {
      ok = true;
      break;
    }
    std::string_view rest(reinterpret_cast<const char*>(zs.next_in), zs.avail_in);
    if (!isHeader(rest) || inflateReset(&zs) != Z_OK) break;
  }
  const std::size_t produced = out.size() - zs.avail_out;
  inflateEnd(&zs);
  // With a limit of 100 the buffer holds 101 bytes: a stream of 100 passes, one that fills the
  // extra byte fails.
  if (!ok || produced > limit) return std::unexpected(Failure::data);
  out.resize(produced);
  return out;
}

}  // namespace tavo::gzip
