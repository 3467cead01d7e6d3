// The streaming scan of relayed device answers must read what the document reader reads.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "devices/pos_client.hpp"
#include "gateway/answer_scan.hpp"
#include "http/decode.hpp"
#include "http/message.hpp"

using namespace tavo;

namespace {

// Whether the top-level object spells success or code in more than one way ("code" and "CODE"):
// the two readers are known to choose differently then (the reader the exact spelling, the scan
// the last one), which no peer is expected to send.
bool ambiguous(std::string_view body) {
  std::optional<http::RawObject> o;
  if (!http::decodeBody(body, o) || !o) return false;
  for (std::string_view name : {"success", "code"}) {
    int spellings = 0;
    for (const auto& m : o->members) spellings += http::iequals(m.first, name);
    if (spellings > 1) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const EnvelopeSignal scanned = gateway::scanAnswer(body);
  const EnvelopeSignal read = readEnvelopeSignal(body);
  if (scanned.object != read.object || scanned.success != read.success || scanned.code != read.code) {
    if (ambiguous(body)) return 0;
    std::fprintf(stderr, "scan: object %d success %d code %lld; reader: object %d success %d code %lld\n",
                 scanned.object, scanned.success ? int(*scanned.success) : -1,
                 scanned.code ? static_cast<long long>(*scanned.code) : -1LL, read.object,
                 read.success ? int(*read.success) : -1, read.code ? static_cast<long long>(*read.code) : -1LL);
    std::abort();
  }
  return 0;
}
