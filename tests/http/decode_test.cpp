/*
 * Checks how a JSON body is decoded into typed fields or kept as raw text, and which one message a
 * bad body is refused with. The early tests hand text straight to decodeBody, with either a
 * Record, whose entries point at the caller's variables, or an optional RawObject as the target.
 * The last two go through decode with a fake body source and so also cover the size limit, failed
 * reads and what is set on the response. Messages are compared whole, so a change of wording in
 * the decoder has to be repeated here.
 */
#include "http/decode.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "fakes/run.hpp"

namespace tavo::http {
namespace {

// Which text applies depends on how far the body got: nothing but white space, a byte-order mark
// at the very start, input that ends too soon, a value of the wrong type, an unknown member, or
// more data after a complete value. The last two are for a body over 1 MiB and for a read that
// failed.
const std::string kEmpty = "请求体为空，请在 Body 中选择 raw / JSON 并发送 JSON 对象";
const std::string kBOM = "请求体包含 UTF-8 BOM，请使用 UTF-8 无 BOM 编码";
const std::string kIncomplete = "请求 JSON 不完整，请检查引号、括号和请求体是否发送完整";
const std::string kType = "请求体必须是 JSON 对象，且字段类型必须符合接口参数说明";
const std::string kFields = "请求 JSON 格式或字段不正确";
const std::string kTrailing = "请求只能包含一个 JSON 对象";
const std::string kTooLarge = "请求体超过 1 MiB，请缩小请求范围";
const std::string kReadFailed = "请求体读取失败，请重新发送完整的 JSON";

// Line and column both count from 1, and the column counts characters, not bytes. In {"a": 1,} the
// brace that should not follow the comma is the ninth character, so the position is 1, 9.
std::string syntaxAt(int line, int column) {
  return "请求 JSON 第 " + std::to_string(line) + " 行、第 " + std::to_string(column) +
         " 列格式错误，请检查双引号、逗号和括号";
}
// Used for white space that JSON does not allow but that looks like a space or like nothing, so
// the message names the code point. hex is its four upper-case digits, as in 00A0.
std::string strayAt(int line, int column, const std::string& hex) {
  return "请求 JSON 第 " + std::to_string(line) + " 行、第 " + std::to_string(column) + " 列包含非法空白字符 U+" + hex +
         "，请替换为普通空格";
}

struct Login {
  std::string username, password;
  // The Record holds pointers to this object's strings, so it may be used only while the Login
  // lives and stays where it is.
  Record fields() { return {{"username", &username}, {"password", &password}}; }
};

// The message of the refusal, or "" when the body is accepted.
std::string outcome(std::string_view body) {
  Login in;
  auto r = decodeBody(body, in.fields());
  if (r) return "";
  // Checked here, so every refusal that passes through this helper must have this status and code,
  // not just the right text. These are EXPECTs because an ASSERT cannot be used in a function that
  // returns a value.
  EXPECT_EQ(r.error().status, 400);
  EXPECT_EQ(r.error().code, "INVALID_BODY");
  return r.error().message;
}

struct Case {
  const char* name;
  std::string body;
  std::string message;
};

// When a body has several faults, the rows fix which is reported. A syntax error or a premature
// end wins over a wrong type or an unknown member, even one that comes earlier. Between a wrong
// type and an unknown member, the first in the text wins. Data after the value is reported only if
// the value itself was acceptable.
TEST(Decode, RefusalsAndTheirOrder) {
  // In {"username":"中文" x} the two Chinese characters stand at 14 and 15, the quote at 16 and the
  // stray x at 18; counting bytes would give 22. One literal is split before "1}" because the
  // digit would otherwise be read as part of the \xBF escape.
  const Case cases[] = {
      {"empty", "", kEmpty},
      {"only plain white space", " \t\r\n \n", kEmpty},
      {"only the byte-order mark", "\xEF\xBB\xBF", kBOM},
      {"byte-order mark before an object", "\xEF\xBB\xBF{}", kBOM},
      {"byte-order mark after white space is a syntax error", " \xEF\xBB\xBF{}", syntaxAt(1, 2)},
      {"comma before the closing brace", R"({"a": 1,})", syntaxAt(1, 9)},
      {"missing colon", R"({"username" "x"})", syntaxAt(1, 13)},
      {"comma before the closing bracket", "[1,]", syntaxAt(1, 4)},
      {"leading zero", R"({"a":01})", syntaxAt(1, 7)},
      {"fraction without digits", R"({"a":1.})", syntaxAt(1, 8)},
      {"exponent without digits", R"({"a":1e+})", syntaxAt(1, 9)},
      {"bad escape", R"({"a":"x\q"})", syntaxAt(1, 9)},
      {"bad unicode escape", R"({"a":"\u12G4"})", syntaxAt(1, 11)},
      {"control character in a string", "{\"a\":\"x\ty\"}", syntaxAt(1, 8)},
      {"misspelt literal", R"({"a":trux})", syntaxAt(1, 9)},
      {"single quotes", "{'a':1}", syntaxAt(1, 2)},
      {"line counts line feeds", "{\n\n  ]", syntaxAt(3, 3)},
      {"carriage return is a character of its line", "{\r ]", syntaxAt(1, 4)},
      {"multi-byte characters count one each", "{\"username\":\"中文\" x}", syntaxAt(1, 18)},
      {"invalid UTF-8 in a string is refused at its first byte", "{\"username\":\"\xFF\xE4\xB8\" x}", syntaxAt(1, 14)},
      {"characters before the invalid byte count one each", "{\"a\":\"中\xFF\"}", syntaxAt(1, 8)},
      {"no-break space", "{\n\xC2\xA0\"username\":\"x\"}", strayAt(2, 1, "00A0")},
      {"zero-width space", "{\"username\":\"中文\",\xE2\x80\x8B}", strayAt(1, 18, "200B")},
      {"ideographic space", "{\r\n\"username\":\xE3\x80\x80\"x\"}", strayAt(2, 12, "3000")},
      {"other non-ASCII byte",
       "{\"a\":\xEF\xBB\xBF"
       "1}",
       syntaxAt(1, 6)},
      {"closing brace missing", R"({"username":"x")", kIncomplete},
      {"string not closed", R"({"username":"x)", kIncomplete},
      {"value missing", R"({"username":)", kIncomplete},
      {"member missing after comma", "{\"username\":\"x\",\n", kIncomplete},
      {"literal cut off", "tru", kIncomplete},
      {"number cut off", "[1.", kIncomplete},
      {"escape cut off", R"(["\u12)", kIncomplete},
      {"number for a text", R"({"username":1})", kType},
      {"object for a text", R"({"username":{}})", kType},
      {"empty array as the body", "[]", kType},
      {"string as the body", R"("x")", kType},
      {"number as the body", "12", kType},
      {"boolean as the body", "true", kType},
      {"unknown member", R"({"other":"x"})", kFields},
      {"unknown member before a type mismatch", R"({"other":1,"username":2})", kFields},
      {"type mismatch before an unknown member", R"({"username":2,"other":1})", kType},
      {"syntax error after an unknown member wins", R"({"other":1,"username":"x",})", syntaxAt(1, 27)},
      {"incomplete input after a type mismatch wins", R"({"username":1,"x":[)", kIncomplete},
      {"two objects", "{}{}", kTrailing},
      {"two objects with space between", "{} \n {}", kTrailing},
      {"object and a stray letter", "{}x", kTrailing},
      {"null and a stray letter", "nullx", kTrailing},
      {"object and a comma", "{},", kTrailing},
      {"type mismatch wins over trailing data", R"({"username":1} x)", kType},
      {"object and a line feed", "{}\n", ""},
      {"white space around", " \r\n\t{\"username\":\"x\"} \r\n", ""},
      {"null", "null", ""},
  };
  // An empty expected message means that the body must be accepted.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.message) << c.name;
}

TEST(Decode, NestingIsLimited) {
  // At 10000 levels the text still parses, so the complaint is that the body is an array. One
  // level more is a syntax error at the bracket that goes too deep, the 10001st character.
  EXPECT_EQ(outcome(std::string(10000, '[') + std::string(10000, ']')), kType);
  EXPECT_EQ(outcome(std::string(10001, '[') + std::string(10001, ']')), syntaxAt(1, 10001));
}

TEST(Decode, FillsRecordFields) {
  // The starting values differ from what the body brings, so a field that was skipped shows up;
  // "keep" is there to survive the null.
  std::string name = "keep", note;
  std::int64_t count = -1, big = 0;
  bool flag = false;
  RawJSON extra;
  std::string innerId;
  Record target{{"name", &name},
                {"note", &note},
                {"count", &count},
                {"big", &big},
                {"flag", &flag},
                {"extra", &extra},
                {"inner", Record{{"id", &innerId}}}};
  ASSERT_TRUE(decodeBody(R"({"name":null,"NOTE":"a\u00e9\ud83d\ude00\n","count":-42,)"
                         R"("big":9223372036854775807,"FLAG":true,"extra":[1, 2.50],"inner":{"ID":"i"}})",
                         target));
  EXPECT_EQ(name, "keep");  // null leaves the field as it was
  EXPECT_EQ(note, "a\u00e9\U0001F600\n");
  EXPECT_EQ(count, -42);
  EXPECT_EQ(big, INT64_MAX);
  EXPECT_TRUE(flag);
  // A RawJSON field gets the source text unchanged, with the space after the comma and the final
  // zero of 2.50.
  EXPECT_EQ(extra.text, "[1, 2.50]");
  EXPECT_EQ(innerId, "i");
}

TEST(Decode, ExactNameWinsOverCaseInsensitiveMatch) {
  std::string lower, upper;
  // "ID" has an exact entry and must go there, although "id" comes first and matches without
  // regard to case. "Id" has no exact entry and goes to the first that matches loosely, which is
  // lower.
  Record target{{"id", &lower}, {"ID", &upper}};
  ASSERT_TRUE(decodeBody(R"({"ID":"u","Id":"l"})", target));
  EXPECT_EQ(upper, "u");
  EXPECT_EQ(lower, "l");

  Login in;
  ASSERT_TRUE(decodeBody(R"({"USERNAME":"a","PassWord":"b"})", in.fields()));
  EXPECT_EQ(in.username, "a");
  EXPECT_EQ(in.password, "b");
}

TEST(Decode, TextsAreValidUtf8) {
  // A JSON text is UTF-8: a body with any other byte in a string is refused before anything is
  // filled or relayed, whichever kind of target it goes to.
  struct Bad {
    const char* name;
    std::string body;
    std::string message;
  };
  // The position is that of the first byte of the bad sequence, not of the byte that breaks it: in
  // \xE4\xB8z it is 14, where \xE4 stands. A sequence cut off by the end of the body counts as
  // incomplete input instead.
  const Bad cases[] = {
      {"lone continuation byte", "{\"username\":\"a\x80\"}", syntaxAt(1, 15)},
      {"overlong encoding", "{\"username\":\"\xC0\xAF\"}", syntaxAt(1, 14)},
      {"encoded surrogate", "{\"username\":\"\xED\xA0\x80\"}", syntaxAt(1, 14)},
      {"beyond U+10FFFF", "{\"username\":\"\xF4\x90\x80\x80\"}", syntaxAt(1, 14)},
      {"sequence broken off", "{\"username\":\"\xE4\xB8z\"}", syntaxAt(1, 14)},
      {"in a member name", "{\"user\xFFname\":\"x\"}", syntaxAt(1, 7)},
      {"in a nested value", "{\"username\":\"x\",\"extra\":[\"\xFE\"]}", syntaxAt(1, 27)},
      {"sequence cut off by the end of the body", "{\"username\":\"\xE4\xB8", kIncomplete},
  };
  for (const Bad& c : cases) {
    EXPECT_EQ(outcome(c.body), c.message) << c.name;
    std::optional<RawObject> raw;
    // The same body goes to a raw target, which keeps text instead of decoding strings. It has to
    // be refused with the same message, so the check cannot depend on a string being decoded.
    auto r = decodeBody(c.body, raw);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  // Unpaired surrogate escapes are valid JSON; the text gets U+FFFD in their place.
  Login in;
  // The x between the two halves keeps them from forming a pair, so each is replaced on its own.
  // The \xE4\xB8\xAD in the other member is well-formed UTF-8 and passes unchanged.
  ASSERT_TRUE(decodeBody("{\"username\":\"\xE4\xB8\xAD\",\"password\":\"\\ud800x\\udc00\"}", in.fields()));
  EXPECT_EQ(in.username, "\u4E2D");
  EXPECT_EQ(in.password, "\uFFFDx\uFFFD");
}

TEST(Decode, NumbersMustFitTheField) {
  // 1.0 and 1e2 are whole numbers in value but are refused for how they are written.
  // 9223372036854775808 is one more than a 64-bit signed integer can hold. Neither a quoted number
  // nor a boolean is converted.
  for (const char* body :
       {R"({"n":1.0})", R"({"n":1e2})", R"({"n":9223372036854775808})", R"({"n":"1"})", R"({"n":true})"}) {
    std::int64_t n = 0;
    auto r = decodeBody(body, Record{{"n", &n}});
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message, kType) << body;
  }
  bool b = false;
  EXPECT_EQ(decodeBody(R"({"b":0})", Record{{"b", &b}}).error().message, kType);
}

// An unknown member or a wrong type inside a nested record gives the same messages as at the top
// level, and null is accepted in place of the nested object.
TEST(Decode, NestedRecordsAreStrictToo) {
  std::string id;
  Record target{{"inner", Record{{"id", &id}}}};
  EXPECT_EQ(decodeBody(R"({"inner":{"other":1}})", target).error().message, kFields);
  EXPECT_EQ(decodeBody(R"({"inner":[]})", target).error().message, kType);
  EXPECT_TRUE(decodeBody(R"({"inner":null})", target));
}

TEST(Decode, RawObjectKeepsTheCallersText) {
  std::optional<RawObject> body;
  // 1e400 is beyond a double and the id beyond a signed 64-bit integer; both must come back digit
  // for digit, so the numbers cannot have gone through a numeric type. "page" and "Page" are
  // separate members here.
  ASSERT_TRUE(decodeBody(R"( {"big" : 1e400, "id":12345678901234567890, "f": [ 1, {"x" :"\u00e9"} ] ,)"
                         R"("n":null,"s":"a\"b","page":0,"Page":-0.0E+1,"page":7} )",
                         body));
  ASSERT_TRUE(body.has_value());
  // A repeated name keeps its first place and takes its last value.
  const std::vector<std::pair<std::string, std::string>> want = {{"big", "1e400"},
                                                                 {"id", "12345678901234567890"},
                                                                 {"f", R"([ 1, {"x" :"\u00e9"} ])"},
                                                                 {"n", "null"},
                                                                 {"s", R"("a\"b")"},
                                                                 {"page", "7"},
                                                                 {"Page", "-0.0E+1"}};
  EXPECT_EQ(body->members, want);
  ASSERT_NE(body->find("id"), nullptr);
  EXPECT_EQ(*body->find("id"), "12345678901234567890");
  // find compares names exactly, unlike the matching of record fields.
  EXPECT_EQ(body->find("ID"), nullptr);
}

