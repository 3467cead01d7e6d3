#pragma once
// The OpenAPI 3.1 document integrators download from GET /openapi/openapi.json: made from the
// interface catalogue and the query validation rules, so that it cannot drift from what is served.
// It comes in Chinese (the default) and English, with the same fields, codes and schemas.
#include <boost/json/object.hpp>
#include <string>
#include <string_view>

namespace tavo::gateway {

// Where the document is served (behind the same Basic gate as the queries).
inline constexpr std::string_view kOpenAPIDocumentPath = "/openapi/openapi.json";

enum class DocumentLanguage { chinese, english };

// The language a request asks for: its query's `lang` ("zh-CN", "en", any tag of the two), else
// the heaviest of the two in Accept-Language, else Chinese.
DocumentLanguage documentLanguage(std::string_view rawQuery, std::string_view acceptLanguage);

boost::json::object openAPIDocument(DocumentLanguage language = DocumentLanguage::chinese);
// The document's text, indented, with a final line feed; made once per language.
const std::string& openAPIDocumentText(DocumentLanguage language = DocumentLanguage::chinese);

}  // namespace tavo::gateway
