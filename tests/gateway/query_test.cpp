/*
 * Checks what a query goes through before it is sent to a device: which paths are served, which
 * body keys and values are accepted, which defaults are added, and how the body and the device
 * path are written. Test bodies start as text, become a RawObject in body(), and go through one of
 * the two validators and then forwardedBody. validateQuery changes the object it is given, so the
 * defaults show in forwardedBody only after it has run. No device, store or clock takes part.
 */
#include "gateway/query.hpp"

#include <gtest/gtest.h>

namespace tavo::gateway {
namespace {

// The messages are compared whole, so a change of wording or of a limit in the validators must be
// made here too.
const std::string kPaging = "page 从 0 开始，pageSize 为 1 至 1000，probePages 为 -1 至 100";
const std::string kFilterItem = "filters 的每一项必须包含 property 字符串";
const std::string kSorterItem = "sorters 的每一项必须包含 property 字符串";
const std::string kDirection = "排序 direction 必须是 asc 或 desc";
const std::string kParts = "fetchParts 的每一项必须是非空字符串";
const std::string kId = "id 必须是零售单内部 ID";

// Decodes a test body. If the text cannot be decoded, the expectation fails and an empty object is
// returned, so the caller can go on without reading an empty optional.
http::RawObject body(std::string_view text) {
  std::optional<http::RawObject> o;
  auto r = http::decodeBody(text, o);
  EXPECT_TRUE(r && o) << text;
  return o ? *o : http::RawObject{};
}

// "" when accepted, else the message (every refusal must be 400 INVALID_QUERY).
std::string check(std::string_view text, bool detail = false) {
  // The object is a local copy, so defaults added by validateQuery are dropped here; this helper
  // reports only the verdict.
  auto b = body(text);
  auto r = detail ? validateRetailOrderGet(b) : validateQuery(b);
  if (r) return "";
  EXPECT_EQ(r.error().status, 400);
  EXPECT_EQ(r.error().code, "INVALID_QUERY");
  return r.error().message;
}

// Builds a JSON array of n equal items: items(3, "0") gives [0,0,0], and n = 0 gives []. The comma
// goes before each item but the first, so none trails.
std::string items(int n, std::string_view item) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(item);
  return s + "]";
}

// Paging values must be written as integers: 1.0 and 1e2 are refused although their values are
// whole. page may go up to 9223372036854775807, the largest signed 64-bit number, and one more is
// refused. A list is measured by its outer items: a filters array holding one array of 1000 zeros
// has one item, so it fails as a bad item and not as too long. Commas and brackets inside strings
// do not count either.
TEST(Validation, PagedQueries) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"{}", ""},
      {R"({"limit":1,"page":"x"})", "不支持的查询字段：limit"},
      {R"({"Page":1})", "不支持的查询字段：Page"},
      {R"({"page":null})", kPaging},
      {R"({"page":-1})", kPaging},
      {R"({"page":"1"})", kPaging},
      {R"({"page":1.0})", kPaging},
      {R"({"page":1e2})", kPaging},
      {R"({"page":true})", kPaging},
      {R"({"page":9223372036854775807})", ""},
      {R"({"page":9223372036854775808})", kPaging},
      {R"({"pageSize":1000,"probePages":100})", ""},
      {R"({"pageSize":1,"probePages":-1})", ""},
      {R"({"pageSize":0})", kPaging},
      {R"({"pageSize":1001})", kPaging},
      {R"({"probePages":-2})", kPaging},
      {R"({"probePages":101})", kPaging},
      {R"({"filters":null})", "filters 必须是最多 100 项的数组"},
      {R"({"filters":{}})", "filters 必须是最多 100 项的数组"},
      {R"({"sorters":"x"})", "sorters 必须是最多 100 项的数组"},
      {R"({"fetchParts":7})", "fetchParts 必须是最多 100 项的数组"},
      {R"({"filters":)" + items(100, R"({"property":"a:="})") + "}", ""},
      {R"({"filters":)" + items(101, R"({"property":"a:="})") + "}", "filters 必须是最多 100 项的数组"},
      // Counted without building the items: half a million of them is as cheap to refuse.
      {R"({"filters":)" + items(520000, "0") + "}", "filters 必须是最多 100 项的数组"},
      {R"({"filters":[ ]})", ""},
      {R"({"filters":[{"property":"a,]:=","value":[1,{"b":"}"}]}]})", ""},
      {R"({"fetchParts":["a,b", "c]\"", "[d"]})", ""},
      {R"({"filters":[)" + items(1000, "0") + "]}", kFilterItem},
      {R"({"filters":[{"property":"billId:=","value":"TO001","extra":{"x":[1]}}]})", ""},
      {R"({"filters":[{"property":"  "}]})", kFilterItem},
      {R"({"filters":[{"property":"\u3000"}]})", kFilterItem},
      {R"({"filters":[{"value":1}]})", kFilterItem},
      {R"({"filters":[null]})", kFilterItem},
      {R"({"filters":["a:="]})", kFilterItem},
      {R"({"filters":[{"property":1}]})", kFilterItem},
      {R"({"filters":[{"property":"a:=","direction":2}]})", kFilterItem},
      {R"({"filters":[{"property":"a:=","direction":"up"}]})", ""},
      {R"({"filters":[{"PROPERTY":"a:="}]})", ""},
      {R"({"filters":[{"property":")" + std::string(200, 'a') + R"("}]})", ""},
      {R"({"filters":[{"property":")" + std::string(201, 'a') + R"("}]})", kFilterItem},
      {R"({"sorters":[{"property":"id"}]})", kDirection},
      {R"({"sorters":[{"property":"id","direction":"ASC"}]})", kDirection},
      {R"({"sorters":[{"property":"id","direction":"desc"},{"property":"x","direction":"asc"}]})", ""},
      {R"({"sorters":[{"direction":"asc"}]})", kSorterItem},
      {R"({"fetchParts":["lines"," "]})", ""},
      {R"({"fetchParts":[""]})", kParts},
      {R"({"fetchParts":[null]})", kParts},
      {R"({"fetchParts":[")" + std::string(200, 'x') + R"("]})", ""},
      {R"({"fetchParts":[")" + std::string(201, 'x') + R"("]})", kParts},
      {R"({"fetchParts":["é)" + std::string(199, 'x') + R"("]})", kParts},  // 201 bytes
      // The lists are checked in a fixed order after the paging keys.
      {R"({"fetchParts":[""],"filters":[1],"page":-1})", kPaging},
      {R"({"fetchParts":[""],"filters":[1]})", kFilterItem},
  };
  // A blank filter property is refused, even one made of the wide space U+3000, while a blank
  // fetchParts entry passes and only an empty one fails. A filter's direction may be any string
  // tried here, but a sorter's must be exactly asc or desc.
  for (const auto& c : cases) {
    // The longest body has half a million items, so the trace shows only its first 120 bytes.
    SCOPED_TRACE(c.body.substr(0, 120));
    EXPECT_EQ(check(c.body), c.want);
  }
}