// A raw array's items end where their values end, not at a comma or bracket inside a string or
// a nested value; counting stops at the first item over the limit.
TEST(Decode, RawItemsOfAnArray) {
  const std::string_view array = R"([ "a,]\"" ,{"x":[1,2],"y":"}"}, -1.5e3 ,[[]],null ])";
  const std::vector<std::string_view> want = {R"("a,]\"")", R"({"x":[1,2],"y":"}"})", "-1.5e3", "[[]]", "null"};
  // The limit is inclusive: five items pass with a limit of 5 and give no result with 4. An empty
  // array fits a limit of 0 and yields an empty list, which is different from no result.
  EXPECT_EQ(rawItems(array, 5), want);
  EXPECT_EQ(rawItems(array, 4), std::nullopt);
  EXPECT_EQ(rawItems("[ ]", 0), std::vector<std::string_view>{});
}

// A null body is accepted and leaves the optional empty, while {} gives an object without members,
// so the caller can tell the two apart.
TEST(Decode, RawObjectOfNullEmptyAndNonObjects) {
  std::optional<RawObject> body;
  ASSERT_TRUE(decodeBody("null", body));
  EXPECT_FALSE(body.has_value());

  ASSERT_TRUE(decodeBody("{}", body));
  ASSERT_TRUE(body.has_value());
  EXPECT_TRUE(body->members.empty());

  std::optional<RawObject> other;
  EXPECT_EQ(decodeBody("[1]", other).error().message, kType);
  EXPECT_EQ(decodeBody(R"({"a":1}{})", other).error().message, kTrailing);
  EXPECT_EQ(decodeBody(R"({"a":1,})", other).error().message, syntaxAt(1, 8));
}

