/*
 * Generates the OpenAPI 3.1 description of the gateway from the catalogue, the request limits and
 * a table of failures. openAPIDocument turns each catalogue entry into a POST operation, adds a
 * GET for the document itself, and puts the shared schemas and error responses under components.
 * The parts are tied together by $ref strings, which are plain text: a schema name, or E plus a
 * status, must be spelled the same where it is defined and where it is used. openAPIDocumentText
 * keeps the finished text, so callers share one copy.
 */
#include "gateway/openapi_document.hpp"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "gateway/catalog.hpp"
#include "gateway/query.hpp"

namespace tavo::gateway {

namespace bj = boost::json;

namespace {

bj::object schemaRef(std::string_view target) { return bj::object{{"$ref", target}}; }

// Gives size limits the signed integer kind that Boost.JSON also uses for plain int values.
std::int64_t i64(std::size_t n) { return static_cast<std::int64_t>(n); }

// A property text as the validator takes it: a string with something besides white space, of at
// most kMaxItemBytes bytes (the schema can only count characters, hence the description).
bj::object propertySchema(std::string_view description) {
  // The pattern is a search, not a full match, so " id:= " passes and a text of spaces alone
  // fails. With the 200 bytes named in the descriptions, 100 Chinese characters of three bytes
  // each fit the character limit yet take 300 bytes, which only the description can rule out.
  return bj::object{{"type", "string"},
                    {"minLength", 1},
                    {"maxLength", i64(kMaxItemBytes)},
                    {"pattern", "\\S"},
                    {"description", description}};
}

// Each key is the last part of a "#/components/schemas/" reference, so renaming one means changing
// its schemaRef calls. Numbers inside the Chinese descriptions are written by hand and do not
// follow the constants beside them.
bj::object schemas() {
  bj::object s;
  // Only property is required, and value has no type, so it may be any JSON value. Without
  // additionalProperties the object stays open, in line with the text that other members are
  // passed on.
  s["Filter"] = bj::object{
      {"type", "object"},
      {"description",
       "一个过滤条件：property 为字段名加运算符（:= 等于，:>= 大于等于，:< 小于，例如 billId:=），value "
       "为比较值；多个条件按 AND 组合。其他成员原样转发给 POS。"},
      {"required", bj::array{"property"}},
      {"properties",
       bj::object{{"property", propertySchema("字段名加运算符，去除首尾空白后不能为空，最多 200 字节（UTF-8）")},
                  {"value", bj::object{{"description", "比较值，原样转发"}}},
                  {"direction", bj::object{{"type", "string"}}}}},
  };
  s["Sorter"] = bj::object{
      {"type", "object"},
      {"description", "一个排序键；列表顺序即优先级。"},
      {"required", bj::array{"property", "direction"}},
      {"properties", bj::object{{"property", propertySchema("字段名（不带运算符），最多 200 字节（UTF-8）")},
                                {"direction", bj::object{{"type", "string"}, {"enum", bj::array{"asc", "desc"}}}}}},
  };
  s["FetchParts"] = bj::object{
      {"type", "array"},
      {"description", "POS 为每条记录附加的扩展部分名称；每项 1 至 200 字节（UTF-8）。"},
      {"maxItems", i64(kMaxListItems)},
      {"items", bj::object{{"type", "string"}, {"minLength", 1}, {"maxLength", i64(kMaxItemBytes)}}},
  };
  // Closed with additionalProperties false, so a misspelt field does not validate. No field is
  // required: an empty object is valid, and the defaults tell the caller what a missing paging
  // field becomes.
  s["PagedQuery"] = bj::object{
      {"type", "object"},
      {"description", "分页查询体。缺少的分页字段按默认值补齐后转发；不支持其他字段。"},
      {"additionalProperties", false},
      {"properties",
       bj::object{
           {"page",
            bj::object{{"type", "integer"}, {"minimum", 0}, {"default", 0}, {"description", "页码，从 0 开始"}}},
           {"pageSize", bj::object{{"type", "integer"},
                                   {"minimum", kPageSizeMin},
                                   {"maximum", kPageSizeMax},
                                   {"default", kPageSizeDefault},
                                   {"description", "每页记录数"}}},
           {"probePages", bj::object{{"type", "integer"},
                                     {"minimum", kProbePagesMin},
                                     {"maximum", kProbePagesMax},
                                     {"default", kProbePagesDefault},
                                     {"description", "总数计算方式：-1 精确计数；0 至 100 为向后探测的页数"}}},
           {"filters", bj::object{{"type", "array"},
                                  {"maxItems", i64(kMaxListItems)},
                                  {"items", schemaRef("#/components/schemas/Filter")}}},
           {"sorters", bj::object{{"type", "array"},
                                  {"maxItems", i64(kMaxListItems)},
                                  {"items", schemaRef("#/components/schemas/Sorter")}}},
           {"fetchParts", schemaRef("#/components/schemas/FetchParts")},
       }},
  };
  // Also closed, so the paging fields that PagedQuery accepts are invalid here.
  s["RetailOrderGet"] = bj::object{
      {"type", "object"},
      {"description", "零售单详情请求体：只接受 id 与 fetchParts，原样转发，不补分页字段。"},
      {"additionalProperties", false},
      {"required", bj::array{"id"}},
      {"properties", bj::object{{"id", bj::object{{"type", "string"},
                                                  {"minLength", 1},
                                                  {"maxLength", i64(kMaxIdBytes)},
                                                  {"pattern", "\\S"},
                                                  {"description", "零售单内部 ID，最多 256 字节（UTF-8）"}}},
                                {"fetchParts", schemaRef("#/components/schemas/FetchParts")}}},
  };
  // Here code is an integer and success may be either value, whereas in Error code is a string and
  // success is false. A client can therefore tell a device's answer from the gateway's own error
  // by the type of code.
  s["DeviceAnswer"] = bj::object{
      {"type", "object"},
      {"description",
       "POS 设备的业务应答，原样转发（零售单详情会补充 memberCustomer 与 ticketTypeId）。以 success 与 "
       "code 判断业务成败。"},
      {"required", bj::array{"success", "code"}},
      {"properties", bj::object{{"success", bj::object{{"type", "boolean"}}},
                                {"code", bj::object{{"type", "integer"}}},
                                {"message", bj::object{{"type", "string"}}},
                                {"data", bj::object{{"description", "查询结果，格式沿用 POS"}}}}},
  };
  // The pattern allows capitals and underscores only, so a new code in failures() that contains a
  // digit would not fit its own schema.
  s["Error"] = bj::object{
      {"type", "object"},
      {"description", "本服务自身的错误应答。"},
      {"required", bj::array{"code", "message", "success"}},
      {"properties", bj::object{{"code", bj::object{{"type", "string"}, {"pattern", "^[A-Z][A-Z_]*$"}}},
                                {"message", bj::object{{"type", "string"}, {"description", "中文说明"}}},
                                {"success", bj::object{{"const", false}}}}},
  };
  return s;
}

// The failures an integrator can meet, by status: the service's own refusals, the query checks,
// the device resolution and the employee's device login.
struct Failure {
  const char* status;
  const char* description;
  std::vector<const char*> codes;
};

// One row for each HTTP status, because the status becomes the key of the shared response; a
// second row for the same status would replace the first. A code may appear in two rows, as
// POS_MEMBER_LOOKUP_FAILED does under 502 and 504.
const std::vector<Failure>& failures() {
  static const std::vector<Failure> list{
      {"400", "请求无效", {"INVALID_BODY", "INVALID_QUERY", "DEVICE_CODE_REQUIRED"}},
      {"401", "缺少或错误的 Basic 认证", {"BASIC_REQUIRED"}},
      {"403", "POS 员工身份与已登录员工不一致", {"EMPLOYEE_CONTEXT_MISMATCH"}},
      {"404", "接口不在白名单中，或未发现该显示编号的 POS", {"NOT_FOUND", "DEVICE_NOT_FOUND"}},
      {"409",
       "设备编号冲突或已变化，或员工已变化",
       {"DEVICE_CODE_CONFLICT", "DEVICE_CODE_CHANGED", "CREDENTIALS_CHANGED"}},
      {"429", "密码尝试过于频繁，请一分钟后重试", {"RATE_LIMITED"}},
      {"500", "本地错误", {"LOCAL_STORAGE_ERROR"}},
      {"502",
       "POS 应答无效或拒绝",
       {"POS_AUTH_REJECTED", "POS_HTTP_ERROR", "POS_INVALID_RESPONSE", "POS_RESPONSE_TOO_LARGE",
        "POS_MEMBER_LOOKUP_FAILED"}},
      {"503",
       "服务未绑定门店、设备离线、员工未登录或服务繁忙",
       {"STORE_NOT_BOUND", "DEVICE_OFFLINE", "EMPLOYEE_REQUIRED", "DEVICE_AUTH_BUSY", "SERVER_BUSY"}},
      {"504", "POS 查询连接失败或超时", {"POS_TIMEOUT", "POS_MEMBER_LOOKUP_FAILED"}},
  };
  return list;
}

// Writes the codes twice from one loop: into the description for readers and into an enum for
// tools. For 404 both hold NOT_FOUND and DEVICE_NOT_FOUND, in the order of the row.
bj::object errorResponse(const Failure& f) {
  bj::array codes;
  std::string text = f.description;
  text += "。错误码：";
  for (std::size_t i = 0; i < f.codes.size(); ++i) {
    if (i) text += "、";
    text += f.codes[i];
    codes.emplace_back(f.codes[i]);
  }
  // allOf brings in the Error shape, and the properties beside it narrow code to this status's
  // list; both must hold at once.
  bj::object schema{{"allOf", bj::array{schemaRef("#/components/schemas/Error")}},
                    {"properties", bj::object{{"code", bj::object{{"enum", std::move(codes)}}}}}};
  bj::object out{{"description", text},
                 {"content", bj::object{{"application/json", bj::object{{"schema", std::move(schema)}}}}}};
  // string_view makes this a comparison of characters; a bare const char* would be compared by
  // address.
  if (std::string_view(f.status) == "401")
    out["headers"] = bj::object{
        {"WWW-Authenticate", bj::object{{"schema", bj::object{{"type", "string"}}},
                                        {"description", "Basic realm=\"tavo-openapi\", charset=\"UTF-8\""}}}};
  return out;
}

// Starts with a blank line so that it can be appended to earlier text, and leaves another between
// title and list. Each field becomes one Markdown bullet with its name in backquotes, its type in
// brackets and then its description.
std::string fieldList(std::string_view title, const std::vector<Field>& fields) {
  std::string out = "\n\n";
  out += title;
  out += "：\n";
  for (const auto& f : fields) {
    out += "\n- `" + f.name + "` (" + f.type + ")：" + f.description;
  }
  return out;
}

// Builds the POST operation of one interface. Customer fields and fetchParts enter the description
// only when the entry has some, while the filter and return lists are written in either case.
bj::object operation(const Interface& i) {
  // The exact catalogue id selects the detail form; if it were changed there alone, the interface
  // would be documented as a paged query.
  const bool detail = i.id == "retailorder-get";
  std::string description = i.description;
  description += "\n\nPOS 路径：`" + i.posPath + "`";
  description += fieldList(detail ? "请求可用字段" : "常用过滤字段", i.filters);
  description += fieldList("主要返回字段", i.returns);
  if (!i.customerFields.empty()) description += fieldList("会员主顾客字段", i.customerFields);
  if (!i.fetchParts.empty()) {
    description += "\n\n可用 fetchParts：";
    for (std::size_t k = 0; k < i.fetchParts.size(); ++k) description += (k ? "、`" : "`") + i.fetchParts[k] + "`";
  }

  bj::object body;
  if (detail) {
    body = bj::object{{"schema", schemaRef("#/components/schemas/RetailOrderGet")},
                      {"example", bj::object{{"id", "order-0001"}, {"fetchParts", bj::array{"lines"}}}}};
  } else {
    // The filter list must not be empty, since front() is taken below. For company the first name
    // is code, which has no space, so it is kept whole and the example filters on "code:="; a name
    // like "id / billId" would give "id:=".
    bj::object example{{"page", 0}, {"pageSize", 20}};
    // The first filter's property (the part before any " / ") with the equality operator.
    std::string property = i.filters.front().name.substr(0, i.filters.front().name.find(' '));
    example["filters"] = bj::array{bj::object{{"property", property + ":="}, {"value", "…"}}};
    body = bj::object{{"schema", schemaRef("#/components/schemas/PagedQuery")}, {"example", std::move(example)}};
  }

  bj::object ok{{"schema", schemaRef("#/components/schemas/DeviceAnswer")}};
  // The error-code form of parse reports malformed text through ec instead of throwing; the answer
  // would then be described by its schema without an example.
  if (!i.responseExample.empty()) {
    boost::system::error_code ec;
    bj::value example = bj::parse(i.responseExample, ec);
    if (!ec) ok["example"] = std::move(example);
  }
  bj::object responses{{"200", bj::object{{"description", "POS 的应答（success 为 false 时同样以 200 转发）"},
                                          {"content", bj::object{{"application/json", std::move(ok)}}}}}};
  // Each interface refers to the same ten failures by the names openAPIDocument defines, so 404
  // points to E404.
  for (const auto& f : failures()) responses[f.status] = schemaRef(std::string("#/components/responses/E") + f.status);

  return bj::object{
      {"operationId", i.id},
      {"summary", i.name},
      {"description", description},
      {"tags", bj::array{"queries"}},
      {"parameters", bj::array{schemaRef("#/components/parameters/DeviceCode")}},
      {"requestBody", bj::object{{"required", true}, {"content", bj::object{{"application/json", std::move(body)}}}}},
      {"responses", std::move(responses)},
  };
}

}  // namespace

bj::object openAPIDocument() {
  bj::object paths;
  // Assigning by path means that two entries with the same path would leave only the later one.
  for (const auto& i : catalog()) paths[i.path] = bj::object{{"post", operation(i)}};
  // Described without the DeviceCode parameter and with three of the ten failures, unlike the
  // query operations.
  paths[kOpenAPIDocumentPath] = bj::object{
      {"get", bj::object{{"operationId", "openapi-document"},
                         {"summary", "本文档"},
                         {"tags", bj::array{"document"}},
                         {"responses",
                          bj::object{{"200", bj::object{{"description", "OpenAPI 3.1 文档"},
                                                        {"content", bj::object{{"application/json", bj::object{}}}}}},
                                     {"401", schemaRef("#/components/responses/E401")},
                                     {"429", schemaRef("#/components/responses/E429")},
                                     {"503", schemaRef("#/components/responses/E503")}}}}}};

  bj::object responses;
  for (const auto& f : failures()) responses[std::string("E") + f.status] = errorResponse(f);

  // Top-level security applies to every operation that does not override it, and none here does,
  // so fetching the document is described as needing Basic authentication too. The name basicAuth
  // must match the key under securitySchemes; its empty array lists no scopes.
  return bj::object{
      {"openapi", "3.1.0"},
      {"info", bj::object{{"title", "TAVO OpenAPI"},
                          {"version", TAVO_VERSION},
                          {"description",
                           "门店本地查询网关：以 HTTP Basic 认证调用，用请求头 x-device-code 指定 POS 设备的显示编号，"
                           "查询被校验后转发给该设备，设备的 JSON 应答原样返回。"}}},
      {"servers", bj::array{bj::object{{"url", "/"}}}},
      {"security", bj::array{bj::object{{"basicAuth", bj::array{}}}}},
      {"tags", bj::array{bj::object{{"name", "queries"}, {"description", "只读查询接口"}},
                         bj::object{{"name", "document"}, {"description", "接口文档"}}}},
      {"paths", std::move(paths)},
      {"components",
       bj::object{
           {"securitySchemes", bj::object{{"basicAuth", bj::object{{"type", "http"}, {"scheme", "basic"}}}}},
           {"parameters",
            bj::object{
                {"DeviceCode", bj::object{{"name", "x-device-code"},
                                          {"in", "header"},
                                          {"required", true},
                                          {"description", "POS 设备的显示编号（与管理页面设备列表一致，保留前导零）"},
                                          {"schema", bj::object{{"type", "string"}, {"minLength", 1}}}}}}},
           {"schemas", schemas()},
           {"responses", std::move(responses)},
       }},
  };
}

// Built on the first call and kept for the life of the program, so the reference stays valid. C++
// makes that first call thread-safe: other callers wait until the text is ready.
const std::string& openAPIDocumentText() {
  static const std::string text = json::indented(openAPIDocument()) + "\n";
  return text;
}

}  // namespace tavo::gateway
