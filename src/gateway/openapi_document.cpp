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

#include "core/json.hpp"
#include "gateway/catalog.hpp"
#include "gateway/query.hpp"

namespace tavo::gateway {

namespace bj = boost::json;

namespace {

// The English of every catalogue text (the console's dictionary gives the same).
const std::unordered_map<std::string_view, std::string_view>& catalogueEnglish() {
  static const std::unordered_map<std::string_view, std::string_view> table{
      {"零售单内部 ID",
       "Internal retail order ID"},
      {"零售单号",
       "Retail order number"},
      {"仓库 ID",
       "Warehouse ID"},
      {"调整类型，取值沿用 POS",
       "Adjustment type; values follow POS"},
      {"业务发生时间，可使用范围过滤",
       "Business event time; supports range filters"},
      {"内部 ID 与零售单号",
       "Internal ID and retail order number"},
      {"单据状态与业务状态",
       "Document status and business status"},
      {"业务发生时间",
       "Business event time"},
      {"商品明细，需 fetchParts=lines",
       "Item lines; requires fetchParts=lines"},
      {"付款明细，需 fetchParts=payments",
       "Payment details; requires fetchParts=payments"},
      {"经营公司查询",
       "Operating company query"},
      {"分页查询指定 POS 本地保存的经营公司资料。",
       "Query operating companies stored locally on the selected POS, with pagination."},
      {"公司编码",
       "Company code"},
      {"公司名称",
       "Company name"},
      {"税号",
       "Tax number"},
      {"联系人",
       "Contact person"},
      {"联系电话",
       "Contact phone"},
      {"邮箱",
       "Email"},
      {"状态：enabled / disabled",
       "Status: enabled / disabled"},
      {"公司 ID、编码、名称",
       "Company ID, code, and name"},
      {"税号及类型",
       "Tax number and type"},
      {"国家、省份、城市",
       "Country, province, and city"},
      {"地址及邮编",
       "Address and postal code"},
      {"联系信息",
       "Contact information"},
      {"启用状态",
       "Enabled status"},
      {"客户公司查询",
       "Customer company query"},
      {"分页查询指定 POS 本地保存的有效客户公司资料；不支持会触发中台同步的 asDefault:= 过滤。",
       "Query effective customer companies stored locally on the selected POS. The asDefault:= filter is unsupported because it can trigger central synchronization."},
      {"邮编",
       "Postal code"},
      {"授信额度、已用额度与欠款金额",
       "Credit limit, used credit, and outstanding debt"},
      {"扩展数据，按 fetchParts 获取",
       "Additional data requested through fetchParts"},
      {"零售单查询",
       "Retail order query"},
      {"分页查询指定 POS 的本地零售单，可按需获取商品明细与付款信息。",
       "Query local retail orders on the selected POS, optionally including item lines and payments."},
      {"会员主顾客的本地 MatCustomer 资料；无会员、无主顾客关联或本地资料不存在时为 null。",
       "Local MatCustomer data for the member primary customer; null if there is no member, no primary association, or no local customer record."},
      {"零售单详情",
       "Retail order details"},
      {"按内部 ID 获取零售单，返回会员最新开票信息对应的 ticketTypeId。",
       "Gets a retail order by internal ID, including ticketTypeId from the member latest invoice information."},
      {"主顾客内部 ID",
       "Primary customer internal ID"},
      {"主顾客编码",
       "Primary customer code"},
      {"主顾客名称",
       "Primary customer name"},
      {"主顾客档案邮箱，与开票信息邮箱独立",
       "Customer profile email; independent of the invoice email"},
      {"电话对象，包含 zone 区号与 number 号码",
       "Phone object containing zone and number"},
      {"电话国际区号，保留加号",
       "International calling code; preserve the plus sign"},
      {"电话号码，保留前导零",
       "Phone number; preserve leading zeros"},
      {"国家 ID 与名称",
       "Country ID and name"},
      {"省份 ID 与名称",
       "Province ID and name"},
      {"城市 ID 与名称",
       "City ID and name"},
      {"邮政编码",
       "Postal code"},
      {"详细地址",
       "Detailed address"},
      {"维护的地址文本",
       "Maintained address text"},
      {"主顾客档案证件号码",
       "Identity document number in the customer profile"},
      {"性别编码，取值沿用 POS",
       "Gender code; values follow POS"},
      {"年龄段编码，取值沿用 POS",
       "Age group code; values follow POS"},
      {"生日，格式沿用 POS",
       "Birthday; format follows POS"},
      {"所属门店，包含 id、code、name",
       "Store reference containing id, code and name"},
      {"创建及最后修改信息，包含 time 和操作人信息",
       "Creation and last modification metadata, including time and operator information"},
      {"零售退货单查询",
       "Retail return query"},
      {"分页查询指定 POS 的本地零售退货单。",
       "Query retail returns stored locally on the selected POS, with pagination."},
      {"退货单内部 ID",
       "Internal return ID"},
      {"退货单号",
       "Return number"},
      {"内部 ID 与退货单号",
       "Internal ID and return number"},
      {"零售交易流水查询",
       "Retail transaction query"},
      {"分页查询指定 POS 的本地零售交易流水，包含销售、退货等交易记录。",
       "Query local retail transactions on the selected POS, including sales and returns."},
      {"业务单号",
       "Business document number"},
      {"POS 设备内部 ID",
       "Internal POS device ID"},
      {"交易类型，取值沿用 POS",
       "Transaction type; values follow POS"},
      {"付款时间",
       "Payment time"},
      {"业务状态",
       "Business status"},
      {"流水 ID、单号与来源单号",
       "Transaction ID, document number, and source document number"},
      {"设备与收银员",
       "Device and cashier"},
      {"金额、成交金额与税额",
       "Amount, deal amount, and VAT"},
      {"已退数量与金额",
       "Returned quantity and amount"},
      {"1=RUC（税务登记号），2=CÉDULA（身份证），3=PASAPORTE（护照），4=CONSUMIDOR FINAL（最终消费者），5=NO "
       "APLICA（不适用）。取会员主顾客下修改时间最新的开票信息：cif=1，nif=2，dni=3；否则会员编码 444 为 4，其余为 "
       "5。",
       "1=RUC (tax registration number), 2=CÉDULA (identity card), 3=PASAPORTE (passport), 4=CONSUMIDOR FINAL "
       "(final consumer), 5=NO APLICA (not applicable). Uses the most recently modified invoice information of the "
       "member primary customer: cif=1, nif=2, dni=3; otherwise member code 444 gives 4, all others give 5."},
  };
  return table;
}

// The document's own texts in the chosen language.
class Words {
 public:
  explicit Words(DocumentLanguage language) : english_(language == DocumentLanguage::english) {}
  bool english() const { return english_; }
  std::string operator()(std::string_view chinese, std::string_view english) const {
    return std::string(english_ ? english : chinese);
  }
  // A catalogue text: as the catalogue has it, or its English.
  std::string catalogue(std::string_view chinese) const {
    if (!english_) return std::string(chinese);
    const auto& table = catalogueEnglish();
    auto it = table.find(chinese);
    return std::string(it == table.end() ? chinese : it->second);
  }
  std::string_view colon() const { return english_ ? ": " : "："; }
  std::string_view comma() const { return english_ ? ", " : "、"; }

