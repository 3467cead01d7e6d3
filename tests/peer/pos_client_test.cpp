/*
 * Checks how JSON answers from a peer become success, code, message and data, when such an answer
 * counts as a refused token, and which headers a signed request carries. readEnvelope builds a
 * document and fails on a mistyped member, readEnvelopeData picks out chosen members of data, and
 * readEnvelopeSignal carries on past wrong types. For the second, expectations are not written
 * down: its result and the document reader's are both reduced to a DataOutcome and compared.
 * Strict and lenient readings of the same body are also passed to tokenRefused. The tests share no
 * state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "peer/signing.hpp"
#include "core/clock.hpp"
#include "peer/pos_client.hpp"

namespace tavo {
namespace {

// A refused row sets ok to false and leaves out the rest, since nothing after ok is looked at
// then. In an accepted row a member left at nullopt is still checked: it must come back absent, so
// the row for {} demands that all four are missing.
struct EnvelopeCase {
  const char* name;
  std::string body;
  bool ok;
  std::optional<bool> success = std::nullopt;
  std::optional<std::int64_t> code = std::nullopt;
  std::optional<std::string> message = std::nullopt;
  std::optional<std::string> data = std::nullopt;  // compact JSON of data when present
};

TEST(ReadEnvelope, Table) {
  // A code must be written as an integer that fits 64 signed bits. 0.0 and 4e4 are refused for
  // their form although their values are whole, and 18446744073709551615 is refused because the
  // largest value that fits is 9223372036854775807.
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
    // A mismatch has to end the test here: the lines below either ask for the error or dereference
    // the value, and only one of the two exists.
    ASSERT_EQ(env.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(env.error().isApi());
      continue;
    }
    EXPECT_EQ(env->success, c.success);
    EXPECT_EQ(env->code, c.code);
    EXPECT_EQ(env->message, c.message);
    // Presence is settled before the content because the next step dereferences data. It also
    // keeps two cases apart: a data member of null is present and serializes to the text null,
    // while a body without the member has no data at all.
    ASSERT_EQ(env->data.has_value(), c.data.has_value());
    if (c.data) {
      EXPECT_EQ(boost::json::serialize(*env->data), *c.data);
    }
  }
}

// With firstValue, reading stops at the end of the first complete JSON value, so the garbage after
// the closing brace does no harm. The value itself must still be whole: text that starts with no
// value fails, and so does an object that is never closed.
TEST(ReadEnvelope, FirstValueIgnoresWhatFollows) {
  auto env = readEnvelope(R"({"success":true,"code":0,"data":1}garbage{)", EnvelopeExtent::firstValue);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->success, true);
  EXPECT_FALSE(readEnvelope("garbage", EnvelopeExtent::firstValue));
  EXPECT_FALSE(readEnvelope(R"({"success":true)", EnvelopeExtent::firstValue));
}

TEST(ReadEnvelope, DeepDataIsRead) {
  // 200 arrays inside the envelope object make 201 levels. Boost.JSON's parser stops at 32 by
  // default, so a reader using that default would refuse this body.
  std::string deep = R"({"success":true,"code":0,"data":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_TRUE(readEnvelope(deep));
}

// The probe's reader against the document reader it stands in for: on every envelope both must
// fail alike, or agree on success, code, the kind and text of data and the named members.
struct DataOutcome {
  // A failed read leaves the other fields at their defaults, so two failures compare equal
  // whatever their errors were.
  bool ok = false;
  std::optional<bool> success;
  std::optional<std::int64_t> code;
  EnvelopeData::Kind kind = EnvelopeData::Kind::absent;
  std::string text;
  // One slot for each name asked for, in the order asked. A slot is empty when the member is
  // absent or null, and all are empty when wrongType is set.
  std::vector<std::optional<std::string>> members;
  bool wrongType = false;
  // Being defaulted, the comparison takes in each field, so a field added here must be filled by
  // both byDocument and byScan or they will disagree.
  bool operator==(const DataOutcome&) const = default;
};

// GoogleTest prints a mismatch through this operator, which it finds because it stands in the same
// namespace as the type. An absent success shows as -1 and an absent code as -999.
std::ostream& operator<<(std::ostream& os, const DataOutcome& o) {
  os << "ok=" << o.ok << " success=" << (o.success ? int(*o.success) : -1) << " code=" << o.code.value_or(-999)
     << " kind=" << int(o.kind) << " text=" << o.text << " wrong=" << o.wrongType << " members=";
  for (const auto& m : o.members) os << (m ? *m : "<none>") << ",";
  return os;
}

// Gives the expected outcome: parses the body into a document, then looks up each name in data as
// a caller of peer::readText would.
DataOutcome byDocument(std::string_view body, EnvelopeExtent extent, std::span<const std::string_view> names) {
  DataOutcome o;
  auto env = readEnvelope(body, extent);
  if (!env) return o;
  o.ok = true;
  o.success = env->success;
  o.code = env->code;
  // The slots are made before the early returns below, because byScan adds one per name even when
  // data is absent or not an object. Otherwise the vectors would differ in length.
  o.members.assign(names.size(), std::nullopt);
  if (!env->data) return o;
  const auto& d = *env->data;
  o.kind = d.is_null()     ? EnvelopeData::Kind::null
           : d.is_string() ? EnvelopeData::Kind::text
           : d.is_object() ? EnvelopeData::Kind::object
                           : EnvelopeData::Kind::other;
  if (d.is_string()) o.text = std::string(d.get_string());
  if (!d.is_object()) return o;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // readText succeeds and leaves its target alone for an absent or null member, so a marker that
    // is still there afterwards means no value. Starting from an empty string would make a member
    // holding "" look absent.
    std::string field = "\x01";
    if (!peer::readText(d.get_object(), names[i], field))
      o.wrongType = true;
    else if (field != "\x01")
      o.members[i] = field;
  }
  // One mistyped member blanks all slots, here and in byScan, so the comparison does not depend on
  // which members were read before the bad one was met.
  if (o.wrongType) o.members.assign(names.size(), std::nullopt);
  return o;
}

DataOutcome byScan(std::string_view body, EnvelopeExtent extent, std::span<const std::string_view> names) {
  DataOutcome o;
  auto env = readEnvelopeData(body, extent, names);
  if (!env) return o;
  o.ok = true;
  o.success = env->success;
  o.code = env->code;
  o.kind = env->data;
  // Copied whatever the kind, while byDocument fills text for strings alone. The two agree only if
  // the scan leaves text empty for objects, null and other values.
  o.text = env->text;
  o.wrongType = env->memberWrongType;
  for (std::size_t i = 0; i < names.size(); ++i) o.members.push_back(o.wrongType ? std::nullopt : env->members[i]);
  return o;
}

TEST(ReadEnvelopeData, AgreesWithTheDocumentReader) {
  constexpr std::string_view names[] = {"tenant", "storeId", "deviceId", "deviceCode", "state"};
  // The brackets nest 902 levels with the two objects around them, and tenant stands after them,
  // so the scan must find its way back out to see it.
  const std::string deep = R"({"success":true,"code":0,"data":{"x":)" + std::string(900, '[') +
                           std::string(900, ']') + R"(,"tenant":"t"}})";
  // No depth limit is written down here; both readers just have to fall on the same side of it.
  const std::string tooDeep = R"({"success":true,"data":)" + std::string(1200, '[') + std::string(1200, ']') + "}";
  const std::string longText = R"({"success":true,"code":0,"data":")" + std::string(5000, 'e') + R"("})";
  // The key of 40 letters begins like tenant but is longer than any name asked for. It must not
  // match, nor keep the real tenant after it from being found.
  const std::string longKey = R"({"success":true,"data":{")" + std::string(40, 't') + R"(":"x","tenant":"t"}})";
  const std::string invalidUtf8 = "{\"success\":true,\"data\":{\"tenant\":\"\xff\xfe\"}}";
  // A body added here needs no expected result, since the document reader supplies it; the tables
  // for readEnvelope above pin down what that reader itself must answer.
  const std::vector<std::string> bodies = {
      // well-formed status and echo answers
      R"({"success":true,"code":0,"message":"ok","data":{"tenant":"t1","storeId":"s","deviceId":"d","deviceCode":"01","state":"enabled"}})",
      R"({"success":true,"code":0,"data":"already=true"})",
      R"({"success":true,"code":0,"data":"esc\"aped\u00e9\n"})",
      R"( {"success":true,"code":0,"data":null} )",
      R"({"success":true,"code":0})",
      R"({"success":true,"data":[1,2,3]})",
      R"({"success":true,"data":12})",
      R"({"success":true,"data":{}})",
      R"({"success":true,"data":{"tenant":null,"state":"enabled","other":{"tenant":"deep"}}})",
      // member choice: exact spelling, folded spellings, repeats
      R"({"success":true,"data":{"TENANT":"a","tenant":"b"}})",
      R"({"success":true,"data":{"Tenant":"a","TENANT":"b","Tenant":"c"}})",
      R"({"success":true,"data":{"tenant":"a","tenant":"b"}})",
      R"({"success":true,"data":{"tenant":1,"Tenant":"x"}})",
      R"({"success":true,"data":{"Tenant":1,"tenant":"x"}})",
      R"({"success":true,"data":{"Tenant":"x","TENANT":1}})",
      R"({"success":true,"data":{"tenant":1,"tenant":"x"}})",
      R"({"success":true,"data":{"tenant":"x","tenant":[1]}})",
      R"({"Success":true,"success":false,"Code":3,"code":null})",
      R"({"success":true,"DATA":"a","Data":"b"})",
      R"({"success":true,"data":"a","DATA":{"tenant":"b"}})",
      R"({"success":true,"Data":{"tenant":"b"},"DATA":"x"})",
      R"({"success":true,"data":{"tenant":"a"},"data":{"storeId":"b"}})",
      R"({"success":true,"data":{"tenant":1},"data":{"tenant":"ok"}})",
      R"({"ten\u0061nt":"x","data":{"ten\u0061nt":"esc"}})",
      R"({"success":true,"data":{"a":{},"tenant":"after an empty object","b":[]}})",
      longKey,
      // envelopes the document reader refuses
      R"({"success":"yes","data":null})",
      R"({"success":1})",
      R"({"code":"0"})",
      R"({"code":1.5})",
      R"({"code":1e2})",
      R"({"code":18446744073709551615})",
      R"({"code":-9223372036854775808,"success":false})",
      R"({"code":9223372036854775807})",
      R"({"message":5})",
      R"({"message":null,"success":null})",
      R"({"message":"a","Message":{}})",
      R"({"Message":{},"message":"a"})",
      R"({"success":true,"success":"no"})",
      R"({"success":"no","success":true})",
      R"([{"success":true}])",
      R"("text")",
      R"(42)",
      R"()",
      R"(   )",
      R"({"success":true)",
      R"({"success":true,"data":"unterminated)",
      R"({"success":true,} )",
      R"({"success":true}garbage{)",
      R"({"success":true} {"success":false})",
      R"({"success":true}   )",
      R"({"success":tru})",
      R"({"success":true,"data":"\ud800"})",
      R"({"success":true,"data":"bad \q escape"})",
      "{\"success\":true,\"data\":\"raw\x01control\"}",
      R"({/*comment*/"success":true})",
      deep,
      tooDeep,
      longText,
      invalidUtf8,
  };
  for (const auto extent : {EnvelopeExtent::wholeBody, EnvelopeExtent::firstValue}) {
    // All five names, deviceId alone, and none. The choice changes the outcome: a data object with
    // tenant set to 1 is a wrong type when tenant is asked for, but not when only deviceId is.
    for (const std::span<const std::string_view> asked :
         {std::span<const std::string_view>(names), std::span<const std::string_view>(names).subspan(2, 1),
          std::span<const std::string_view>()}) {
      for (const auto& body : bodies) {
        // A mismatch does not stop the loops, so one run shows all bodies that differ. The message
        // cuts the body to 120 characters to keep the long ones readable.
        EXPECT_EQ(byScan(body, extent, asked), byDocument(body, extent, asked))
            << body.substr(0, 120) << " (whole body: " << (extent == EnvelopeExtent::wholeBody)
            << ", names: " << asked.size() << ")";
      }
    }
  }
}

