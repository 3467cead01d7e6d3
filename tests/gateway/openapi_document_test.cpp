// The API document: every catalogue entry with its fields and the validation bounds. Its validity
// as OpenAPI 3.1 is checked by tests/openapi (node).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "gateway/catalog.hpp"
#include "gateway/openapi_document.hpp"

namespace tavo::testing {
namespace {

namespace bj = boost::json;

// as_string throws when the value is of another kind, so a field that changes type ends the test
// with an exception instead of comparing as unequal.
std::string str(const bj::value& v) { return std::string(v.as_string()); }
// Converts from whichever numeric kind the document stores, signed, unsigned or double, and throws
// when the value has no exact 64-bit form. A bound may therefore change its stored kind without
// breaking a comparison.
std::int64_t num(const bj::value& v) { return v.to_number<std::int64_t>(); }

TEST(OpenAPIDocument, CoversEveryCatalogueEntry) {
  const bj::object doc = gateway::openAPIDocument();
  EXPECT_EQ(str(doc.at("openapi")), "3.1.0");
  const auto& paths = doc.at("paths").as_object();
  for (const auto& i : gateway::catalog()) {
    SCOPED_TRACE(i.id);
    // Has to be fatal: the at() calls below throw on an absent path, which would end the test
    // before the later entries are looked at.
    ASSERT_TRUE(paths.contains(i.path));
    const auto& op = paths.at(i.path).at("post").as_object();
    EXPECT_EQ(str(op.at("operationId")), i.id);
    EXPECT_EQ(str(op.at("summary")), i.name);
    const std::string description(op.at("description").as_string());
    EXPECT_NE(description.find(i.description), std::string::npos);
    EXPECT_NE(description.find(i.posPath), std::string::npos);
    // The array holds pointers so that the three lists are walked without being copied. The
    // backticks in the search stop a short name from matching inside a longer one: `id` is not
    // found in `storeId`.
    for (const auto* list : {&i.filters, &i.returns, &i.customerFields})
      for (const auto& f : *list) EXPECT_NE(description.find("`" + f.name + "`"), std::string::npos) << f.name;
    for (const auto& part : i.fetchParts) EXPECT_NE(description.find("`" + part + "`"), std::string::npos) << part;
    EXPECT_EQ(str(op.at("parameters").at(0).at("$ref")), "#/components/parameters/DeviceCode");
    const std::string body(op.at("requestBody").at("$ref").as_string());
    // The one lookup by id has its own body; the other entries share the paged one, so a new
    // catalogue entry is expected to use PagedQuery unless this line changes.
    EXPECT_EQ(body, i.id == "retailorder-get" ? "#/components/requestBodies/RetailOrderGet"
                                              : "#/components/requestBodies/PagedQuery");
  }
  // Six interfaces and the document itself, nothing else.
  EXPECT_EQ(paths.size(), gateway::catalog().size() + 1);
  // The operations only refer to this component, so its name and place are checked once here
  // rather than for each path.
  const auto& header = doc.at("components").at("parameters").at("DeviceCode");
  EXPECT_EQ(str(header.at("name")), "x-device-code");
  EXPECT_EQ(str(header.at("in")), "header");
  EXPECT_EQ(str(doc.at("components").at("securitySchemes").at("basicAuth").at("scheme")), "basic");
}

TEST(OpenAPIDocument, StatesTheQueryBounds) {
  const bj::value doc = gateway::openAPIDocument();
  // The explicit reference return type matters. With a deduced type the lambda would return a
  // copy, and `paged` below would refer into a temporary already destroyed. The references stay
  // valid as long as `doc` lives.
  auto schema = [&](const char* body) -> const bj::value& {
    return doc.at("components").at("requestBodies").at(body).at("content").at("application/json").at("schema");
  };
  const auto& paged = schema("PagedQuery").at("properties");
  EXPECT_EQ(num(paged.at("page").at("minimum")), 0);
  EXPECT_EQ(num(paged.at("pageSize").at("minimum")), 1);
  EXPECT_EQ(num(paged.at("pageSize").at("maximum")), 1000);
  EXPECT_EQ(num(paged.at("probePages").at("minimum")), -1);
  EXPECT_EQ(num(paged.at("probePages").at("maximum")), 100);
  EXPECT_EQ(num(paged.at("filters").at("maxItems")), 100);
  const auto& sorter = doc.at("components").at("schemas").at("Sorter");
  // Compared as serialized text, so the order of the values counts as well.
  EXPECT_EQ(bj::serialize(sorter.at("properties").at("direction").at("enum")), "[\"asc\",\"desc\"]");
  EXPECT_EQ(num(schema("RetailOrderGet").at("properties").at("id").at("maxLength")), 256);
  // Members with defaults are optional.
  EXPECT_FALSE(schema("PagedQuery").as_object().contains("required"));
}

using gateway::DocumentLanguage;

// The document without its prose: what must be the same in both languages.
bj::value withoutProse(const bj::value& v) {
  // Arrays keep their length and order, so an element present in one language only still shows up
  // as a difference.
  if (v.is_array()) {
    bj::array out;
    for (const auto& item : v.as_array()) out.push_back(withoutProse(item));
    return out;
  }
  if (!v.is_object()) return v;
  bj::object out;
  for (const auto& [key, value] : v.as_object()) {
    // Only string values are prose. A schema property that happens to be called "description"
    // holds an object, so it is kept and compared.
    if ((key == "description" || key == "summary") && value.is_string()) continue;
    out[key] = withoutProse(value);
  }
  return out;
}

bool hasHan(std::string_view text) {
  // U+2E80 to U+9FFF and the full-width punctuation U+FF00 to U+FFEF, in UTF-8.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    // Plain char may be signed, in which case the byte 0xE4 would be -28 and no lead-byte test
    // would match.
    unsigned char a = text[i], b = text[i + 1];
    // U+2E80 is E2 BA 80, hence the second-byte test after E2: an em dash, E2 80 94, does not
    // count. Continuation bytes lie in 80 to BF, so none is mistaken for a lead byte.
    if ((a >= 0xE3 && a <= 0xE9) || (a == 0xE2 && b >= 0xBA) || (a == 0xEF && b >= 0xBC && b <= 0xBF)) return true;
  }
  return false;
}

TEST(OpenAPIDocument, BothLanguagesHaveTheSameFieldsCodesAndSchemas) {
  const bj::value chinese = gateway::openAPIDocument(DocumentLanguage::chinese);
  const bj::value english = gateway::openAPIDocument(DocumentLanguage::english);
  EXPECT_EQ(withoutProse(chinese), withoutProse(english));
  // Without this the equality above would also hold if the language argument were ignored.
  EXPECT_NE(chinese, english);
  const std::string text = gateway::openAPIDocumentText(DocumentLanguage::english);
  EXPECT_FALSE(hasHan(text)) << "every text of the English document has its English";
  // Shows that the scan does find Chinese text, so the negative result above means something.
  EXPECT_TRUE(hasHan(gateway::openAPIDocumentText()));
  EXPECT_EQ(gateway::openAPIDocumentText(), gateway::openAPIDocumentText(DocumentLanguage::chinese));
  // The catalogue's own English, and the field names unchanged.
  const std::string company(english.at("paths").at("/openapi/v1/company/query").at("post").at("description").as_string());
  EXPECT_NE(company.find("Query operating companies stored locally on the selected POS, with pagination."),
            std::string::npos);
  EXPECT_NE(company.find("- `contactPhone` (string): Contact phone"), std::string::npos);
  EXPECT_EQ(str(english.at("paths").at("/openapi/v1/retailorder/get").at("post").at("summary")), "Retail order details");
}

TEST(OpenAPIDocument, LanguageFromTheQueryThenAcceptLanguage) {
  struct Case {
    const char* query;
    const char* accept;
    DocumentLanguage want;
  };
  const auto zh = DocumentLanguage::chinese, en = DocumentLanguage::english;
  // A recognised `lang` beats the header, whatever its case or region: "EN-us" wins over "zh-CN".
  // An unknown or empty one falls through to the header, where the higher q wins (zh at 0.8 over
  // en at 0.2) and q=0 rules a language out. With nothing usable left, as for "fr" or "*", the
  // answer is Chinese.
  const Case cases[] = {
      {"", "", zh},
      {"lang=en", "", en},
      {"lang=EN-us", "zh-CN", en},
      {"lang=zh-CN", "en", zh},
      {"x=1&lang=en", "", en},
      {"lang=fr", "en", en},
      {"lang=", "", zh},
      {"", "en-US,en;q=0.9", en},
      {"", "zh-CN,zh;q=0.9,en;q=0.8", zh},
      {"", "zh-TW", zh},
      {"", "fr", zh},
      {"", "fr, en;q=0.5", en},
      {"", "en;q=0.2, zh;q=0.8", zh},
      {"", "en;q=0", zh},
      {"", "*", zh},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gateway::documentLanguage(c.query, c.accept), c.want) << c.query << " | " << c.accept;
  }
}

