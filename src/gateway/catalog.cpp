/*
 * Holds the fixed description of the query interfaces in two forms that must be kept in step by
 * hand: a small table from interface id to device path template, read through posQueryPath, and
 * the full descriptive list that catalog() builds anew on each call. The toJSON overloads turn
 * that list into JSON. The OpenAPI document is generated from the same list, so a changed id, path
 * or filter shows up there too. Nothing here is mutable, so no call depends on an earlier one.
 */
#include "gateway/catalog.hpp"

#include <array>
#include <utility>

namespace tavo::gateway {

namespace bj = boost::json;

namespace {

// Maps an interface id to its device path, with %s where the tenant goes. The catalogue entries
// repeat these paths with {tenant} instead, so a change must be made in both places. Two rows
// differ from the rest: keyaccount starts with /kv/, and the path for retailtransaction has a
// capital T that its id lacks.
constexpr std::array<std::pair<std::string_view, const char*>, 5> kPosQueryPaths{{
    {"company", "/v1/%s/company/query"},
    {"keyaccount", "/kv/%s/keyaccount/query"},
    {"retailorder", "/v1/%s/retailorder/query"},
    {"retailreturn", "/v1/%s/retailreturn/query"},
    {"retailtransaction", "/v1/%s/retailTransaction/query"},
}};

// What the detail answer looks like once the ticket type and the member's customer are added.
constexpr std::string_view kRetailOrderGetExample =
    "{\n"
    "  \"success\": true,\n"
    "  \"code\": 0,\n"
    "  \"data\": {\n"
    "    \"id\": \"order-0001\",\n"
    "    \"billId\": \"TO001\",\n"
    "    \"member\": {\n"
    "      \"id\": \"member-0001\",\n"
    "      \"code\": \"M0001\"\n"
    "    },\n"
    "    \"ticketTypeId\": 3,\n"
    "    \"memberCustomer\": {\n"
    "      \"id\": \"customer-0001\",\n"
    "      \"code\": \"C0001\",\n"
    "      \"name\": \"Maria Perez Mora\",\n"
    "      \"email\": \"maria.perez@example.com\",\n"
    "      \"phone\": {\n"
    "        \"zone\": \"+593\",\n"
    "        \"number\": \"0991234567\"\n"
    "      },\n"
    "      \"countryId\": \"EC\",\n"
    "      \"countryName\": \"Ecuador\",\n"
    "      \"provinceId\": \"EC-P\",\n"
    "      \"provinceName\": \"Pichincha\",\n"
    "      \"cityId\": \"EC-P-UIO\",\n"
    "      \"cityName\": \"Quito\",\n"
    "      \"postalCode\": \"170150\",\n"
    "      \"addressDetail\": \"Av. Amazonas N34-120\",\n"
    "      \"maintainAddressDetail\": \"Av. Amazonas N34-120, Quito\",\n"
    "      \"dni\": \"1712345678\",\n"
    "      \"sex\": \"secrecy\",\n"
    "      \"ageGroup\": \"secrecy\",\n"
    "      \"birthday\": null,\n"
    "      \"store\": {\n"
    "        \"id\": \"store-0001\",\n"
    "        \"code\": \"S001\",\n"
    "        \"name\": \"Quito Centro\"\n"
    "      },\n"
    "      \"createInfo\": {\n"
    "        \"time\": \"2024-05-01T10:00:00-05:00\",\n"
    "        \"userName\": \"admin\"\n"
    "      },\n"
    "      \"lastModifyInfo\": {\n"
    "        \"time\": \"2024-05-02T15:30:00-05:00\",\n"
    "        \"userName\": \"admin\"\n"
    "      }\n"
    "    },\n"
    "    \"lines\": [],\n"
    "    \"payments\": []\n"
    "  }\n"
    "}";

// Shared by the retailorder and retailorder-get entries, so an edit changes both. For retailorder
// the first field also supplies the OpenAPI request example, where id becomes "id:=".
std::vector<Field> retailOrderFilters() {
  return {
      {"id", "string", "零售单内部 ID"},
      {"billId", "string", "零售单号"},
      {"warehouse.id", "string", "仓库 ID"},
      {"adjustType", "string", "调整类型，取值沿用 POS"},
      {"ocrTime", "datetime", "业务发生时间，可使用范围过滤"},
  };
}

// Used as it is for retailorder, and after two added fields for retailorder-get. A name such as
// "id / billId" covers two members in one row: it is text to show, not a key to look up.
std::vector<Field> retailOrderReturns() {
  return {
      {"id / billId", "string", "内部 ID 与零售单号"},
      {"state / bizState", "string", "单据状态与业务状态"},
      {"ocrTime", "datetime", "业务发生时间"},
      {"lines", "array", "商品明细，需 fetchParts=lines"},
      {"payments", "array", "付款明细，需 fetchParts=payments"},
  };
}

std::vector<std::string> retailOrderParts() { return {"lines", "payments", "actionLogs", "logisticsInfos"}; }

// Writes name, type and description in that order, which lasts because a Boost.JSON object keeps
// insertion order. An empty list gives an empty array.
bj::array fieldsJSON(const std::vector<Field>& fields) {
  bj::array out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    bj::object o;
    o.emplace("name", f.name);
    o.emplace("type", f.type);
    o.emplace("description", f.description);
    out.emplace_back(std::move(o));
  }
  return out;
}

}  // namespace