TEST(EnvelopeSignal, MemberByMember) {
  // The lenient values fall back to false and 0 when a member is absent, null or mistyped, so a
  // code of 0 does not prove that one was sent. wellFormed tells the difference: it needs both
  // success and code in their proper types, while a mistyped message does not matter.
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
    // There is no failure to check for: text that is not JSON, and even an empty body, still gives
    // a signal, with object false and the fallback values.
    auto s = readEnvelopeSignal(c.body);
    EXPECT_EQ(s.object, c.object);
    EXPECT_EQ(s.lenientSuccess(), c.lenientSuccess);
    EXPECT_EQ(s.lenientCode(), c.lenientCode);
    EXPECT_EQ(s.wellFormed(), c.wellFormed);
  }
}

// Status 401 is a refusal whatever the body says. With another status it takes code 40002 together
// with a success that is not true, so the same code beside success true is no refusal, and neither
// is success false without the code.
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
    // The result of readEnvelope goes in unchecked, failed or not. That is needed for 401 with an
    // empty body, where the reading fails and the answer must still be a refusal.
    EXPECT_EQ(tokenRefused(c.status, readEnvelope(c.body)), c.strict);
    EXPECT_EQ(tokenRefused(c.status, readEnvelopeSignal(c.body)), c.lenient);
  }
}

