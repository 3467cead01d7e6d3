/*
 * Builds the gateway's OpenAPI document as a JSON tree and keeps its text in both languages.
 * openAPIDocumentText() has openAPIDocument() make each language; that walks the catalogue, turns
 * each interface into a POST operation and adds a GET operation for the document itself. One
 * failure table supplies both the error references inside the query operations and the shared
 * responses they point to. References are plain strings, so the names written here must match the
 * components made by schemas() and requestBodies(). Choosing the language is a separate step:
 * documentLanguage() looks at the query first and at the Accept-Language header after it.
 */
#include "gateway/openapi_document.hpp"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "gateway/catalog.hpp"
#include "gateway/query.hpp"
#include "gateway/openapi_parts.hpp"

namespace tavo::gateway {

namespace bj = boost::json;
using openapi::isDetail;
using openapi::requestBodies;
using openapi::schemaBase;
using openapi::schemaPath;
using openapi::schemaRef;
using openapi::schemas;
using openapi::Words;

namespace {

// The failures an integrator can meet, by status: the service's own refusals, the query checks,
// the device resolution and the employee's device login.
struct Failure {
  // Kept as text because it is a key under an operation's responses and, with an E before it, a
  // component name such as E404.
  const char* status;
  const char* chinese;
  const char* english;
  // These go into the description and become the enum of the response's code. Each must fit the
  // pattern of the Error schema, which takes capital letters and underscores only.
  std::vector<const char*> codes;
};

const std::vector<Failure>& failures() {
  // Built on the first call and shared afterwards, so the reference stays good between calls. A
  // code may stand under two statuses, as POS_MEMBER_LOOKUP_FAILED does under 502 and 504.
  // documentOperation() names E401, E429 and E503 itself, so those rows must stay.
  static const std::vector<Failure> list{
      {"400", "请求无效", "Invalid request", {"INVALID_BODY", "INVALID_QUERY", "DEVICE_CODE_REQUIRED"}},
      {"401", "缺少或错误的 Basic 认证", "Missing or wrong Basic credentials", {"BASIC_REQUIRED"}},
      {"403",
       "POS 员工身份与已登录员工不一致",
       "The POS employee identity does not match the signed-in employee",
       {"EMPLOYEE_CONTEXT_MISMATCH"}},
      {"404",
       "接口不在白名单中，或未发现该显示编号的 POS",
       "The interface is not on the whitelist, or no POS with this display code was found",
       {"NOT_FOUND", "DEVICE_NOT_FOUND"}},
      {"409",
       "设备编号冲突或已变化，或员工已变化",
       "Several online devices share the display code, it has changed, or the employee has changed",
       {"DEVICE_CODE_CONFLICT", "DEVICE_CODE_CHANGED", "CREDENTIALS_CHANGED"}},
      {"429", "密码尝试过于频繁，请一分钟后重试", "Too many password attempts; retry in a minute", {"RATE_LIMITED"}},
      {"500", "本地错误", "Local error", {"LOCAL_STORAGE_ERROR"}},
      {"502",
       "POS 应答无效或拒绝",
       "The POS answer was invalid or a refusal",
       {"POS_AUTH_REJECTED", "POS_HTTP_ERROR", "POS_INVALID_RESPONSE", "POS_RESPONSE_TOO_LARGE",
        "POS_MEMBER_LOOKUP_FAILED"}},
      {"503",
       "服务未绑定门店、设备离线、员工未登录或服务繁忙",
       "The service has no store binding, the device is offline, no employee is signed in, or the service is busy",
       {"STORE_NOT_BOUND", "DEVICE_OFFLINE", "EMPLOYEE_REQUIRED", "DEVICE_AUTH_BUSY", "SERVER_BUSY"}},
      {"504",
       "POS 查询连接失败或超时",
       "The POS query connection failed or timed out",
       {"POS_TIMEOUT", "POS_MEMBER_LOOKUP_FAILED"}},
  };
  return list;
}

// For 401 in English the description reads "Missing or wrong Basic credentials. Error codes:
// BASIC_REQUIRED".
bj::object errorResponse(const Failure& f, const Words& w) {
  bj::array codes;
  std::string text = w(f.chinese, f.english);
  text += w("。错误码：", ". Error codes: ");
  for (std::size_t i = 0; i < f.codes.size(); ++i) {
    if (i) text += w.comma();
    text += f.codes[i];
    codes.emplace_back(f.codes[i]);
  }
  // allOf keeps the rules of the general Error schema, and the enum beside it narrows code to the
  // ones this status can carry.
  bj::object schema{{"allOf", bj::array{schemaRef("#/components/schemas/Error")}},
                    {"properties", bj::object{{"code", bj::object{{"enum", std::move(codes)}}}}}};
  bj::object out{{"description", text},
                 {"content", bj::object{{"application/json", bj::object{{"schema", std::move(schema)}}}}}};
  // HTTP requires a challenge header with a 401, so this response alone documents one. The
  // string_view makes the test compare characters; two const char pointers would compare
  // addresses.
  if (std::string_view(f.status) == "401")
    out["headers"] = bj::object{
        {"WWW-Authenticate", bj::object{{"schema", bj::object{{"type", "string"}}},
                                        {"description", "Basic realm=\"tavo-openapi\", charset=\"UTF-8\""}}}};
  return out;
}

// OpenAPI descriptions are Markdown: the blank line before the title ends the previous paragraph,
// and the one after it lets the items form a list. An empty field list would still print its
// title, which is why operation() tests customerFields before calling.
std::string fieldList(std::string title, const std::vector<Field>& fields, const Words& w) {
  std::string out = "\n\n";
  out += title;
  out += w.english() ? ":\n" : "：\n";
  for (const auto& f : fields) {
    out += "\n- `" + f.name + "` (" + f.type + ")";
    out += w.colon();
    out += w.catalogue(f.description);
  }
  return out;
}

// The interface's id serves unchanged as operationId, while schemaBase() turns it into the schema
// name: retailorder-get refers to RetailOrderDetailAnswer.
bj::object operation(const Interface& i, const Words& w) {
  const bool detail = isDetail(i);
  std::string description = w.catalogue(i.description);
  description += w("\n\nPOS 路径：`", "\n\nPOS path: `") + i.posPath + "`";
  description += fieldList(detail ? w("请求可用字段", "Fields of the request") : w("常用过滤字段", "Common filter fields"),
                           i.filters, w);
  description += fieldList(w("主要返回字段", "Main returned fields"), i.returns, w);
  if (!i.customerFields.empty())
    description += fieldList(w("会员主顾客字段", "Member primary customer fields"), i.customerFields, w);
  if (!i.fetchParts.empty()) {
    description += w("\n\n可用 fetchParts：", "\n\nAvailable fetchParts: ");
    for (std::size_t k = 0; k < i.fetchParts.size(); ++k)
      description += (k ? std::string(w.comma()) + "`" : std::string("`")) + i.fetchParts[k] + "`";
  }

  // Both targets are keys returned by requestBodies(). Every interface except the detail one
  // shares PagedQuery.
  const char* body = detail ? "#/components/requestBodies/RetailOrderGet" : "#/components/requestBodies/PagedQuery";
  bj::object ok{{"schema", schemaRef(schemaPath(schemaBase(i.id) + "Answer"))}};
  if (!i.responseExample.empty()) {
    // With an error code, parse reports malformed text instead of throwing; such an example is
    // left out and the rest of the document is still made.
    boost::system::error_code ec;
    bj::value example = bj::parse(i.responseExample, ec);
    if (!ec) ok["example"] = std::move(example);
  }
  bj::object responses{
      {"200", bj::object{{"description", w("POS 的应答（success 为 false 时同样以 200 转发）",
                                           "The POS's answer (relayed with 200 also when success is false)")},
                         {"content", bj::object{{"application/json", std::move(ok)}}}}}};
  // openAPIDocument() names its components from the same table with the same E prefix, so each
  // reference has a target. Change the prefix in both places together.
  for (const auto& f : failures()) responses[f.status] = schemaRef(std::string("#/components/responses/E") + f.status);

  return bj::object{
      {"operationId", i.id},
      {"summary", w.catalogue(i.name)},
      {"description", description},
      {"tags", bj::array{"queries"}},
      {"parameters", bj::array{schemaRef("#/components/parameters/DeviceCode")}},
      {"requestBody", schemaRef(body)},
      {"responses", std::move(responses)},
  };
}

// No 400 is listed because documentLanguage() passes over a lang it does not know and falls back
// instead of refusing.
bj::object documentOperation(const Words& w) {
  bj::array parameters{
      bj::object{{"name", "lang"},
                 {"in", "query"},
                 {"required", false},
                 {"description", w("文档的语言；优先于 Accept-Language。两种语言的字段、错误码和结构完全相同。",
                                   "The document's language; takes precedence over Accept-Language. Both languages "
                                   "have the same fields, codes and schemas.")},
                 {"schema", bj::object{{"type", "string"}, {"enum", bj::array{"zh-CN", "en"}}}}},
      bj::object{{"name", "Accept-Language"},
                 {"in", "header"},
                 {"required", false},
                 {"description", w("未给 lang 时按此选择语言；没有可用语言时为中文。",
                                   "Chooses the language when lang is not given; Chinese when neither language is "
                                   "acceptable.")},
                 {"schema", bj::object{{"type", "string"}}}},
  };
  return bj::object{
      {"operationId", "openapi-document"},
      {"summary", w("本文档", "This document")},
      {"tags", bj::array{"document"}},
      {"parameters", std::move(parameters)},
      {"responses",
       bj::object{{"200", bj::object{{"description", w("OpenAPI 3.1 文档", "The OpenAPI 3.1 document")},
                                     {"content", bj::object{{"application/json", bj::object{}}}}}},
                  {"401", schemaRef("#/components/responses/E401")},
                  {"429", schemaRef("#/components/responses/E429")},
                  {"503", schemaRef("#/components/responses/E503")}}}};
}

// An Accept-Language list: each entry a tag and an optional weight; the heaviest of zh and en wins,
// the earlier one on a tie. Nothing acceptable: nullopt.
std::optional<DocumentLanguage> acceptedLanguage(std::string_view header) {
  // For "fr, en;q=0.8, zh;q=0.5", fr is passed over, en sets the best weight to 0.8 and zh does
  // not exceed it, so the result is English.
  std::optional<DocumentLanguage> best;
  double bestWeight = 0;
  std::size_t start = 0;
  // The bound includes size() so that an empty header is read as one empty item, a position substr
  // still accepts. After the last item start becomes size() + 1, which ends the loop.
  while (start <= header.size()) {
    std::size_t end = header.find(',', start);
    std::string_view item = header.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? header.size() + 1 : end + 1;
    std::string_view tag = item.substr(0, item.find(';'));
    double weight = 1;
    if (auto q = item.find(";q="); q != std::string_view::npos) {
      // strtod needs a terminated string, which a view into the header is not. If no number can be
      // read, stop stays at the beginning, and the weight of 0 keeps the entry from being chosen.
      std::string value(item.substr(q + 3));
      char* stop = nullptr;
      weight = std::strtod(value.c_str(), &stop);
      if (stop == value.c_str()) weight = 0;
    }
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    tag = trim(tag);
    // Only the part before the first hyphen counts, so zh-Hant-TW gives zh. A tag without a hyphen
    // is taken whole, and * matches neither language.
    const std::string primary = ascii::lowerCase(tag.substr(0, tag.find('-')));
    std::optional<DocumentLanguage> lang;
    if (primary == "zh") lang = DocumentLanguage::chinese;
    if (primary == "en") lang = DocumentLanguage::english;
    // The strict comparison does two jobs: an equal weight cannot displace an earlier entry, and
    // because bestWeight starts at 0, a language given q=0 is not taken.
    if (lang && weight > bestWeight) {
      best = lang;
      bestWeight = weight;
    }
  }
  return best;
}

// Unlike the header's tags, a lang value may also be divided by an underscore: en_US gives
// English. An empty or other value gives nullopt, so the caller can go on looking.
std::optional<DocumentLanguage> namedLanguage(std::string_view value) {
  const std::string primary = ascii::lowerCase(value.substr(0, value.find_first_of("-_")));
  if (primary == "zh") return DocumentLanguage::chinese;
  if (primary == "en") return DocumentLanguage::english;
  return std::nullopt;
}

}  // namespace

DocumentLanguage documentLanguage(std::string_view rawQuery, std::string_view acceptLanguage) {
  // A query that does not parse is treated like one without lang, and the header decides.
  if (auto params = boost::urls::parse_query(rawQuery)) {
    for (const auto& p : *params) {
      // A bare lang without an equals sign has no value and is skipped. An unknown value does not
      // end the search: lang=fr&lang=en gives English.
      if (p.key != "lang" || !p.has_value) continue;
      if (auto named = namedLanguage(p.value)) return *named;
    }
  }
  return acceptedLanguage(acceptLanguage).value_or(DocumentLanguage::chinese);
}

bj::object openAPIDocument(DocumentLanguage language) {
  const Words w(language);
  bj::object paths;
  // Keyed by path, so each catalogue entry needs a path of its own; a repeated one would replace
  // the earlier operation.
  for (const auto& i : catalog()) paths[i.path] = bj::object{{"post", operation(i, w)}};
  paths[kOpenAPIDocumentPath] = bj::object{{"get", documentOperation(w)}};

  bj::object responses;
  for (const auto& f : failures()) responses[std::string("E") + f.status] = errorResponse(f, w);

  // The top-level security covers every operation, since none made here states its own. Its
  // basicAuth must be the name used under securitySchemes.
  return bj::object{
      {"openapi", "3.1.0"},
      {"info", bj::object{{"title", "TAVO OpenAPI"},
                          {"version", TAVO_VERSION},
                          {"description",
                           w("门店本地查询网关：以 HTTP Basic 认证调用，用请求头 x-device-code 指定 POS 设备的显示编号，"
                             "查询被校验后转发给该设备，设备的 JSON 应答原样返回。",
                             "The store's local query gateway: call it with HTTP Basic credentials and name the POS "
                             "device by its display code in the header x-device-code; the query is checked and "
                             "forwarded to that device, and the device's JSON answer comes back as it is.")},
                          {"license", bj::object{{"name", "Proprietary"}, {"identifier", "LicenseRef-Proprietary"}}}}},
      {"servers", bj::array{bj::object{{"url", "/"}}}},
      {"security", bj::array{bj::object{{"basicAuth", bj::array{}}}}},
      {"tags", bj::array{bj::object{{"name", "queries"}, {"description", w("只读查询接口", "Read-only queries")}},
                         bj::object{{"name", "document"}, {"description", w("接口文档", "The API document")}}}},
      {"paths", std::move(paths)},
      {"components",
       bj::object{
           {"securitySchemes", bj::object{{"basicAuth", bj::object{{"type", "http"}, {"scheme", "basic"}}}}},
           {"parameters",
            bj::object{{"DeviceCode",
                        bj::object{{"name", "x-device-code"},
                                   {"in", "header"},
                                   {"required", true},
                                   {"description", w("POS 设备的显示编号（与管理页面设备列表一致，保留前导零）",
                                                     "The POS device's display code (as in the console's device "
                                                     "list, leading zeros kept)")},
                                   {"schema", bj::object{{"type", "string"}, {"minLength", 1}}}}}}},
           {"schemas", schemas(w)},
           {"requestBodies", requestBodies(w)},
           {"responses", std::move(responses)},
       }},
  };
}

const std::string& openAPIDocumentText(DocumentLanguage language) {
  // The first call makes both texts, whichever language it asks for, and C++ lets one thread
  // initialise each while others wait. Later calls only pick one and return a reference, without
  // building or copying.
  static const std::string chinese = json::indented(openAPIDocument(DocumentLanguage::chinese)) + "\n";
  static const std::string english = json::indented(openAPIDocument(DocumentLanguage::english)) + "\n";
  return language == DocumentLanguage::english ? english : chinese;
}

}  // namespace tavo::gateway