 private:
  bool english_;
};

bj::object schemaRef(std::string_view target) { return bj::object{{"$ref", target}}; }

std::int64_t i64(std::size_t n) { return static_cast<std::int64_t>(n); }

std::string schemaPath(std::string_view name) { return "#/components/schemas/" + std::string(name); }

// The operators a filter property ends with, as the POS documents them.
const std::vector<std::string_view>& filterOperators() {
  static const std::vector<std::string_view> ops{":=", ":>=", ":<"};
  return ops;
}

// The values of ticketTypeId that the detail enrichment gives.
constexpr int kTicketTypes[] = {1, 2, 3, 4, 5};

// A property text as the validator takes it: a string with something besides white space, of at
// most kMaxItemBytes bytes (the schema can only count characters, hence the description).
bj::object propertySchema(std::string description) {
  return bj::object{{"type", "string"},
                    {"minLength", 1},
                    {"maxLength", i64(kMaxItemBytes)},
                    {"pattern", "\\S"},
                    {"description", std::move(description)}};
}

// ---- answers: the records each interface gives, from the catalogue's fields ----

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(" / ", start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 3;
  }
}

bj::value jsonType(std::string_view type) {
  if (type == "datetime") return "string";
  return bj::string(type);
}

// The schema of one field of a given catalogue type ("string", "datetime", "array / object",
// "string / null"); with nullable, null is allowed besides.
bj::object fieldSchema(const std::vector<std::string>& types, bool nullable, std::string description) {
  bj::object s;
  std::vector<std::string> all = types;
  if (nullable && std::find(all.begin(), all.end(), "null") == all.end()) all.emplace_back("null");
  if (all.size() == 1) {
    s["type"] = jsonType(all.front());
  } else {
    bj::array list;
    for (const auto& t : all) {
      bj::value v = jsonType(t);
      if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(std::move(v));
    }
    s["type"] = std::move(list);
  }
  if (std::find(types.begin(), types.end(), "datetime") != types.end()) s["format"] = "date-time";
  // Objects and arrays whose members the catalogue does not list still carry them.
  if (std::find(all.begin(), all.end(), "object") != all.end()) s["additionalProperties"] = true;
  s["description"] = std::move(description);
  return s;
}

// Puts a field at a dotted path ("memberCustomer.phone.zone") into a record schema's properties.
void placeField(bj::object& record, std::string_view path, bj::object schema) {
  bj::object* at = &record;
  for (;;) {
    std::size_t dot = path.find('.');
    bj::value& props = (*at)["properties"];
    if (!props.is_object()) props = bj::object{};
    if (dot == std::string_view::npos) {
      bj::value& slot = props.as_object()[path];
      // A parent already placed keeps the members placed under it.
      if (slot.is_object() && slot.as_object().contains("properties"))
        schema["properties"] = slot.as_object()["properties"];
      slot = std::move(schema);
      return;
    }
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
  const auto names = splitList(f.name);
  auto types = splitList(f.type);
  const bool nullable = types.size() > 1 && types.back() == "null";
  const bool paired = !nullable && names.size() > 1 && names.size() == types.size();
  for (std::size_t k = 0; k < names.size(); ++k) {
    const bool part = std::find(parts.begin(), parts.end(), names[k]) != parts.end();
    std::vector<std::string> own = paired ? std::vector<std::string>{types[k]} : types;
    bj::object schema = fieldSchema(own, part, w.catalogue(f.description));
    if (names[k] == "ticketTypeId") {
      bj::array values;
      for (int v : kTicketTypes) values.emplace_back(v);
      schema["enum"] = std::move(values);
    }
    placeField(record, names[k], std::move(schema));
  }
}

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
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"company", "Company"},           {"keyaccount", "KeyAccount"},     {"retailorder", "RetailOrder"},
      {"retailorder-get", "RetailOrderDetail"}, {"retailreturn", "RetailReturn"},
      {"retailtransaction", "RetailTransaction"}};
  for (const auto& [key, name] : names)
    if (key == id) return std::string(name);
  std::string out;
  bool upper = true;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

