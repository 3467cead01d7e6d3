#pragma once
// The parts of the retail order enrichment that need no network: reading the detail answer, the
// three form queries, the ticket type rule and writing the enriched answer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "http/decode.hpp"

namespace tavo::gateway {

// The detail answer split into its members (each kept as its JSON text) and the order member.
struct OrderMember {
  bool dataNull = false;  // `data` is null: the answer goes back unchanged
  std::string id, code;   // of `data.member`; empty without a member
  http::RawObject outer, data;
};
// Fails (plain Error) when the answer is not an object with an object (or null) `data`, or the
// member is not an object with text id and code.
Result<OrderMember> readOrderMember(std::string_view answer);
// The first record of a records answer's `records` text, compact and otherwise as the device wrote
// it; "null" when there is none. The text must be well-formed JSON.
Result<std::string> firstRecordText(std::string_view recordsText);
// The answer with data.memberCustomer and data.ticketTypeId set; both objects compact with their
// keys in ascending order, every other value's text kept.
std::string enrichedAnswer(OrderMember m, std::string customerJSON, int ticketTypeId);

// 1 cif, 2 nif, 3 dni (trimmed, any case) from the latest invoice information; otherwise 4 for the
// member code "444" and 5 for everything else.
int ticketType(std::string_view memberCode, const std::vector<std::optional<std::string>>& cifTypes);

// The form queries (JSON text, keys ascending) and the form path on the device.
std::string memberLinkQuery(std::string_view memberID);
std::string customerQuery(std::string_view customerID);
std::string invoiceInfoQuery(std::string_view customerID);
std::string formQueryPath(std::string_view tenant, std::string_view form);

}  // namespace tavo::gateway
