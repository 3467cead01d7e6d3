// The streaming scan of relayed device answers must read what the document reader reads.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "peer/pos_client.hpp"
#include "gateway/answer_scan.hpp"

using namespace tavo;

// Runs both readers on the same bytes and aborts on a difference in object, success or code. Input
// that is not JSON counts too: both must then report the same signal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const EnvelopeSignal scanned = gateway::scanAnswer(body);
  const EnvelopeSignal read = readEnvelopeSignal(body);
  // success and code are optional, so a missing value also differs from any present one.
  if (scanned.object != read.object || scanned.success != read.success || scanned.code != read.code) {
    // A missing value is printed as -1.
    std::fprintf(stderr, "scan: object %d success %d code %lld; reader: object %d success %d code %lld\n",
                 scanned.object, scanned.success ? int(*scanned.success) : -1,
                 scanned.code ? static_cast<long long>(*scanned.code) : -1LL, read.object,
                 read.success ? int(*read.success) : -1, read.code ? static_cast<long long>(*read.code) : -1LL);
    std::abort();
  }
  return 0;
}
