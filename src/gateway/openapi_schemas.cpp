// The OpenAPI document's component schemas and request bodies, made from the catalogue's fields
// and the query validation rules.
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

namespace tavo::gateway::openapi {

// The target is copied into the JSON string, so callers may pass a temporary, as they do with
// schemaPath(). Nothing checks that the target exists.
bj::object schemaRef(std::string_view target) { return bj::object{{"$ref", target}}; }

// Gives the size limits the same signed JSON number kind that plain int literals get. The value
// must fit in 63 bits.
std::int64_t i64(std::size_t n) { return static_cast<std::int64_t>(n); }

// For use with schemaRef(): CompanyPage gives #/components/schemas/CompanyPage. The name is not
// escaped, so it must hold no slash or tilde, which have a meaning of their own in a JSON pointer.
std::string schemaPath(std::string_view name) { return "#/components/schemas/" + std::string(name); }

// The operators a filter property ends with, as the POS documents them.
const std::vector<std::string_view>& filterOperators() {
  // This list fills the enum of x-operators only. The Filter descriptions in schemas() spell the
  // operators out in both languages, and requestBodies() writes := into its examples, so a change
  // here must be carried there by hand.
  static const std::vector<std::string_view> ops{":=", ":>=", ":<"};
  return ops;
}

// The values of ticketTypeId that the detail enrichment gives.
constexpr int kTicketTypes[] = {1, 2, 3, 4, 5};

// A property text as the validator takes it: a string with something besides white space, of at
// most kMaxItemBytes bytes (the schema can only count characters, hence the description).
bj::object propertySchema(std::string description) {
  // minLength alone would let three spaces through; the pattern asks for at least one character
  // that is not white space. As for the limit, 100 Chinese characters take 300 bytes in UTF-8 but
  // count as 100 here, so a text can pass the schema and still be too long in bytes.
  return bj::object{{"type", "string"},
                    {"minLength", 1},
                    {"maxLength", i64(kMaxItemBytes)},
                    {"pattern", "\\S"},
                    {"description", std::move(description)}};
}

// ---- answers: the records each interface gives, from the catalogue's fields ----

std::vector<std::string> splitList(std::string_view text) {
  // Splits only at a slash with a space on each side, so "taxNo / taxNoType" gives two items and
  // "a/b" stays one. The result has at least one item, an empty string for empty text, and the
  // callers' back() and front() rely on that.
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(" / ", start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 3;
  }
}

// datetime is the catalogue's own word and not a JSON Schema type; fieldSchema() adds the format
// that tells it from a plain string. Other words pass unchanged, so the catalogue must use JSON
// Schema's type names for them.
bj::value jsonType(std::string_view type) {
  if (type == "datetime") return "string";
  return bj::string(type);
}

// The schema of one field of a given catalogue type ("string", "datetime", "array / object",
// "string / null"); with nullable, null is allowed besides.
bj::object fieldSchema(const std::vector<std::string>& types, bool nullable, std::string description) {
  // Types must not be empty. An "object" that is nullable gives type ["object", "null"] with
  // additionalProperties; a lone "datetime" gives type "string" with format date-time.
  bj::object s;
  std::vector<std::string> all = types;
  // A row that already names null is left alone, so null does not come twice.
  if (nullable && std::find(all.begin(), all.end(), "null") == all.end()) all.emplace_back("null");
  // A single type is written as a plain string; several become an array, the other form JSON
  // Schema allows.
  if (all.size() == 1) {
    s["type"] = jsonType(all.front());
  } else {
    bj::array list;
    for (const auto& t : all) {
      bj::value v = jsonType(t);
      // Compared after translation, because datetime and string both become "string" and JSON
      // Schema wants the entries of a type array to be unique.
      if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(std::move(v));
    }
    s["type"] = std::move(list);
  }
  // Looks at the catalogue's words, since the translated list no longer shows which string was a
  // datetime. The format constrains strings only, so a null beside it still passes.
  if (std::find(types.begin(), types.end(), "datetime") != types.end()) s["format"] = "date-time";
  // Objects and arrays whose members the catalogue does not list still carry them.
  if (std::find(all.begin(), all.end(), "object") != all.end()) s["additionalProperties"] = true;
  s["description"] = std::move(description);
  return s;
}

// Puts a field at a dotted path ("memberCustomer.phone.zone") into a record schema's properties.
void placeField(bj::object& record, std::string_view path, bj::object schema) {
  // Each turn goes one level down. For memberCustomer.phone.zone the first two turns enter or
  // create memberCustomer and phone under properties, and the third stores the schema as zone.
  bj::object* at = &record;
  for (;;) {
    std::size_t dot = path.find('.');
    // The index operator inserts a null for a missing key, which is why the next line tests for an
    // object rather than for presence.
    bj::value& props = (*at)["properties"];
    if (!props.is_object()) props = bj::object{};
    if (dot == std::string_view::npos) {
      // Rows may come in either order: if memberCustomer.phone was placed first, a later row for
      // memberCustomer brings its own type and description and takes over the members collected so
      // far. They must be copied before the slot is overwritten.
      bj::value& slot = props.as_object()[path];
      // A parent already placed keeps the members placed under it.
      if (slot.is_object() && slot.as_object().contains("properties"))
        schema["properties"] = slot.as_object()["properties"];
      slot = std::move(schema);
      return;
    }
    // A parent that has its own row already keeps that schema and only gains members. One without
    // a row gets an open object schema until a row for it arrives, if one does.
    bj::value& parent = props.as_object()[path.substr(0, dot)];
    if (!parent.is_object()) parent = bj::object{{"type", "object"}, {"additionalProperties", true}};
    at = &parent.as_object();
    path = path.substr(dot + 1);
  }
}

// Adds one catalogue row. Several names share the row's type ("state / bizState": string), or take
// one type each when the row gives as many ("taxNo / taxNoType": string, object); a type list that
// ends in null makes each name nullable. Extension parts may come as null when the POS has none.
void addFields(bj::object& record, const Field& f, const std::vector<std::string>& parts, const Words& w) {
  // Three cases: "state / bizState" with "string" gives both names string; "taxNo / taxNoType"
  // with "string / object" gives one type to each; one name with "array / object" gets both types.
  const auto names = splitList(f.name);
  auto types = splitList(f.type);
  // A type of null alone does not count as nullable; there must be another type before it.
  const bool nullable = types.size() > 1 && types.back() == "null";
  // Nullable rows are excluded because two names with "string / null" also have equal counts.
  // Pairing them would make the second name always null instead of letting both be a string or
  // null.
  const bool paired = !nullable && names.size() > 1 && names.size() == types.size();
  for (std::size_t k = 0; k < names.size(); ++k) {
    // The whole name is compared, dots included, so a part called lines makes lines nullable but
    // not a member beneath it.
    const bool part = std::find(parts.begin(), parts.end(), names[k]) != parts.end();
    std::vector<std::string> own = paired ? std::vector<std::string>{types[k]} : types;
    bj::object schema = fieldSchema(own, part, w.catalogue(f.description));
    // The field is matched by its full name, so a ticketTypeId under a dotted path would not get
    // the enum. The enum is added to the catalogue's type and does not replace it.
    if (names[k] == "ticketTypeId") {
      bj::array values;
      for (int v : kTicketTypes) values.emplace_back(v);
      schema["enum"] = std::move(values);
    }
    placeField(record, names[k], std::move(schema));
  }
}

// The record stays open to further members, so an answer with fields the catalogue does not list
// still fits. Customer fields go into the same properties tree as the returned fields, where
// placeField() merges dotted names under their common parent.
bj::object recordSchema(const Interface& i, const Words& w) {
  bj::object record{{"type", "object"}, {"additionalProperties", true}};
  for (const auto& f : i.returns) addFields(record, f, i.fetchParts, w);
  for (const auto& f : i.customerFields) addFields(record, f, i.fetchParts, w);
  record["description"] = w("记录的主要字段（POS 还可能返回其他字段；未列出的字段以 POS 为准）。",
                            "The main fields of a record (the POS may send further members; it defines them).");
  return record;
}

// Schema names by interface id.
std::string schemaBase(std::string_view id) {
  // The table supplies word breaks the ids lack: the general rule below would turn keyaccount into
  // Keyaccount and retailorder-get into RetailorderGet. Names must differ between interfaces, or
  // one interface's schemas would overwrite another's.
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"company", "Company"},           {"keyaccount", "KeyAccount"},     {"retailorder", "RetailOrder"},
      {"retailorder-get", "RetailOrderDetail"}, {"retailreturn", "RetailReturn"},
      {"retailtransaction", "RetailTransaction"}};
  for (const auto& [key, name] : names)
    if (key == id) return std::string(name);
  // For an id outside the table, each run of letters and digits starts with a capital and the
  // characters between are dropped: stock-count gives StockCount.
  std::string out;
  bool upper = true;
  for (char c : id) {
    // The cast matters because isalnum is undefined for a negative char, which a byte above 127
    // can be.
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      upper = true;
      continue;
    }
    out.push_back(upper ? ascii::upper(c) : c);
    upper = false;
  }
  return out;
}

