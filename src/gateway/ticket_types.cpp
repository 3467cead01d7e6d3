// Retail order details come back with the order member's master customer (`memberCustomer`) and
// the buyer identification type of its invoice (`ticketTypeId`), looked up on the same device
// through its generic form-document query.
#include <boost/json.hpp>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "peer/peer_raw.hpp"
#include "peer/pos_client.hpp"
#include "gateway/query.hpp"
#include "gateway/query_gateway.hpp"
#include "gateway/ticket_types.hpp"
#include "http/decode.hpp"

namespace tavo {

namespace bj = boost::json;

namespace gateway {

namespace {

Error lookupFailed(std::string message) { return Error::api(ErrorCode::posMemberLookupFailed, std::move(message)); }

// A nested record of a records answer: an object, or null for the zero record.
Result<const bj::object*> recordOf(const bj::value& v) {
  // Static, because the returned pointer must outlive this call; for a real object the pointer
  // goes into v, so v has to outlive its use.
  static const bj::object empty;
  if (v.is_null()) return &empty;
  if (!v.is_object()) return unexpectedPlain("record: not an object");
  return &v.get_object();
}

Result<std::string> nestedText(const bj::object& o, std::string_view outer, std::string_view inner) {
  std::string text;
  const bj::value* nested = json::findMember(o, outer);
  if (!nested || nested->is_null()) return text;
  auto r = recordOf(*nested);
  if (!r) return std::unexpected(r.error());
  if (auto t = peer::readText(**r, inner, text); !t) return std::unexpected(t.error());
  return text;
}

Result<http::RawObject> rawObject(std::string_view text, std::string_view what) {
  std::optional<http::RawObject> o;
  if (!http::decodeBody(text, o) || !o) return unexpectedPlain(std::string(what) + ": not a JSON object");
  return std::move(*o);
}

}  // namespace

std::string memberLinkQuery(std::string_view memberID) {
  std::string q = R"({"filters":[{"property":"member_id:=","value":)";
  // appendString adds the quotes itself, which is why the literals around it have none: an id of
  // m1 becomes "value":"m1".
  json::appendString(q, memberID);
  q += R"(},{"property":"is_master_customer:=","value":true}],"page":0,"pageSize":0,"probePages":-1})";
  return q;
}

std::string customerQuery(std::string_view customerID) {
  std::string q = R"({"filters":[{"property":"id:=","value":)";
  json::appendString(q, customerID);
  q += R"(}],"page":0,"pageSize":1,"probePages":-1})";
  return q;
}

std::string invoiceInfoQuery(std::string_view customerID) {
  std::string q = R"({"filters":[{"property":"customer_id:=","value":)";
  json::appendString(q, customerID);
  // Newest change first, and the id settles equal times, so the single record asked for is well
  // defined. ticketType looks at that record alone.
  q += R"(}],"page":0,"pageSize":1,"probePages":-1,"sorters":[{"direction":"desc","property":"lastModifyInfo.time"},)"
       R"({"direction":"asc","property":"id"}]})";
  return q;
}

std::string formQueryPath(std::string_view tenant, std::string_view form) {
  // Only the tenant is escaped; form goes in as given, so it has to be a plain path segment like
  // the fixed names memberInvoiceTypes passes.
  return "/v1/" + escapePathSegment(tenant) + "/form/document/kavrit/" + std::string(form) + "/query";
}

int ticketType(std::string_view memberCode, const std::vector<std::optional<std::string>>& cifTypes) {
  int type = memberCode == "444" ? 4 : 5;
  // Only the first entry counts: an empty list, or a first entry without a type, falls back to the
  // member code even if later entries have one.
  if (cifTypes.empty() || !cifTypes.front()) return type;
  // With " NIF " the trimmed, lowered text is "nif" and gives 2; an id such as "other" matches
  // nothing, so member code 444 gives 4.
  const std::string id = ascii::lowerCase(utf8::trimSpace(*cifTypes.front()));
  if (id == "cif") return 1;
  if (id == "nif") return 2;
  if (id == "dni") return 3;
  return type;
}

// Splits in two levels, the answer and then its data, so that enrichedAnswer can set two keys and
// write the other members back from their own text. Only the member is parsed further.
Result<OrderMember> readOrderMember(std::string_view answer) {
  auto outer = rawObject(answer, "retail order answer");
  if (!outer) return std::unexpected(outer.error());
  const std::string* data = outer->find("data");
  if (!data) return unexpectedPlain("retail order answer: no data");
  OrderMember m;
  // outer and data stay empty on this path, so the result must not go to enrichedAnswer;
  // retailOrderTicketTypes sends the original answer instead.
  if (*data == "null") {
    m.dataNull = true;
    return m;
  }
  auto inner = rawObject(*data, "retail order data");
  if (!inner) return std::unexpected(inner.error());
  // No member key is not an error: id and code stay empty, which skips the lookup and ends in type
  // 5.
  if (const std::string* member = inner->find("member")) {
    auto parsed = parsePeerJSON(*member);
    if (!parsed) return std::unexpected(parsed.error());
    auto record = recordOf(*parsed);
    if (!record) return std::unexpected(record.error());
    if (auto r = peer::readText(**record, "id", m.id); !r) return std::unexpected(r.error());
    if (auto r = peer::readText(**record, "code", m.code); !r) return std::unexpected(r.error());
  }
  // The pointers data and member go into these two objects, so they are moved only after the last
  // read.
  m.outer = std::move(*outer);
  m.data = std::move(*inner);
  return m;
}

Result<std::string> firstRecordText(std::string_view recordsText) {
  auto records = peer::rawElements(recordsText);
  if (!records) return unexpectedPlain("records: not an array");
  if (records->empty()) return std::string("null");
  return compactJSON(records->front());
}

std::string enrichedAnswer(OrderMember m, std::string customerJSON, int ticketTypeId) {
  // Inserted as JSON text without quoting, so customerJSON must be a complete JSON value; the text
  // null becomes a JSON null.
  m.data.set("memberCustomer", std::move(customerJSON));
  m.data.set("ticketTypeId", std::to_string(ticketTypeId));
  // data is written out only after both keys are set, as outer holds a text copy of it that later
  // changes would not reach.
  m.outer.set("data", forwardedBody(m.data));
  return forwardedBody(m.outer);
}

}  // namespace gateway

boost::asio::awaitable<Result<void>> QueryGateway::memberFormQuery(Binding binding, std::int64_t employeeVersion,
                                                                   std::string form, std::string query, Device device,
                                                                   RecordsDecoder decode, RawRecordsDecoder decodeRaw) {
  // Built first, because the call below moves binding and device away.
  std::string url = device.origin() + gateway::formQueryPath(binding.tenant, form);
  auto found = co_await posRecordsQuery(std::move(binding), employeeVersion, std::move(url), std::move(query),
                                        std::move(device), std::move(decode), std::move(decodeRaw));
  if (!found) co_return std::unexpected(std::move(found.error().error));
  co_return Result<void>{};
}

// Runs three queries in turn, as the later two need the customer id from the first: member links,
// then the customer, then the invoice information. The first failure ends the lookup. The decoders
// write into locals by reference, which the coroutine frame keeps alive while it waits.
boost::asio::awaitable<Result<QueryGateway::MemberInvoiceTypes>> QueryGateway::memberInvoiceTypes(
    Binding binding, std::int64_t employeeVersion, std::string memberID, Device device) {
  MemberInvoiceTypes out;

  std::vector<std::string> links;
  RecordsDecoder readLinks = [&links](const bj::array& records) -> Result<void> {
    for (const auto& v : records) {
      auto r = gateway::recordOf(v);
      if (!r) return std::unexpected(r.error());
      auto id = gateway::nestedText(**r, "dataRelation", "id");
      if (!id) return std::unexpected(id.error());
      // An empty id is kept rather than skipped, so that the checks below see the incomplete link.
      links.push_back(std::move(*id));
    }
    return {};
  };
  auto linked = co_await memberFormQuery(binding, employeeVersion, "CustomerMember", gateway::memberLinkQuery(memberID),
                                         device, std::move(readLinks));
  if (!linked) co_return std::unexpected(linked.error());
  // No master customer is a normal result: customer stays unset and cifTypes empty, so the type
  // comes from the member code alone.
  if (links.empty()) co_return out;
  const std::string customerID = links.front();
  if (customerID.empty()) co_return std::unexpected(gateway::lookupFailed("POS 会员主顾客关联缺少 ID"));
  // Repeated links to one customer pass, as in c1, c1; c1, c2 fails rather than picking one.
  for (const auto& id : links)
    if (id != customerID) co_return std::unexpected(gateway::lookupFailed("POS 会员存在多个主顾客，无法确定开票信息"));

  // The customer is relayed as the device wrote it (compact): its numbers keep their digits.
  std::string customer = "null";
  RecordsDecoder anyRecords = [](const bj::array&) -> Result<void> { return {}; };
  RawRecordsDecoder readCustomer = [&customer](std::string_view records) -> Result<void> {
    auto first = gateway::firstRecordText(records);
    if (!first) return std::unexpected(first.error());
    customer = std::move(*first);
    return {};
  };
  auto found = co_await memberFormQuery(binding, employeeVersion, "MatCustomer", gateway::customerQuery(customerID),
                                        device, std::move(anyRecords), std::move(readCustomer));
  if (!found) co_return std::unexpected(found.error());
  out.customer = std::move(customer);

  std::vector<std::optional<std::string>> cifTypes;
  RecordsDecoder readInfos = [&cifTypes](const bj::array& records) -> Result<void> {
    for (const auto& v : records) {
      auto r = gateway::recordOf(v);
      if (!r) return std::unexpected(r.error());
      const bj::value* cif = json::findMember(**r, "cifType");
      if (!cif || cif->is_null()) {
        // Keeps the record's place with an empty entry. Skipping it would move a later record to
        // the front, where ticketType would take its type.
        cifTypes.emplace_back();
        continue;
      }
      auto type = gateway::recordOf(*cif);
      if (!type) return std::unexpected(type.error());
      std::string id;
      if (auto t = peer::readText(**type, "id", id); !t) return std::unexpected(t.error());
      cifTypes.emplace_back(std::move(id));
    }
    return {};
  };
  auto infos = co_await memberFormQuery(binding, employeeVersion, "CustomerInfo", gateway::invoiceInfoQuery(customerID),
                                        device, std::move(readInfos));
  if (!infos) co_return std::unexpected(infos.error());
  out.cifTypes = std::move(cifTypes);
  co_return out;
}

// Adds the customer and ticket type to a detail answer. A failed lookup fails the whole call
// instead of returning the answer without them.
boost::asio::awaitable<Result<std::string>> QueryGateway::retailOrderTicketTypes(Binding binding,
                                                                                 std::int64_t employeeVersion,
                                                                                 std::string answer, Device device) {
  auto member = gateway::readOrderMember(answer);
  if (!member) co_return std::unexpected(member.error());
  if (member->dataNull) co_return answer;

  std::string customer = "null";
  std::vector<std::optional<std::string>> cifTypes;
  if (!member->id.empty()) {
    auto found = co_await memberInvoiceTypes(binding, employeeVersion, member->id, device);
    if (!found) co_return std::unexpected(found.error());
    if (found->customer) customer = std::move(*found->customer);
    cifTypes = std::move(found->cifTypes);
  }
  // Worked out first, because the next line moves member, and its code with it.
  const int type = gateway::ticketType(member->code, cifTypes);
  co_return gateway::enrichedAnswer(std::move(*member), std::move(customer), type);
}

}  // namespace tavo
