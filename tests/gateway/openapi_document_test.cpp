// The API document: every catalogue entry with its fields, the validation bounds, and the
// endpoint behind the Basic gate. Its validity as OpenAPI 3.1 is checked by tests/openapi (node).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/crypto.hpp"
#include "fakes/service.hpp"
#include "gateway/catalog.hpp"
#include "gateway/openapi_document.hpp"

namespace tavo::testing {
namespace {

namespace bj = boost::json;

// Both helpers throw when the value is of another kind, which fails the test. num also takes a
// number held as unsigned or as a double, provided it converts exactly.
std::string str(const bj::value& v) { return std::string(v.as_string()); }
std::int64_t num(const bj::value& v) { return v.to_number<std::int64_t>(); }

// The document is compared with catalog() itself and not with a copied list, so a new entry that
// is left out of the document fails here.
TEST(OpenAPIDocument, CoversEveryCatalogueEntry) {
  const bj::object doc = gateway::openAPIDocument();
  EXPECT_EQ(str(doc.at("openapi")), "3.1.0");
  const auto& paths = doc.at("paths").as_object();
  for (const auto& i : gateway::catalog()) {
    SCOPED_TRACE(i.id);
    // Stops the test when the path is missing, before the lookup below would throw.
    ASSERT_TRUE(paths.contains(i.path));
    const auto& op = paths.at(i.path).at("post").as_object();
    EXPECT_EQ(str(op.at("operationId")), i.id);
    EXPECT_EQ(str(op.at("summary")), i.name);
    const std::string description(op.at("description").as_string());
    EXPECT_NE(description.find(i.description), std::string::npos);
    EXPECT_NE(description.find(i.posPath), std::string::npos);
    // Field names are looked for inside back quotes, so a short name such as id is not found by
    // chance within a longer word. A list that is empty for an entry adds no checks.
    for (const auto* list : {&i.filters, &i.returns, &i.customerFields})
      for (const auto& f : *list) EXPECT_NE(description.find("`" + f.name + "`"), std::string::npos) << f.name;
    for (const auto& part : i.fetchParts) EXPECT_NE(description.find("`" + part + "`"), std::string::npos) << part;
    EXPECT_EQ(str(op.at("parameters").at(0).at("$ref")), "#/components/parameters/DeviceCode");
    const std::string schema(
        op.at("requestBody").at("content").at("application/json").at("schema").at("$ref").as_string());
    // The detail takes a single order's id, so it has a schema of its own; the other entries share
    // the paged one.
    EXPECT_EQ(schema,
              i.id == "retailorder-get" ? "#/components/schemas/RetailOrderGet" : "#/components/schemas/PagedQuery");
  }
  // Six interfaces and the document itself, nothing else.
  EXPECT_EQ(paths.size(), gateway::catalog().size() + 1);
  const auto& header = doc.at("components").at("parameters").at("DeviceCode");
  EXPECT_EQ(str(header.at("name")), "x-device-code");
  EXPECT_EQ(str(header.at("in")), "header");
  EXPECT_EQ(str(doc.at("components").at("securitySchemes").at("basicAuth").at("scheme")), "basic");
}

// Both ends of a range count as allowed: a page size of 1 and one of 1000 are in, and probePages
// may be as low as -1.
TEST(OpenAPIDocument, StatesTheQueryBounds) {
  const bj::value doc = gateway::openAPIDocument();
  const auto& paged = doc.at("components").at("schemas").at("PagedQuery").at("properties");
  EXPECT_EQ(num(paged.at("page").at("minimum")), 0);
  EXPECT_EQ(num(paged.at("pageSize").at("minimum")), 1);
  EXPECT_EQ(num(paged.at("pageSize").at("maximum")), 1000);
  EXPECT_EQ(num(paged.at("probePages").at("minimum")), -1);
  EXPECT_EQ(num(paged.at("probePages").at("maximum")), 100);
  EXPECT_EQ(num(paged.at("filters").at("maxItems")), 100);
  const auto& sorter = doc.at("components").at("schemas").at("Sorter");
  // Comparing the serialized text fixes the order of the two values and rules out a third.
  EXPECT_EQ(bj::serialize(sorter.at("properties").at("direction").at("enum")), "[\"asc\",\"desc\"]");
  EXPECT_EQ(num(doc.at("components").at("schemas").at("RetailOrderGet").at("properties").at("id").at("maxLength")),
            256);
}

// Basic credentials are the user and the password joined by a colon, then encoded: admin and wrong
// become the base64 of admin:wrong.
std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + crypto::base64(user + ":" + password);
}

TEST(OpenAPIDocument, ServedBehindTheBasicGate) {
  Service svc;
  ASSERT_TRUE(svc.running());
  // Has to come before bindState, since the service answers 503 only while it is unbound.
  EXPECT_EQ(svc.get("/openapi/openapi.json").status, 503);  // unbound, like every query
  bindState(svc.root());
  // Read from the running service's state after binding, so that it is the password the gate will
  // compare with.
  const std::string password = svc.root().state().snapshot().password;

  // The user name is right and the password wrong, and the answer is still 401.
  auto refused = svc.get("/openapi/openapi.json", {{"Authorization", basic("admin", "wrong")}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("BASIC_REQUIRED"), std::string::npos);

  auto a = svc.get("/openapi/openapi.json", {{"Authorization", basic("admin", password)}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  // Boost.JSON compares objects without regard to the order of keys, so this shows equal content
  // but not equal text.
  EXPECT_EQ(bj::parse(a.body), bj::value(gateway::openAPIDocument()));
  EXPECT_TRUE(a.body.ends_with("}\n"));
}

}  // namespace
}  // namespace tavo::testing