// A body source that behaves like the server's: it refuses more than the limit it is given.
class FakeBody final : public BodySource {
 public:
  FakeBody(std::string data, BodyStatus fault = BodyStatus::ok) : data_(std::move(data)), fault_(fault) {}
  // The limit is recorded first, so it is known even when the read fails. A preset fault comes
  // before the size check, and a body of exactly the limit is still accepted.
  boost::asio::awaitable<Body> read(std::size_t limit) override {
    limit_ = limit;
    if (fault_ != BodyStatus::ok) co_return Body{fault_, {}};
    if (data_.size() > limit) co_return Body{BodyStatus::tooLarge, {}};
    co_return Body{BodyStatus::ok, data_};
  }
  std::size_t limit_ = 0;

 private:
  std::string data_;
  BodyStatus fault_;
};

// What a test needs from one decode call, copied out because the request, response and Login are
// gone when exchange returns.
struct Exchange {
  Result<void> result;
  bool close = false;
  std::size_t limit = 0;
  std::string username;
  std::string retryAfter;
};

Exchange exchange(std::string data, BodyStatus fault = BodyStatus::ok) {
  FakeBody source(std::move(data), fault);
  Request request;
  // The request holds only a pointer, so source has to outlive it. The coroutine is run to its end
  // below, while all the objects it was given still exist.
  request.bodySource = &source;
  Response response;
  Login in;
  boost::asio::io_context io;
  auto result = testing::runToCompletion(io, decode(request, response, in));
  Exchange out{std::move(result), response.close, source.limit_, in.username,
               std::string(response.headers.get("Retry-After"))};
  // Holds for refused and failed reads as well: after decode the request must count its body as
  // read, whatever came of it.
  EXPECT_TRUE(request.bodyRead());
  return out;
}

