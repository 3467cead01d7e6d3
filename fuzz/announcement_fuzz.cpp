// Multicast announcements of POS devices. The first byte chooses the layer: odd, the rest is the
// announcement's JSON, compressed here so that the fuzzer reaches the JSON and device readers;
// even, the rest is the datagram as received (gzip included).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/gzip.hpp"
#include "devices/discovery.hpp"

using namespace tavo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string datagram = (data[0] & 1) ? gzip::compress(rest) : std::string(rest);
  static const std::optional<Binding> binding = Binding{"t1", Store{"s1", "S1", "Store"}, "", "r1"};
  auto device = decodeAnnouncement(datagram, "192.168.1.20", binding);
  if (device && (device->port < 1 || device->port > 65535 || device->tenant != "t1" || device->storeId != "s1"))
    std::abort();
  (void)decodeAnnouncement(datagram, "192.168.1.20", std::nullopt);
  (void)gzip::decompress(rest, 1024);
  return 0;
}
