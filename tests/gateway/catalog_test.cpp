/*
 * Holds the published list of interfaces, the example answer of the order detail and the routing
 * table to their exact contents. The list is turned into JSON text and parsed back, so the checks
 * see what a client would. Its order is part of the contract: later checks pick entries by index,
 * from company at 0 to retailtransaction at 5. The example has to survive parsing and writing
 * unchanged, and posQueryPath has to answer for exact identifiers only.
 */
#include "gateway/catalog.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json.hpp"

namespace tavo::gateway {
namespace {

namespace bj = boost::json;

TEST(Catalog, SixEntriesInOrderWithTheirKeys) {
  auto list = catalog();
  std::vector<std::string> ids;
  for (const auto& i : list) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"company", "keyaccount", "retailorder", "retailorder-get", "retailreturn",
                                           "retailtransaction"}));

  auto json = bj::parse(tavo::json::compact(toJSON(list))).as_array();
  ASSERT_EQ(json.size(), 6u);
  for (const auto& v : json) {
    const auto& o = v.as_object();
    SCOPED_TRACE(std::string(o.at("id").as_string()));
    std::vector<std::string> keys;
    // Boost.JSON objects keep the order in which keys were inserted or parsed, so comparing these
    // vectors checks the order of the keys as well as their names.
    for (const auto& m : o) keys.emplace_back(m.key());
    std::vector<std::string> want{"id", "name", "path", "posPath", "description", "filters", "returns", "fetchParts"};
    // The detail entry alone carries these two keys, and they come after the common eight.
    if (o.at("id") == "retailorder-get") {
      want.push_back("customerFields");
      want.push_back("responseExample");
      EXPECT_EQ(o.at("customerFields").as_array().size(), 19u);
    }
    EXPECT_EQ(keys, want);
    EXPECT_TRUE(o.at("fetchParts").is_array());
    EXPECT_FALSE(o.at("filters").as_array().empty());
    EXPECT_FALSE(o.at("returns").as_array().empty());
    // Every public path is served and forwards to the documented device path.
    std::string id(o.at("id").as_string());
    // For example company gives /openapi/v1/company/query, while retailorder-get gives
    // /openapi/v1/retailorder/get.
    EXPECT_EQ(std::string(o.at("path").as_string()),
              "/openapi/v1/" + (id == "retailorder-get" ? std::string("retailorder/get") : id + "/query"));
  }
  // An entry without parts still has the key, with an empty array.
  EXPECT_EQ(json[0].at("fetchParts").as_array().size(), 0u);
  EXPECT_EQ(json[4].at("fetchParts").as_array().size(), 0u);
  EXPECT_EQ(json[0].at("name"), "经营公司查询");
  EXPECT_EQ(json[5].at("posPath"), "/v1/{tenant}/retailTransaction/query");
  EXPECT_EQ(json[3].at("returns").at(1).at("name"), "ticketTypeId");
  EXPECT_EQ(json[1].at("description"),
            "分页查询指定 POS 本地保存的有效客户公司资料；不支持会触发中台同步的 asDefault:= 过滤。");
}

TEST(Catalog, ResponseExampleShape) {
  std::string example;
  for (const auto& i : catalog())
    if (i.id == "retailorder-get") example = i.responseExample;
  // Counted in bytes, so an edit to the example needs a new number here.
  EXPECT_EQ(example.size(), 1207u);
  EXPECT_FALSE(example.ends_with("\n"));
  EXPECT_EQ(example.find("\r"), std::string::npos);
  auto v = bj::parse(example);
  // Parsing and writing again has to give the same text, which fixes the indentation and the order
  // of keys.
  EXPECT_EQ(tavo::json::indented(v), example);  // two-space indentation, nothing else
  std::vector<std::string> top, data, customer;
  for (const auto& m : v.as_object()) top.emplace_back(m.key());
  for (const auto& m : v.at("data").as_object()) data.emplace_back(m.key());
  for (const auto& m : v.at("data").at("memberCustomer").as_object()) customer.emplace_back(m.key());
  EXPECT_EQ(top, (std::vector<std::string>{"success", "code", "data"}));
  EXPECT_EQ(data, (std::vector<std::string>{"id", "billId", "member", "ticketTypeId", "memberCustomer", "lines",
                                            "payments"}));
  EXPECT_EQ(
      customer,
      (std::vector<std::string>{
          "id",         "code",         "name",     "email",    "phone",      "countryId",     "countryName",
          "provinceId", "provinceName", "cityId",   "cityName", "postalCode", "addressDetail", "maintainAddressDetail",
          "dni",        "sex",          "ageGroup", "birthday", "store",      "createInfo",    "lastModifyInfo"}));
  EXPECT_EQ(v.at("data").at("billId"), "TO001");
  EXPECT_EQ(v.at("data").at("ticketTypeId"), 3);
  EXPECT_EQ(v.at("data").at("memberCustomer").at("phone").at("zone"), "+593");
}

TEST(Catalog, RoutingTableIsTheWhitelist) {
  // The %s marks the place of the tenant in the device's path.
  EXPECT_STREQ(posQueryPath("company"), "/v1/%s/company/query");
  EXPECT_STREQ(posQueryPath("keyaccount"), "/kv/%s/keyaccount/query");
  // The identifier is all lower case but the device's path is not, so one cannot be built from the
  // other.
  EXPECT_STREQ(posQueryPath("retailtransaction"), "/v1/%s/retailTransaction/query");
  for (const char* id : {"retailorder-get", "retailTransaction", "Company", "", "get"}) {
    SCOPED_TRACE(id);
    // The lookup minds letter case and gives a null pointer for an unknown identifier, so a caller
    // has to test the result before formatting with it. retailorder-get is in the catalogue but
    // has no entry in this table.
    EXPECT_EQ(posQueryPath(id), nullptr);
  }
}

}  // namespace
}  // namespace tavo::gateway