bool isDetail(const Interface& i) { return i.id == "retailorder-get"; }

bj::object integer(std::string description) {
  return bj::object{{"type", "integer"}, {"description", std::move(description)}};
}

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
  bj::object& property = s["Filter"].as_object()["properties"].as_object()["property"].as_object();
  property["examples"] = bj::array{"billId:=", "ocrTime:>="};
  property["x-operators"] = bj::object{
      {"type", "string"},
      {"description", w("property 末尾的运算符：:= 等于，:>= 大于等于，:< 小于。",
                        "The operator the property ends with: := equal, :>= greater than or equal, :< less than.")},
      {"enum", std::move(ops)},
  };
  s["Sorter"] = bj::object{
      {"type", "object"},
      {"description", w("一个排序键；列表顺序即优先级。", "One sort key; the list order is the priority.")},
      {"required", bj::array{"property", "direction"}},
      {"properties", bj::object{{"property", propertySchema(w("字段名（不带运算符），最多 200 字节（UTF-8）",
                                                              "The field name (no operator), at most 200 bytes (UTF-8)"))},
                                {"direction", bj::object{{"type", "string"}, {"enum", bj::array{"asc", "desc"}}}}}},
  };
  s["FetchParts"] = bj::object{
      {"type", "array"},
      {"description", w("POS 为每条记录附加的扩展部分名称；每项 1 至 200 字节（UTF-8）。",
                        "Names of the extension parts the POS attaches to each record; each 1 to 200 bytes (UTF-8).")},
      {"maxItems", i64(kMaxListItems)},
      {"items", bj::object{{"type", "string"}, {"minLength", 1}, {"maxLength", i64(kMaxItemBytes)}}},
  };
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
    std::string property = i.filters.front().name.substr(0, i.filters.front().name.find(' '));
    examples[i.id] = bj::object{
        {"summary", w.catalogue(i.name)},
        {"value", bj::object{{"page", 0},
                             {"pageSize", 20},
                             {"filters", bj::array{bj::object{{"property", property + ":="}, {"value", "…"}}}}}}};
  }
  auto body = [&](bj::object schema, bj::object media) {
    std::string description(schema.at("description").as_string());
    media["schema"] = std::move(schema);
    return bj::object{{"description", std::move(description)},
                      {"required", true},
                      {"content", bj::object{{"application/json", std::move(media)}}}};
  };
  return bj::object{
      {"PagedQuery", body(std::move(paged), bj::object{{"examples", std::move(examples)}})},
      {"RetailOrderGet",
       body(std::move(detail),
            bj::object{{"example", bj::object{{"id", "order-0001"}, {"fetchParts", bj::array{"lines"}}}}})},
  };
}

