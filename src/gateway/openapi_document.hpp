#pragma once
// The OpenAPI 3.1 document integrators download from GET /openapi/openapi.json: made from the
// interface catalogue and the query validation rules, so that it cannot drift from what is served.
#include <boost/json/object.hpp>
#include <string>
#include <string_view>

namespace tavo::gateway {

// Where the document is served (behind the same Basic gate as the queries).
inline constexpr std::string_view kOpenAPIDocumentPath = "/openapi/openapi.json";

boost::json::object openAPIDocument();
// The document's text, indented, with a final line feed; made once.
const std::string& openAPIDocumentText();

}  // namespace tavo::gateway