std::string bodyOfSize(std::size_t size) {
  const std::string head = R"({"username":")", tail = R"("})";
  // The fixed parts take 13 and 2 bytes, so size must be at least 15; anything less would wrap the
  // unsigned subtraction. This is also the 15 taken off in the username check below.
  return head + std::string(size - head.size() - tail.size(), 'u') + tail;
}

// 1048576 bytes is the largest body accepted. One byte more is refused and the response is marked
// to close the connection.
TEST(Decode, ReadsAtMostOneMebibyte) {
  auto fits = exchange(bodyOfSize(1048576));
  EXPECT_EQ(fits.limit, 1048576u);
  ASSERT_TRUE(fits.result);
  EXPECT_EQ(fits.username.size(), 1048576u - 15);
  EXPECT_FALSE(fits.close);

  auto over = exchange(bodyOfSize(1048577));
  ASSERT_FALSE(over.result);
  EXPECT_EQ(over.result.error().status, 400);
  EXPECT_EQ(over.result.error().code, "INVALID_BODY");
  EXPECT_EQ(over.result.error().message, kTooLarge);
  EXPECT_TRUE(over.close);
}

TEST(Decode, ReadFailureAndBodyRulesThroughTheRequest) {
  // The text is valid JSON, so the refusal can only come from the reported status. Unlike a body
  // that is too large, a failed read does not mark the response to close.
  auto broken = exchange(R"({"username":"x"})", BodyStatus::failed);
  ASSERT_FALSE(broken.result);
  EXPECT_EQ(broken.result.error().message, kReadFailed);
  EXPECT_FALSE(broken.close);

  auto empty = exchange("");
  ASSERT_FALSE(empty.result);
  EXPECT_EQ(empty.result.error().message, kEmpty);

  auto ok = exchange(R"({"username":"x"})");
  ASSERT_TRUE(ok.result);
  EXPECT_EQ(ok.username, "x");

  // The server holds as many bodies as it may: send again shortly, on a new connection.
  auto busy = exchange(R"({"username":"x"})", BodyStatus::busy);
  ASSERT_FALSE(busy.result);
  EXPECT_EQ(busy.result.error().status, 503);
  EXPECT_EQ(busy.result.error().code, "SERVER_BUSY");
  EXPECT_EQ(busy.result.error().message, "服务繁忙，请稍后重试");
  EXPECT_EQ(busy.retryAfter, "1");
  EXPECT_TRUE(busy.close);
}

}  // namespace
}  // namespace tavo::http