// The readers return false for a value of the wrong type or range. They return true for an absent
// or null member and leave the target as it was, so a caller's default survives. Names match
// without regard to case.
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
  // 3000000000 is above 2147483647, the most a 32-bit int holds, so the same member reads into 64
  // bits here and is refused for the int below.
  EXPECT_EQ(n64, 3000000000);
  EXPECT_FALSE(peer::readInt(o, "big", n));  // does not fit an int
  EXPECT_FALSE(peer::readInt(o, "f", n64));
  EXPECT_FALSE(peer::readText(o, "n", text));
  EXPECT_FALSE(peer::readBool(o, "Text", flag));
  // Set again because the first read replaced it with "a"; the check at the end then shows that
  // neither the null nor the absent member touched it.
  text = "keep";
  EXPECT_TRUE(peer::readText(o, "nul", text));
  EXPECT_TRUE(peer::readText(o, "absent", text));
  EXPECT_EQ(text, "keep");
}

TEST(PosRequest, AddsCallerHeadersInCanonicalForm) {
  ManualClock clock;
  auto req = posRequest("POST", "http://192.168.1.20:7506/v1/t1/device/query", "{}",
                        PosHeaders{"t1", "dev-1", "Bearer abc"}, clock);
  ASSERT_TRUE(req);
  std::vector<std::string> names;
  for (const auto& [name, value] : req->headers.items()) names.push_back(name);
  // Comparing vectors checks order and spelling as well as presence. The canonical form has a
  // capital only at the start of each part between hyphens, hence Deviceid. The lookups below use
  // lower case and must find the same headers.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Nonce", "Timestamp", "Sign", "Tenant", "Deviceid",
                                             "Authorization"}));
  EXPECT_EQ(req->headers.get("tenant"), "t1");
  EXPECT_EQ(req->headers.get("deviceid"), "dev-1");
  EXPECT_EQ(req->headers.get("authorization"), "Bearer abc");
  // The signature is worked out again from the nonce and timestamp the request really carries, so
  // no fixed value is needed. It covers the path without scheme, host and port.
  EXPECT_EQ(req->headers.get("Sign"),
            requestSign("/v1/t1/device/query", req->headers.get("Nonce"), req->headers.get("Timestamp")));

  // Without caller headers the three fields must be missing altogether, not sent with empty
  // values.
  auto bare = posRequest("GET", "http://127.0.0.1:7506/v1/manager/status", "");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->headers.has("Tenant"));
  EXPECT_FALSE(bare->headers.has("Deviceid"));
  EXPECT_FALSE(bare->headers.has("Authorization"));

  // A space cannot be part of an HTTP method, so building the request must report failure.
  EXPECT_FALSE(posRequest("BAD METHOD", "http://127.0.0.1:7506/", ""));
}

}  // namespace
}  // namespace tavo
