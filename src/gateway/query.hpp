#pragma once
// The rules of the query gateway that need no network: which public paths are served, the checks
// of a query body (with its paging defaults), the body forwarded to the device and the device
// path. The query gateway (QueryGateway::relay) applies them in order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/decode.hpp"

namespace tavo::gateway {

// A served public path: the interface id and whether it is the retail order detail.
struct QueryRoute {
  std::string id;       // a key of the routing table ("retailorder" for the detail too)
  bool detail = false;  // /openapi/v1/retailorder/get
};

// The route of a POST to one of the six public paths; nullopt for anything else (another
// method, an unknown id, a third segment, a trailing slash, ...).
std::optional<QueryRoute> matchQueryPath(std::string_view method, std::string_view path);

// The refusal of a path or method that is not served.
Error notWhitelistedError();

// Bounds of a query body; the API document states the same ones.
inline constexpr std::int64_t kPageSizeMin = 1, kPageSizeMax = 1000, kPageSizeDefault = 100;
inline constexpr std::int64_t kProbePagesMin = -1, kProbePagesMax = 100, kProbePagesDefault = -1;
inline constexpr std::size_t kMaxListItems = 100;  // filters, sorters, fetchParts
inline constexpr std::size_t kMaxItemBytes = 200;  // a fetchParts item, a filter's or sorter's property
inline constexpr std::size_t kMaxIdBytes = 256;    // the retail order detail's id

// Checks a paged query's body and adds the missing paging keys (page 0, pageSize 100,
// probePages -1). The first failure is a 400 INVALID_QUERY.
Result<void> validateQuery(http::RawObject& body);
// Checks a retail order detail body ({id, fetchParts}); adds nothing.
Result<void> validateRetailOrderGet(const http::RawObject& body);

// For the key-account interface: whether a filter asks for "asDefault:=" (which makes the POS
// reach out to the central platform), and the refusal for it.
bool asksAsDefault(const http::RawObject& body);
Error asDefaultError();

// The JSON text without white space outside strings (the text must be well-formed JSON).
std::string compactJSON(std::string_view text);
// The forwarded body: one compact object, keys in ascending byte order, each value the caller's
// own text without insignificant white space.
std::string forwardedBody(const http::RawObject& body);

// text percent-encoded so that it stays one URL path segment ("/" becomes %2F).
std::string escapePathSegment(std::string_view text);
// The path of the query on the device: the routing table's template with the tenant as one
// segment; for the detail the final "query" becomes "get".
std::string devicePath(const QueryRoute& route, std::string_view tenant);

}  // namespace tavo::gateway