// The one test that separates the two kinds of interface. It decides the request body, whether the
// answer has pages, and whether a paged example is made, so any other id is handled as paged.
bool isDetail(const Interface& i) { return i.id == "retailorder-get"; }

bj::object integer(std::string description) {
  return bj::object{{"type", "integer"}, {"description", std::move(description)}};
}

// Only records is required, so a page without its counters still fits. base must come from
// schemaBase(), as the items refer to the Record schema that schemas() stores under the same base.
bj::object pageSchema(const std::string& base, const Words& w) {
  return bj::object{
      {"type", "object"},
      {"description", w("一页查询结果。", "One page of results.")},
      {"required", bj::array{"records"}},
      {"properties",
       bj::object{
           {"page", integer(w("当前页码，从 0 开始", "The page index, from 0"))},
           {"pageSize", integer(w("每页条数", "Records per page"))},
           {"recordCount", integer(w("记录总数；probePages 为 0 至 100 时只数到向后探测的页为止",
                                     "The number of records; with probePages 0 to 100, counted only as far as the "
                                     "pages probed ahead"))},
           {"pageCount", integer(w("总页数", "The number of pages"))},
           {"more", bj::object{{"type", "boolean"}, {"description", w("是否还有更多数据", "Whether more records follow")}}},
           {"records", bj::object{{"type", "array"},
                                  {"description", w("本页记录", "The records of this page")},
                                  {"items", schemaRef(schemaPath(base + "Record"))}}},
       }},
  };
}

