// A query body as the gateway sees it: the raw-value map, its checks, the forwarded body.
#include <boost/json/parse.hpp>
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

// The forwarded body must be one valid JSON object whatever the caller sent (invalid UTF-8 inside
// strings is relayed as sent, and nesting as deep as the body decoder takes).
void checkForwarded(const http::RawObject& body) {
  const std::string forwarded = gateway::forwardedBody(body);
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = 100000;
  boost::system::error_code ec;
  const auto v = boost::json::parse(forwarded, ec, {}, options);
  if (ec || !v.is_object()) {
    std::fprintf(stderr, "forwarded body is not a JSON object: %s\n", forwarded.c_str());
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
