// The lenient readers of the answers of POS devices and of the cloud gateway.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "peer/pos_client.hpp"

using namespace tavo;

// Puts one input through the signal reader and both extents of the envelope reader. Nothing is
// compared, so only a crash or a sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto signal = readEnvelopeSignal(body);
  (void)tokenRefused(200, signal);
  (void)readEnvelope(body, EnvelopeExtent::firstValue);
  const auto envelope = readEnvelope(body);
  (void)tokenRefused(200, envelope);
  // The member readers take an object, so absent data and other kinds stop here.
  if (envelope && envelope->data && envelope->data->is_object()) {
    const auto& o = envelope->data->get_object();
    std::string text;
    bool flag = false;
    // Two widths, so that integer reading is tried for both target types.
    std::int64_t wide = 0;
    int narrow = 0;
    (void)peer::readText(o, "name", text);
    (void)peer::readBool(o, "enabled", flag);
    (void)peer::readInt(o, "id", wide);
    (void)peer::readInt(o, "port", narrow);
  }
  return 0;
}