// Missing paging keys are written into the object itself, and a value already given stays:
// pageSize 10 is kept while page 0 and probePages -1 are added.
TEST(Validation, DefaultsAreAddedAndKept) {
  auto b = body(R"({"pageSize":10,"filters":[]})");
  ASSERT_TRUE(validateQuery(b));
  // The keys come out in name order, not in the order of the request, so filters precedes pageSize
  // here.
  EXPECT_EQ(forwardedBody(b), R"({"filters":[],"page":0,"pageSize":10,"probePages":-1})");
  auto empty = body("{}");
  ASSERT_TRUE(validateQuery(empty));
  EXPECT_EQ(forwardedBody(empty), R"({"page":0,"pageSize":100,"probePages":-1})");
}

// A detail request takes id and fetchParts; a paging key such as page is refused as unsupported.
// The id must be a string that is not blank, and 256 bytes pass where 257 fail.
TEST(Validation, RetailOrderDetail) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"id":"o-1"})", ""},
      {R"({"id":"o-1","page":0})", "不支持的查询字段：page"},
      {R"({})", kId},
      {R"({"id":null})", kId},
      {R"({"id":12})", kId},
      {R"({"id":"   "})", kId},
      {R"({"id":")" + std::string(256, 'a') + R"("})", ""},
      {R"({"id":")" + std::string(257, 'a') + R"("})", kId},
      {R"({"id":"o-1","fetchParts":["lines"]})", ""},
      {R"({"id":"o-1","fetchParts":null})", "fetchParts 必须是最多 100 项的数组"},
      {R"({"id":"o-1","fetchParts":[""]})", kParts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    EXPECT_EQ(check(c.body, true), c.want);
  }
  // Nothing is added to a detail body.
  auto b = body(R"({"fetchParts": [ "lines" ], "id": "o-1"})");
  ASSERT_TRUE(validateRetailOrderGet(b));
  // The spaces between tokens are gone and no paging defaults appear, unlike after validateQuery.
  EXPECT_EQ(forwardedBody(b), R"({"fetchParts":["lines"],"id":"o-1"})");
}

