// The retail order detail answer of a device, read for its member and written back enriched.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/ticket_types.hpp"
#include "http/decode.hpp"

using namespace tavo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  auto member = gateway::readOrderMember(answer);
  if (!member || member->dataNull) return 0;
  (void)gateway::memberLinkQuery(member->id);
  (void)gateway::ticketType(member->code, {std::nullopt, std::string(member->code)});
  const std::string enriched = gateway::enrichedAnswer(*member, R"({"id":"c1"})", 4);
  // What goes back to the caller must still be one JSON object (read with the body decoder's
  // grammar, which takes the caller's lone surrogate escapes as they are).
  std::optional<http::RawObject> back;
  if (!http::decodeBody(enriched, back) || !back) {
    std::fprintf(stderr, "enriched answer is not a JSON object: %s\n", enriched.c_str());
    std::abort();
  }
  return 0;
}
