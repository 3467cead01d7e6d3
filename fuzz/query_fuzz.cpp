// A query body as the gateway sees it: the raw-value map, its checks, the forwarded body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/query.hpp"
#include "http/decode.hpp"

using namespace tavo;

namespace {

// The forwarded body must be one JSON object with the caller's members, each value the caller's
// text without white space. It is read back with the body decoder's own grammar: a lone surrogate
// escape such as "\ud800" is JSON and is relayed as sent, though stricter parsers refuse it.
void checkForwarded(const http::RawObject& body) {
  const std::string forwarded = gateway::forwardedBody(body);
  std::optional<http::RawObject> back;
  bool same = http::decodeBody(forwarded, back).has_value() && back && back->members.size() == body.members.size();
  for (std::size_t i = 0; same && i < body.members.size(); ++i) {
    const std::string* value = back->find(body.members[i].first);
    same = value && *value == gateway::compactJSON(body.members[i].second);
  }
  if (!same) {
    std::fprintf(stderr, "forwarded body is not the caller's object: %s\n", forwarded.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<http::RawObject> body;
  if (!http::decodeBody(text, body) || !body) {
    // Paths and tenants come from outside too.
    (void)gateway::matchQueryPath("POST", text);
    const std::string segment = gateway::escapePathSegment(text);
    if (segment.find('/') != std::string::npos) std::abort();
    return 0;
  }
  (void)gateway::asksAsDefault(*body);
  (void)gateway::validateRetailOrderGet(*body);
  checkForwarded(*body);
  http::RawObject paged = *body;
  if (gateway::validateQuery(paged)) checkForwarded(paged);
  return 0;
}