// The POS's envelope around one interface's data.
bj::object answerSchema(const std::string& dataSchema, std::string dataDescription, const Words& w) {
  // data is not required because a failed query may leave it out. oneOf demands exactly one match,
  // which holds since the schemas passed in are of type object and so cannot match null as well.
  return bj::object{
      {"type", "object"},
      {"description",
       w("POS 设备的业务应答，原样转发（零售单详情会补充 memberCustomer 与 ticketTypeId）。以 success 与 code "
         "判断业务成败。",
         "The POS device's business answer, relayed as it came (a retail order detail gains memberCustomer and "
         "ticketTypeId). success and code tell business success from failure.")},
      {"required", bj::array{"success", "code"}},
      {"properties",
       bj::object{{"success", bj::object{{"type", "boolean"}}},
                  {"code", bj::object{{"type", "integer"}, {"description", w("POS 的业务码，0 为成功", "The POS's business code; 0 for success")}}},
                  {"message", bj::object{{"type", "string"}}},
                  {"data", bj::object{{"description", std::move(dataDescription)},
                                      {"oneOf", bj::array{schemaRef(schemaPath(dataSchema)),
                                                          bj::object{{"type", "null"}}}}}}}},
  };
}

bj::object schemas(const Words& w) {
  bj::object s;
  // value has no type and so takes any JSON value. Members not named here are allowed too, unlike
  // in the query body around it.
  s["Filter"] = bj::object{
      {"type", "object"},
      {"description",
       w("一个过滤条件：property 为字段名加运算符（:= 等于，:>= 大于等于，:< 小于，例如 billId:=），value "
         "为比较值；多个条件按 AND 组合。其他成员原样转发给 POS。",
         "One condition: property is a field name followed by an operator (:= equal, :>= greater than or equal, :< "
         "less than, as in billId:=), value the value compared with; conditions combine with AND. Other members are "
         "forwarded to the POS unchanged.")},
      {"required", bj::array{"property"}},
      {"properties",
       bj::object{{"property", propertySchema(w("字段名加运算符（见 x-operators），去除首尾空白后不能为空，最多 200 字节（UTF-8）",
                                                "A field name followed by an operator (see x-operators); not blank "
                                                "once trimmed, at most 200 bytes (UTF-8)"))},
                  {"value", bj::object{{"description", w("比较值，原样转发", "The value compared with, forwarded as given")}}},
                  {"direction", bj::object{{"type", "string"}}}}},
      {"examples", bj::array{bj::object{{"property", "billId:="}, {"value", "TO001"}}}},
  };
  // No value of a request or an answer is an operator alone, so the operators are a schema beside
  // the property rather than a component of their own (which no operation would use).
  bj::array ops;
  for (auto op : filterOperators()) ops.emplace_back(op);
  // Filter must already be stored, since as_object() needs an object at each step. The reference
  // reaches into the tree, so the additions below land in the finished schema.
  bj::object& property = s["Filter"].as_object()["properties"].as_object()["property"].as_object();
  property["examples"] = bj::array{"billId:=", "ocrTime:>="};
  property["x-operators"] = bj::object{
      {"type", "string"},
      {"description", w("property 末尾的运算符：:= 等于，:>= 大于等于，:< 小于。",
                        "The operator the property ends with: := equal, :>= greater than or equal, :< less than.")},
      {"enum", std::move(ops)},
  };
  // Here direction is required and limited to two words, while in a Filter it is an optional free
  // string.
  s["Sorter"] = bj::object{
      {"type", "object"},
      {"description", w("一个排序键；列表顺序即优先级。", "One sort key; the list order is the priority.")},
      {"required", bj::array{"property", "direction"}},
      {"properties", bj::object{{"property", propertySchema(w("字段名（不带运算符），最多 200 字节（UTF-8）",
                                                              "The field name (no operator), at most 200 bytes (UTF-8)"))},
                                {"direction", bj::object{{"type", "string"}, {"enum", bj::array{"asc", "desc"}}}}}},
  };
  // Both request bodies refer to this one schema, so a changed limit applies to paged and detail
  // queries alike.
  s["FetchParts"] = bj::object{
      {"type", "array"},
      {"description", w("POS 为每条记录附加的扩展部分名称；每项 1 至 200 字节（UTF-8）。",
                        "Names of the extension parts the POS attaches to each record; each 1 to 200 bytes (UTF-8).")},
      {"maxItems", i64(kMaxListItems)},
      {"items", bj::object{{"type", "string"}, {"minLength", 1}, {"maxLength", i64(kMaxItemBytes)}}},
  };
  // A paged interface gives three linked schemas: CompanyAnswer holds a CompanyPage in data, whose
  // records are CompanyRecord. The detail interface gives two, its answer holding the record
  // directly. operation() refers to the Answer names, so the suffix must agree with it.
  for (const auto& i : catalog()) {
    const std::string base = schemaBase(i.id);
    if (isDetail(i)) {
      s[base] = recordSchema(i, w);
      s[base + "Answer"] = answerSchema(base, w("零售单；未找到时为 null", "The retail order; null when not found"), w);
    } else {
      s[base + "Record"] = recordSchema(i, w);
      s[base + "Page"] = pageSchema(base, w);
      s[base + "Answer"] = answerSchema(base + "Page",
                                        w("查询结果；业务失败时可能为 null 或不存在",
                                          "The results; may be null or absent when success is false"),
                                        w);
    }
  }
  // An error's code is a string, while a device answer's code is an integer, so a client can tell
  // the two apart. The message is Chinese in both versions of the document.
  s["Error"] = bj::object{
      {"type", "object"},
      {"description", w("本服务自身的错误应答。", "An error answer of this service itself.")},
      {"required", bj::array{"code", "message", "success"}},
      {"properties", bj::object{{"code", bj::object{{"type", "string"}, {"pattern", "^[A-Z][A-Z_]*$"}}},
                                {"message", bj::object{{"type", "string"},
                                                       {"description", w("中文说明", "An explanation in Chinese; the code names the error")}}},
                                {"success", bj::object{{"const", false}}}}},
  };
  return s;
}