// Compares ids exactly, case included, by walking the five rows. The result is a string literal,
// valid for the whole run and not to be freed; test it for nullptr before using it as a template.
const char* posQueryPath(std::string_view id) {
  for (const auto& [key, path] : kPosQueryPaths)
    if (key == id) return path;
  return nullptr;
}

// Members of each entry are named in declaration order, as C++ designated initialisers require;
// customerFields and responseExample can be left out because Interface gives them defaults. A
// paged entry needs at least one filter, since the OpenAPI generator takes the first one for its
// request example, and each path must be unique, since it is a key there.
std::vector<Interface> catalog() {
  std::vector<Interface> list;
  // One slot for each entry below; raise it with a new entry to keep the list from reallocating.
  list.reserve(6);

  // The empty fetchParts still appears in the JSON as an empty array, while the OpenAPI text
  // leaves out its paragraph on parts.
  list.push_back(Interface{
      .id = "company",
      .name = "经营公司查询",
      .path = "/openapi/v1/company/query",
      .posPath = "/v1/{tenant}/company/query",
      .description = "分页查询指定 POS 本地保存的经营公司资料。",
      .filters =
          {
              {"code", "string", "公司编码"},
              {"name", "string", "公司名称"},
              {"taxNo", "string", "税号"},
              {"contactPerson", "string", "联系人"},
              {"contactPhone", "string", "联系电话"},
              {"email", "string", "邮箱"},
              {"state", "string", "状态：enabled / disabled"},
          },
      .returns =
          {
              {"id / code / name", "string", "公司 ID、编码、名称"},
              {"taxNo / taxNoType", "string / object", "税号及类型"},
              {"country / province / city", "object", "国家、省份、城市"},
              {"addressDetail / postalCode", "string", "地址及邮编"},
              {"contactPerson / contactPhone / email", "string", "联系信息"},
              {"state", "string", "启用状态"},
          },
      .fetchParts = {},
  });

  // The description tells callers that filtering on asDefault:= is not supported, because it would
  // trigger a sync with the central platform. This entry only documents that rule.
  list.push_back(Interface{
      .id = "keyaccount",
      .name = "客户公司查询",
      .path = "/openapi/v1/keyaccount/query",
      .posPath = "/kv/{tenant}/keyaccount/query",
      .description = "分页查询指定 POS 本地保存的有效客户公司资料；不支持会触发中台同步的 asDefault:= 过滤。",
      .filters =
          {
              {"code", "string", "公司编码"},
              {"name", "string", "公司名称"},
              {"taxNo", "string", "税号"},
              {"contractPhone", "string", "联系电话"},
              {"email", "string", "邮箱"},
              {"postalCode", "string", "邮编"},
          },
      .returns =
          {
              {"id / code / name", "string", "公司 ID、编码、名称"},
              {"taxNo / taxNoType", "string / object", "税号及类型"},
              {"contractPhone / email", "string", "联系信息"},
              {"addressDetail / postalCode", "string", "地址及邮编"},
              {"creditLine / useCreditLine / debtAmount", "number", "授信额度、已用额度与欠款金额"},
              {"customers / channels / address / invoiceInfos / lastOrder", "array / object",
               "扩展数据，按 fetchParts 获取"},
          },
      .fetchParts = {"customers", "channels", "address", "invoiceInfos", "lastOrder"},
  });

  list.push_back(Interface{
      .id = "retailorder",
      .name = "零售单查询",
      .path = "/openapi/v1/retailorder/query",
      .posPath = "/v1/{tenant}/retailorder/query",
      .description = "分页查询指定 POS 的本地零售单，可按需获取商品明细与付款信息。",
      .filters = retailOrderFilters(),
      .returns = retailOrderReturns(),
      .fetchParts = retailOrderParts(),
  });

  // Fields the detail answer has beyond those of the paged query. The ticketTypeId text gives the
  // order of choice: the most recently changed invoice information decides first (a dni gives 3,
  // the value in the example above), then member code 444 gives 4, and the rest get 5.
  std::vector<Field> detailReturns{
      {"memberCustomer", "object / null",
       "会员主顾客的本地 MatCustomer 资料；无会员、无主顾客关联或本地资料不存在时为 null。"},
      {"ticketTypeId", "integer",
       "1=RUC（税务登记号），2=CÉDULA（身份证），3=PASAPORTE（护照），4=CONSUMIDOR FINAL（最终消费者），5=NO "
       "APLICA（不适用）。取会员主顾客下修改时间最新的开票信息：cif=1，nif=2，dni=3；否则会员编码 444 为 4，其余为 "
       "5。"},
  };
  // The five common fields follow the two added ones, making seven. They can be moved out because
  // retailOrderReturns() gives a fresh list, which the loop keeps alive until it ends.
  for (auto& f : retailOrderReturns()) detailReturns.push_back(std::move(f));
  // The OpenAPI generator recognises this entry by its exact id and gives it its own request
  // schema and example. It is also the one entry with customerFields and a responseExample, so
  // only its JSON has those two keys.
  list.push_back(Interface{
      .id = "retailorder-get",
      .name = "零售单详情",
      .path = "/openapi/v1/retailorder/get",
      .posPath = "/v1/{tenant}/retailorder/get",
      .description = "按内部 ID 获取零售单，返回会员最新开票信息对应的 ticketTypeId。",
      .filters = retailOrderFilters(),
      .returns = std::move(detailReturns),
      .fetchParts = retailOrderParts(),
      .customerFields =
          {
              {"memberCustomer.id", "string", "主顾客内部 ID"},
              {"memberCustomer.code", "string / null", "主顾客编码"},
              {"memberCustomer.name", "string / null", "主顾客名称"},
              {"memberCustomer.email", "string / null", "主顾客档案邮箱，与开票信息邮箱独立"},
              {"memberCustomer.phone", "object / null", "电话对象，包含 zone 区号与 number 号码"},
              {"memberCustomer.phone.zone", "string / null", "电话国际区号，保留加号"},
              {"memberCustomer.phone.number", "string / null", "电话号码，保留前导零"},
              {"memberCustomer.countryId / memberCustomer.countryName", "string / null", "国家 ID 与名称"},
              {"memberCustomer.provinceId / memberCustomer.provinceName", "string / null", "省份 ID 与名称"},
              {"memberCustomer.cityId / memberCustomer.cityName", "string / null", "城市 ID 与名称"},
              {"memberCustomer.postalCode", "string / null", "邮政编码"},
              {"memberCustomer.addressDetail", "string / null", "详细地址"},
              {"memberCustomer.maintainAddressDetail", "string / null", "维护的地址文本"},
              {"memberCustomer.dni", "string / null", "主顾客档案证件号码"},
              {"memberCustomer.sex", "string / null", "性别编码，取值沿用 POS"},
              {"memberCustomer.ageGroup", "string / null", "年龄段编码，取值沿用 POS"},
              {"memberCustomer.birthday", "datetime / null", "生日，格式沿用 POS"},
              {"memberCustomer.store", "object / null", "所属门店，包含 id、code、name"},
              {"memberCustomer.createInfo / memberCustomer.lastModifyInfo", "object / null",
               "创建及最后修改信息，包含 time 和操作人信息"},
          },
      .responseExample = std::string(kRetailOrderGetExample),
  });

  list.push_back(Interface{
      .id = "retailreturn",
      .name = "零售退货单查询",
      .path = "/openapi/v1/retailreturn/query",
      .posPath = "/v1/{tenant}/retailreturn/query",
      .description = "分页查询指定 POS 的本地零售退货单。",
      .filters =
          {
              {"id", "string", "退货单内部 ID"},
              {"billId", "string", "退货单号"},
              {"ocrTime", "datetime", "业务发生时间"},
          },
      .returns =
          {
              {"id / billId", "string", "内部 ID 与退货单号"},
              {"state / bizState", "string", "单据状态与业务状态"},
              {"ocrTime", "datetime", "业务发生时间"},
          },
      .fetchParts = {},
  });

  // The public path is all lower case, while the device path has retailTransaction. A part such as
  // payments.payWay is a single string with a dot in it, not a nested structure.
  list.push_back(Interface{
      .id = "retailtransaction",
      .name = "零售交易流水查询",
      .path = "/openapi/v1/retailtransaction/query",
      .posPath = "/v1/{tenant}/retailTransaction/query",
      .description = "分页查询指定 POS 的本地零售交易流水，包含销售、退货等交易记录。",
      .filters =
          {
              {"billId", "string", "业务单号"},
              {"device", "string", "POS 设备内部 ID"},
              {"type", "string", "交易类型，取值沿用 POS"},
              {"payDate", "datetime", "付款时间"},
              {"bizState", "string", "业务状态"},
          },
      .returns =
          {
              {"id / billId / sourceBillId", "string", "流水 ID、单号与来源单号"},
              {"device / cashier", "object", "设备与收银员"},
              {"payDate", "datetime", "付款时间"},
              {"amount / dealAmount / vatTax", "number", "金额、成交金额与税额"},
              {"returnedQty / returnedAmount", "number", "已退数量与金额"},
              {"payments", "array", "付款明细，需 fetchParts=payments"},
          },
      .fetchParts = {"payments", "payments.payWay", "labels", "pos.displayCode", "remark", "sourceRefBill",
                     "taxControlCert"},
  });
  return list;
}

// Keys come out in the order they are added, which is the order of the struct's members. The
// strings are copied, so the result does not depend on i afterwards.
bj::object toJSON(const Interface& i) {
  bj::object o;
  o.emplace("id", i.id);
  o.emplace("name", i.name);
  o.emplace("path", i.path);
  o.emplace("posPath", i.posPath);
  o.emplace("description", i.description);
  o.emplace("filters", fieldsJSON(i.filters));
  o.emplace("returns", fieldsJSON(i.returns));
  bj::array parts;
  for (const auto& p : i.fetchParts) parts.emplace_back(p);
  o.emplace("fetchParts", std::move(parts));
  if (!i.customerFields.empty()) o.emplace("customerFields", fieldsJSON(i.customerFields));
  if (!i.responseExample.empty()) o.emplace("responseExample", i.responseExample);
  return o;
}

// Keeps the list's order, with one object for each entry; an empty list gives an empty array.
bj::array toJSON(const std::vector<Interface>& list) {
  bj::array out;
  out.reserve(list.size());
  for (const auto& i : list) out.emplace_back(toJSON(i));
  return out;
}

}  // namespace tavo::gateway