TEST(OpenAPIDocument, TypesTheAnswersFromTheCatalogue) {
  const bj::value doc = gateway::openAPIDocument();
  const auto& schemas = doc.at("components").at("schemas");
  // Gives the type as JSON text: a single type keeps its quotes, and a nullable one is an array
  // whose order must match too.
  auto type = [](const bj::value& s) { return bj::serialize(s.at("type")); };

  const auto& company = schemas.at("CompanyRecord").at("properties");
  EXPECT_EQ(type(company.at("id")), "\"string\"");
  EXPECT_EQ(type(company.at("taxNo")), "\"string\"");  // "taxNo / taxNoType": one type each
  EXPECT_EQ(type(company.at("taxNoType")), "\"object\"");
  EXPECT_EQ(type(company.at("city")), "\"object\"");

  const auto& account = schemas.at("KeyAccountRecord").at("properties");
  EXPECT_EQ(type(account.at("creditLine")), "\"number\"");
  EXPECT_EQ(type(account.at("lastOrder")), "[\"array\",\"object\",\"null\"]");  // an extension part

  const auto& order = schemas.at("RetailOrderRecord").at("properties");
  EXPECT_EQ(type(order.at("ocrTime")), "\"string\"");
  EXPECT_EQ(str(order.at("ocrTime").at("format")), "date-time");
  EXPECT_EQ(type(order.at("lines")), "[\"array\",\"null\"]");

  const auto& detail = schemas.at("RetailOrderDetail").at("properties");
  EXPECT_EQ(bj::serialize(detail.at("ticketTypeId").at("enum")), "[1,2,3,4,5]");
  // Null is allowed for the customer as a whole and again for nested members such as `phone` and
  // its `number`, while `id` must be a string whenever there is a customer.
  const auto& customer = detail.at("memberCustomer");
  EXPECT_EQ(type(customer), "[\"object\",\"null\"]");
  EXPECT_EQ(type(customer.at("properties").at("id")), "\"string\"");
  EXPECT_EQ(type(customer.at("properties").at("countryName")), "[\"string\",\"null\"]");
  EXPECT_EQ(type(customer.at("properties").at("phone")), "[\"object\",\"null\"]");
  EXPECT_EQ(type(customer.at("properties").at("phone").at("properties").at("number")), "[\"string\",\"null\"]");
  EXPECT_EQ(type(customer.at("properties").at("lastModifyInfo")), "[\"object\",\"null\"]");

  // Each paged interface answers a page of its records; the detail answers one order or null.
  for (const auto& i : gateway::catalog()) {
    SCOPED_TRACE(i.id);
    const auto& ok = doc.at("paths").at(i.path).at("post").at("responses").at("200").at("content").at("application/json");
    const std::string answer(ok.at("schema").at("$ref").as_string());
    // Follows the reference by its last segment: "#/components/schemas/RetailOrderDetail" gives
    // "RetailOrderDetail", the key in `schemas`. The order inside oneOf is fixed: the record or
    // page first, null second.
    const auto& data = schemas.at(answer.substr(answer.rfind('/') + 1)).at("properties").at("data").at("oneOf");
    const std::string target(data.at(0).at("$ref").as_string());
    EXPECT_EQ(str(data.at(1).at("type")), "null");
    if (i.id == "retailorder-get") {
      EXPECT_EQ(target, "#/components/schemas/RetailOrderDetail");
      // The detail has no page members, so the checks below would throw on it.
      continue;
    }
    const auto& page = schemas.at(target.substr(target.rfind('/') + 1)).at("properties");
    for (const char* member : {"page", "pageSize", "recordCount", "pageCount"})
      EXPECT_EQ(type(page.at(member)), "\"integer\"") << member;
    EXPECT_EQ(type(page.at("more")), "\"boolean\"");
    // Closes the chain from response to envelope, page and record schema.
    EXPECT_TRUE(page.at("records").at("items").at("$ref").as_string().ends_with("Record"));
  }
  EXPECT_EQ(bj::serialize(schemas.at("Filter").at("properties").at("property").at("x-operators").at("enum")),
            "[\":=\",\":>=\",\":<\"]");
}

}  // namespace
}  // namespace tavo::testing