// The request bodies. They are request bodies rather than schemas so that generated clients keep
// the members that have defaults optional (openapi-typescript makes a schema's defaulted members
// required, but not a request body's).
bj::object requestBodies(const Words& w) {
  // Nothing is required, so an empty object is a valid query. The numeric limits come from
  // constants, but the figures in the descriptions are written out and must be kept in step by
  // hand.
  bj::object paged{
      {"type", "object"},
      {"description", w("分页查询体。缺少的分页字段按默认值补齐后转发；不支持其他字段。",
                        "A paged query. Missing paging members are added with their defaults before forwarding; no "
                        "other members are accepted.")},
      {"additionalProperties", false},
      {"properties",
       bj::object{
           {"page", bj::object{{"type", "integer"},
                               {"minimum", 0},
                               {"default", 0},
                               {"description", w("页码，从 0 开始", "Page index, from 0")}}},
           {"pageSize", bj::object{{"type", "integer"},
                                   {"minimum", kPageSizeMin},
                                   {"maximum", kPageSizeMax},
                                   {"default", kPageSizeDefault},
                                   {"description", w("每页记录数", "Records per page")}}},
           {"probePages", bj::object{{"type", "integer"},
                                     {"minimum", kProbePagesMin},
                                     {"maximum", kProbePagesMax},
                                     {"default", kProbePagesDefault},
                                     {"description", w("总数计算方式：-1 精确计数；0 至 100 为向后探测的页数",
                                                       "How the total is counted: -1 counts exactly; 0 to 100 is the "
                                                       "number of pages probed ahead")}}},
           {"filters", bj::object{{"type", "array"},
                                  {"maxItems", i64(kMaxListItems)},
                                  {"items", schemaRef("#/components/schemas/Filter")}}},
           {"sorters", bj::object{{"type", "array"},
                                  {"maxItems", i64(kMaxListItems)},
                                  {"items", schemaRef("#/components/schemas/Sorter")}}},
           {"fetchParts", schemaRef("#/components/schemas/FetchParts")},
       }},
  };
  // id is the one required member. It has the same blank check as a filter's property but a byte
  // limit of its own.
  bj::object detail{
      {"type", "object"},
      {"description", w("零售单详情请求体：只接受 id 与 fetchParts，原样转发，不补分页字段。",
                        "The retail order detail request: only id and fetchParts, forwarded as given, without paging "
                        "members.")},
      {"additionalProperties", false},
      {"required", bj::array{"id"}},
      {"properties", bj::object{{"id", bj::object{{"type", "string"},
                                                  {"minLength", 1},
                                                  {"maxLength", i64(kMaxIdBytes)},
                                                  {"pattern", "\\S"},
                                                  {"description", w("零售单内部 ID，最多 256 字节（UTF-8）",
                                                                    "The retail order's internal ID, at most 256 bytes "
                                                                    "(UTF-8)")}}},
                                {"fetchParts", schemaRef("#/components/schemas/FetchParts")}}},
  };

  // One example per paged interface: its first filter field with the equality operator.
  bj::object examples;
  for (const auto& i : catalog()) {
    if (isDetail(i)) continue;
    // A paged interface must have at least one filter, since front() needs an element. Cutting at
    // the first space takes the first name of a shared row: "state / bizState" gives state, and
    // the example then uses state:=.
    std::string property = i.filters.front().name.substr(0, i.filters.front().name.find(' '));
    examples[i.id] = bj::object{
        {"summary", w.catalogue(i.name)},
        {"value", bj::object{{"page", 0},
                             {"pageSize", 20},
                             {"filters", bj::array{bj::object{{"property", property + ":="}, {"value", "…"}}}}}}};
  }
  // The description is copied out before the schema is moved, so it appears both on the body and
  // in its schema. at() throws if the schema has none, so every schema passed here must carry one.
  auto body = [&](bj::object schema, bj::object media) {
    std::string description(schema.at("description").as_string());
    media["schema"] = std::move(schema);
    return bj::object{{"description", std::move(description)},
                      {"required", true},
                      {"content", bj::object{{"application/json", std::move(media)}}}};
  };
  // These keys are the targets operation() writes out in full. A media type may have example or
  // examples but not both, so each body passes just one of them.
  return bj::object{
      {"PagedQuery", body(std::move(paged), bj::object{{"examples", std::move(examples)}})},
      {"RetailOrderGet",
       body(std::move(detail),
            bj::object{{"example", bj::object{{"id", "order-0001"}, {"fetchParts", bj::array{"lines"}}}}})},
  };
}

}  // namespace tavo::gateway::openapi
