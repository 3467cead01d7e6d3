/*
 * Checks, without sending anything, how JSON replies are read and how signed requests are built. A
 * reply body goes through one of two readers: a strict one that yields a whole envelope or an
 * error, and a tolerant one that judges success and code separately. tokenRefused accepts the
 * result of either together with the HTTP status, and the tables pin down where the two readings
 * differ. The remaining tests cover the typed member readers and the headers that posRequest sets.
 * The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "peer/signing.hpp"
#include "core/clock.hpp"
#include "peer/pos_client.hpp"

namespace tavo {
namespace {

// The optional fields default to nullopt, so a row may stop after the last member it expects. For
// a row with ok set, an omitted field is still a claim: that member must read as absent. For a
// failing row these fields are not looked at.
struct EnvelopeCase {
  const char* name;
  std::string body;
  bool ok;
  std::optional<bool> success = std::nullopt;
  std::optional<std::int64_t> code = std::nullopt;
  std::optional<std::string> message = std::nullopt;
  std::optional<std::string> data = std::nullopt;  // compact JSON of data when present
};

// A code must be written as a plain integer within 64 signed bits: 4e4 is refused although it
// equals 40000, and 18446744073709551615 is refused as too large. A null success, code or message
// reads as absent, but a null data reads as present and serializes to "null". One mistyped known
// member fails the whole envelope, while unknown members do no harm.
TEST(ReadEnvelope, Table) {
  for (const auto& c : std::vector<EnvelopeCase>{
           {"full", R"({"success":true,"code":0,"message":"ok","data":{"a":[1,2]}})", true, true, 0, "ok",
            R"({"a":[1,2]})"},
           {"names without regard to case", R"({"Success":false,"CODE":40002,"Message":"token"})", true, false, 40002,
            "token"},
           {"exact name wins over a folded one", R"({"code":1,"Code":2})", true, std::nullopt, 1},
           {"unknown members ignored", R"({"success":true,"extra":{"x":"y"},"traceId":7})", true, true},
           {"absent members", R"({})", true},
           {"null members count as absent, null data as present",
            R"({"success":null,"code":null,"message":null,"data":null})", true, std::nullopt, std::nullopt,
            std::nullopt, "null"},
           {"string data kept", R"({"success":true,"code":0,"data":"already=true"})", true, true, 0, std::nullopt,
            R"("already=true")"},
           {"negative code", R"({"success":false,"code":-1})", true, false, -1},
           {"white space around", " \n{\"code\":0}\r\n ", true, std::nullopt, 0},
           {"invalid UTF-8 in a text is kept", "{\"message\":\"a\xff\"}", true, std::nullopt, std::nullopt,
            std::string("a\xff")},
           {"quoted code", R"({"success":true,"code":"0"})", false},
           {"fractional code", R"({"success":true,"code":0.0})", false},
           {"exponent code", R"({"code":4e4})", false},
           {"code out of range", R"({"code":18446744073709551615})", false},
           {"success as text", R"({"success":"true"})", false},
           {"success as number", R"({"success":1})", false},
           {"message as number", R"({"message":5})", false},
           {"array", R"([{"success":true}])", false},
           {"JSON null", "null", false},
           {"not JSON", "<html>502 Bad Gateway</html>", false},
           {"empty body", "", false},
           {"cut short", R"({"success":true,"code":0,"data":{)", false},
           {"trailing data", R"({"success":true} {"success":false})", false},
       }) {
    SCOPED_TRACE(c.name);
    auto env = readEnvelope(c.body);
    ASSERT_EQ(env.has_value(), c.ok);
    if (!c.ok) {
      // A body that cannot be read must not be reported as an error the API itself returned.
      EXPECT_FALSE(env.error().isApi());
      continue;
    }
    EXPECT_EQ(env->success, c.success);
    EXPECT_EQ(env->code, c.code);
    EXPECT_EQ(env->message, c.message);
    // This must stop the test on a mismatch, because the comparison below dereferences the data.
    ASSERT_EQ(env->data.has_value(), c.data.has_value());
    if (c.data) {
      EXPECT_EQ(boost::json::serialize(*env->data), *c.data);
    }
  }
}

// With firstValue the text after the first complete JSON value is ignored, where the default
// extent refuses it, as the trailing data row above shows. The first value itself must still be
// complete and valid.
TEST(ReadEnvelope, FirstValueIgnoresWhatFollows) {
  auto env = readEnvelope(R"({"success":true,"code":0,"data":1}garbage{)", EnvelopeExtent::firstValue);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->success, true);
  EXPECT_FALSE(readEnvelope("garbage", EnvelopeExtent::firstValue));
  EXPECT_FALSE(readEnvelope(R"({"success":true)", EnvelopeExtent::firstValue));
}

// The arrays nest 200 deep inside the object. A parser left at Boost.JSON's default limit of 32
// levels would refuse this body.
TEST(ReadEnvelope, DeepDataIsRead) {
  std::string deep = R"({"success":true,"code":0,"data":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_TRUE(readEnvelope(deep));
}

// Each member is judged alone: a success of "yes" reads as false but leaves the code 40002
// readable. Missing, null or mistyped members fall back to false and 0, and wellFormed holds only
// when both have the right type; a mistyped message does not matter. The exact spelling wins even
// when its value is unusable, so "code":"0" beside "Code":40002 gives 0, not 40002.
TEST(EnvelopeSignal, MemberByMember) {
  struct Case {
    const char* body;
    bool object, lenientSuccess;
    std::int64_t lenientCode;
    bool wellFormed;
  };
  for (const auto& c : {
           Case{R"({"success":true,"code":0})", true, true, 0, true},
           Case{R"({"SUCCESS":false,"Code":40002,"message":7})", true, false, 40002, true},
           Case{R"({"success":"yes","code":40002})", true, false, 40002, false},
           Case{R"({"success":true,"code":"0"})", true, true, 0, false},
           Case{R"({"success":true})", true, true, 0, false},
           Case{R"({"code":1})", true, false, 1, false},
           Case{R"({"success":null,"code":null})", true, false, 0, false},
           // The exact spelling wins over another case, wherever it stands.
           Case{R"({"CODE":40002,"code":0,"SUCCESS":false,"success":true})", true, true, 0, true},
           Case{R"({"success":false,"SUCCESS":true,"code":"0","Code":40002})", true, false, 0, false},
           Case{R"([])", false, false, 0, false},
           Case{"<html></html>", false, false, 0, false},
           Case{"", false, false, 0, false},
       }) {
    SCOPED_TRACE(c.body);
    auto s = readEnvelopeSignal(c.body);
    EXPECT_EQ(s.object, c.object);
    EXPECT_EQ(s.lenientSuccess(), c.lenientSuccess);
    EXPECT_EQ(s.lenientCode(), c.lenientCode);
    EXPECT_EQ(s.wellFormed(), c.wellFormed);
  }
}

// Status 401 is a refusal whatever the body says, even when it is empty. With another status it
// takes the integer code 40002 and a success that is not true, so a 500 with both counts, while
// success true with 40002 does not.
TEST(TokenRefused, Table) {
  struct Case {
    unsigned status;
    const char* body;
    bool strict;   // through readEnvelope
    bool lenient;  // through readEnvelopeSignal
  };
  for (const auto& c : {
           Case{401, "", true, true},
           Case{401, R"({"success":true,"code":0})", true, true},
           Case{200, R"({"success":false,"code":40002})", true, true},
           Case{200, R"({"code":40002})", true, true},  // success absent counts as not true
           Case{500, R"({"success":false,"code":40002})", true, true},
           Case{200, R"({"success":true,"code":40002})", false, false},
           Case{200, R"({"success":false,"code":40001})", false, false},
           Case{200, R"({"success":false})", false, false},
           Case{200, R"({"success":false,"code":"40002"})", false, false},
           // A mistyped success makes the strict reading fail (not refused); read member by
           // member it counts as false.
           Case{200, R"({"success":"no","code":40002})", false, true},
           Case{403, "not json", false, false},
       }) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // The result is passed on unchecked, so this overload must cope with a failed read: the 401
    // row with an empty body has no envelope and still counts as refused.
    EXPECT_EQ(tokenRefused(c.status, readEnvelope(c.body)), c.strict);
    EXPECT_EQ(tokenRefused(c.status, readEnvelopeSignal(c.body)), c.lenient);
  }
}

// The returned bool means "not mistyped", not "found": a null or absent member gives true and
// leaves the target as it was. Callers therefore set their default beforehand. Names match without
// regard to case.
TEST(PeerReaders, TypesAndRanges) {
  auto o = boost::json::parse(R"({"Text":"a","flag":true,"n":7,"big":3000000000,"f":1.5,"nul":null})").as_object();
  std::string text = "keep";
  bool flag = false;
  std::int64_t n64 = 0;
  int n = 5;
  EXPECT_TRUE(peer::readText(o, "text", text));
  EXPECT_EQ(text, "a");
  EXPECT_TRUE(peer::readBool(o, "FLAG", flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(peer::readInt(o, "big", n64));
  EXPECT_EQ(n64, 3000000000);
  // 3000000000 is above 2147483647, the largest 32-bit int, so the read fails rather than
  // wrapping; the 64-bit read above accepts the same member.
  EXPECT_FALSE(peer::readInt(o, "big", n));  // does not fit an int
  EXPECT_FALSE(peer::readInt(o, "f", n64));
  EXPECT_FALSE(peer::readText(o, "n", text));
  EXPECT_FALSE(peer::readBool(o, "Text", flag));
  // Set again because an earlier read stored "a"; only a fresh value can show that the next two
  // calls leave it alone.
  text = "keep";
  EXPECT_TRUE(peer::readText(o, "nul", text));
  EXPECT_TRUE(peer::readText(o, "absent", text));
  EXPECT_EQ(text, "keep");
}

// The header order is part of the check: the four that posRequest makes itself come first, then
// the caller's three. Lookup by name ignores case, so "tenant" finds "Tenant".
TEST(PosRequest, AddsCallerHeadersInCanonicalForm) {
  ManualClock clock;
  auto req = posRequest("POST", "http://192.168.1.20:7506/v1/t1/device/query", "{}",
                        PosHeaders{"t1", "dev-1", "Bearer abc"}, clock);
  ASSERT_TRUE(req);
  std::vector<std::string> names;
  for (const auto& [name, value] : req->headers.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Nonce", "Timestamp", "Sign", "Tenant", "Deviceid",
                                             "Authorization"}));
  EXPECT_EQ(req->headers.get("tenant"), "t1");
  EXPECT_EQ(req->headers.get("deviceid"), "dev-1");
  EXPECT_EQ(req->headers.get("authorization"), "Bearer abc");
  // The signature covers the path without scheme, host or port. It is recomputed from the Nonce
  // and Timestamp actually sent, so the test need not know their values.
  EXPECT_EQ(req->headers.get("Sign"),
            requestSign("/v1/t1/device/query", req->headers.get("Nonce"), req->headers.get("Timestamp")));

  // Without caller headers the three names must be left out altogether, not sent with empty
  // values.
  auto bare = posRequest("GET", "http://127.0.0.1:7506/v1/manager/status", "");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->headers.has("Tenant"));
  EXPECT_FALSE(bare->headers.has("Deviceid"));
  EXPECT_FALSE(bare->headers.has("Authorization"));

  // A method name cannot contain a space, so no request is built.
  EXPECT_FALSE(posRequest("BAD METHOD", "http://127.0.0.1:7506/", ""));
}

}  // namespace
}  // namespace tavo