TEST(Validation, AsDefaultFilter) {
  // A match may stand anywhere in the list, here second, and the spaces around the property are
  // ignored.
  EXPECT_TRUE(asksAsDefault(body(R"({"filters":[{"property":"name:="},{"property":"  asDefault:= ","value":true}]})")));
  // The whole property has to match: with an x after the operator it is another filter.
  EXPECT_FALSE(asksAsDefault(body(R"({"filters":[{"property":"asDefault:=x"}]})")));
  EXPECT_FALSE(asksAsDefault(body(R"({"filters":[{"property":"name:="}]})")));
  EXPECT_FALSE(asksAsDefault(body(R"({"page":1})")));
}

// The method and the path are matched exactly, with case, so post, a trailing slash and
// retailTransaction are all refused. Of the get paths tried, only retailorder is served.
TEST(Proxy, PathWhitelist) {
  struct Case {
    const char *method, *path;
    bool served, detail;
    const char* id;
  } cases[] = {
      {"POST", "/openapi/v1/company/query", true, false, "company"},
      {"POST", "/openapi/v1/retailtransaction/query", true, false, "retailtransaction"},
      {"POST", "/openapi/v1/retailorder/get", true, true, "retailorder"},
      {"GET", "/openapi/v1/company/query", false, false, ""},
      {"post", "/openapi/v1/company/query", false, false, ""},
      {"POST", "/openapi/v1/company/query/", false, false, ""},
      {"POST", "/openapi/v1/company/query/x", false, false, ""},
      {"POST", "/openapi/v1/company/get", false, false, ""},
      {"POST", "/openapi/v1/retailreturn/get", false, false, ""},
      {"POST", "/openapi/v1/retailTransaction/query", false, false, ""},
      {"POST", "/openapi/v1/retailorder-get/query", false, false, ""},
      {"POST", "/openapi/v2/company/query", false, false, ""},
      {"POST", "/openapi/v1/company", false, false, ""},
      {"POST", "/openapi/v1//query", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = matchQueryPath(c.method, c.path);
    ASSERT_EQ(r.has_value(), c.served);
    // A refused path holds no value, so the fields below may be read only for a served one.
    if (!r) continue;
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->detail, c.detail);
  }
}

// forwardedBody drops white space between tokens but keeps it inside strings, as in "a b", and
// leaves the escaped quote before the brace alone. The body is not validated here, so a page above
// the signed 64-bit range can show that digits are passed on unchanged.
TEST(Proxy, ForwardedBodyAndDevicePath) {
  auto b = body(
      "{ \"sorters\" : [ { \"property\" : \"a b\" , \"direction\":\"asc\" } ],\n\t\"page\": 12345678901234567890 , "
      "\"filters\":[{\"property\":\"x:=\",\"value\":\"\\\" }\"}] }");
  EXPECT_EQ(
      forwardedBody(b),
      R"({"filters":[{"property":"x:=","value":"\" }"}],"page":12345678901234567890,"sorters":[{"property":"a b","direction":"asc"}]})");
  EXPECT_EQ(devicePath({"company", false}, "t1"), "/v1/t1/company/query");
  // keyaccount lives under another prefix on the device than the other resources.
  EXPECT_EQ(devicePath({"keyaccount", false}, "t1"), "/kv/t1/keyaccount/query");
  // The served path has only lower case, while the device's path has a capital T, so the spelling
  // changes here.
  EXPECT_EQ(devicePath({"retailtransaction", false}, "t1"), "/v1/t1/retailTransaction/query");
  EXPECT_EQ(devicePath({"retailorder", true}, "t1"), "/v1/t1/retailorder/get");
  // The tenant is percent-encoded, so a slash in it becomes %2F and cannot add a path segment.
  EXPECT_EQ(devicePath({"retailorder", false}, "a/b c?%"), "/v1/a%2Fb%20c%3F%25/retailorder/query");
  // These marks stay as they are: $ & + : = @ - . _ ~. The others here are encoded byte by byte,
  // so the two UTF-8 bytes c3 a4 become %C3%A4.
  EXPECT_EQ(devicePath({"retailorder", false}, "!'()*,;[]#$&+:=@-._~\x7f\xc3\xa4"),
            "/v1/%21%27%28%29%2A%2C%3B%5B%5D%23$&+:=@-._~%7F%C3%A4/retailorder/query");
}

}  // namespace
}  // namespace tavo::gateway