// The failures an integrator can meet, by status: the service's own refusals, the query checks,
// the device resolution and the employee's device login.
struct Failure {
  const char* status;
  const char* chinese;
  const char* english;
  std::vector<const char*> codes;
};

const std::vector<Failure>& failures() {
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

bj::object errorResponse(const Failure& f, const Words& w) {
  bj::array codes;
  std::string text = w(f.chinese, f.english);
  text += w("。错误码：", ". Error codes: ");
  for (std::size_t i = 0; i < f.codes.size(); ++i) {
    if (i) text += w.comma();
    text += f.codes[i];
    codes.emplace_back(f.codes[i]);
  }
  bj::object schema{{"allOf", bj::array{schemaRef("#/components/schemas/Error")}},
                    {"properties", bj::object{{"code", bj::object{{"enum", std::move(codes)}}}}}};
  bj::object out{{"description", text},
                 {"content", bj::object{{"application/json", bj::object{{"schema", std::move(schema)}}}}}};
  if (std::string_view(f.status) == "401")
    out["headers"] = bj::object{
        {"WWW-Authenticate", bj::object{{"schema", bj::object{{"type", "string"}}},
                                        {"description", "Basic realm=\"tavo-openapi\", charset=\"UTF-8\""}}}};
  return out;
}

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

  const char* body = detail ? "#/components/requestBodies/RetailOrderGet" : "#/components/requestBodies/PagedQuery";
  bj::object ok{{"schema", schemaRef(schemaPath(schemaBase(i.id) + "Answer"))}};
  if (!i.responseExample.empty()) {
    boost::system::error_code ec;
    bj::value example = bj::parse(i.responseExample, ec);
    if (!ec) ok["example"] = std::move(example);
  }
  bj::object responses{
      {"200", bj::object{{"description", w("POS 的应答（success 为 false 时同样以 200 转发）",
                                           "The POS's answer (relayed with 200 also when success is false)")},
                         {"content", bj::object{{"application/json", std::move(ok)}}}}}};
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
  std::optional<DocumentLanguage> best;
  double bestWeight = 0;
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t end = header.find(',', start);
    std::string_view item = header.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? header.size() + 1 : end + 1;
    std::string_view tag = item.substr(0, item.find(';'));
    double weight = 1;
    if (auto q = item.find(";q="); q != std::string_view::npos) {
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
    std::string primary(tag.substr(0, tag.find('-')));
    std::transform(primary.begin(), primary.end(), primary.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::optional<DocumentLanguage> lang;
    if (primary == "zh") lang = DocumentLanguage::chinese;
    if (primary == "en") lang = DocumentLanguage::english;
    if (lang && weight > bestWeight) {
      best = lang;
      bestWeight = weight;
    }
  }
  return best;
}

std::optional<DocumentLanguage> namedLanguage(std::string_view value) {
  std::string primary(value.substr(0, value.find_first_of("-_")));
  std::transform(primary.begin(), primary.end(), primary.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (primary == "zh") return DocumentLanguage::chinese;
  if (primary == "en") return DocumentLanguage::english;
  return std::nullopt;
}

}  // namespace

DocumentLanguage documentLanguage(std::string_view rawQuery, std::string_view acceptLanguage) {
  if (auto params = boost::urls::parse_query(rawQuery)) {
    for (const auto& p : *params) {
      if (p.key != "lang" || !p.has_value) continue;
      if (auto named = namedLanguage(p.value)) return *named;
    }
  }
  return acceptedLanguage(acceptLanguage).value_or(DocumentLanguage::chinese);
}

bj::object openAPIDocument(DocumentLanguage language) {
  const Words w(language);
  bj::object paths;
  for (const auto& i : catalog()) paths[i.path] = bj::object{{"post", operation(i, w)}};
  paths[kOpenAPIDocumentPath] = bj::object{{"get", documentOperation(w)}};

  bj::object responses;
  for (const auto& f : failures()) responses[std::string("E") + f.status] = errorResponse(f, w);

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
  static const std::string chinese = json::indented(openAPIDocument(DocumentLanguage::chinese)) + "\n";
  static const std::string english = json::indented(openAPIDocument(DocumentLanguage::english)) + "\n";
  return language == DocumentLanguage::english ? english : chinese;
}

}  // namespace tavo::gateway
