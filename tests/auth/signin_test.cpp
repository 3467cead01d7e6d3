// Employee sign-in through POST /api/login and the calling-code list, against a scripted cloud
// gateway: the form's rules, the limiter, the answers of the cloud and what is saved.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <sstream>

#include "auth/login.hpp"
#include "core/log.hpp"
#include "fakes/run.hpp"
#include "fakes/scripted_peer.hpp"
#include "fakes/service.hpp"
#include "state/protect.hpp"

namespace tavo::testing {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using Answer = ScriptedPeer::Answer;

// A file that cannot be opened reads as an empty string. Binary mode keeps the bytes as they are,
// so two readings can be compared exactly.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string codeOf(const HttpAnswer& a) {
  auto v = bj::parse(a.body);
  const auto& c = v.at("code");
  return c.is_string() ? std::string(c.get_string()) : std::to_string(c.to_number<int>());
}
// An answer without a message gives an empty string, which a test can compare like any other.
std::string messageOf(const HttpAnswer& a) {
  auto v = bj::parse(a.body);
  auto* m = v.as_object().if_contains("message");
  return m ? std::string(m->as_string()) : std::string();
}

// The first of the two cloud answers a sign-in needs: a token and the identity it belongs to.
// Tenant t1, store s1, user e9 and union id u9 recur in kRefresh, and the failure cases below
// break one of these matches at a time.
const std::string kPhoneLogin =
    R"({"success":true,"code":0,"message":"ok","data":{"token":"Bearer cloud-1","tenantOrg":{"tenant":"t1","userId":"e9","unionId":"u9","org":{"id":"s1"},"enabled":true}}})";
// The second answer. The employee's code, name, zone and phone come only from here, so nothing can
// be saved before it arrives.
const std::string kRefresh =
    R"({"success":true,"code":0,"message":"ok","data":{"user":{"id":"e9","code":"E009","name":"Wang Fang","tenant":"t1","unionId":"u9","zone":"+86","phone":"13900000000"},"org":{"id":"s1"},"token":"Bearer cloud-2","expireInSeconds":3600}})";

// The cloud's answers are plain members that answer() reads when a request arrives, so a test
// changes the cloud's behaviour by assigning to login, refresh or countries between two calls. The
// service comes last among the members: it needs the peer's origin and the clock's address when
// built, and it is destroyed before both.
class SignIn : public ::testing::Test {
 protected:
  SignIn() : svc(Service::Options{{}, cloud.origin(), &clock, {}}) {}
  void SetUp() override { bindState(svc.root()); }

  Answer answer(const ScriptedPeer::Seen& s) {
    if (s.path == "/xeb/v1/public/login") return login;
    if (s.path == "/uas/v1/user/credential/refreshtoken") {
      // Runs after the first cloud step succeeded and before the second is answered, which is the
      // moment to change the state under a sign-in that is still going on.
      if (onRefresh) onRefresh();
      return refresh;
    }
    if (s.path == "/mat/v1/public/countries") return countries;
    return {404, "{}"};
  }

  HttpAnswer post(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    clock.advance(61s);  // a fresh limiter window for every attempt, unless a test says otherwise
    return svc.call({"POST", "/api/login", std::move(headers), body});
  }

  ManualClock clock;
  Answer login{200, kPhoneLogin};
  Answer refresh{200, kRefresh};
  Answer countries{200, R"({"success":true,"code":0,"data":[]})"};
  std::function<void()> onRefresh;
  ScriptedPeer cloud{[this](const ScriptedPeer::Seen& s) { return answer(s); }};
  Service svc;
};

TEST_F(SignIn, SavesTheCredentialProtectedAndOpensANewSession) {
  const std::string oldCookie = signInEmployee(svc.root());
  ASSERT_EQ(svc.get("/api/settings", {{"Cookie", oldCookie}}).status, 200);
  const std::int64_t before = svc.root().state().snapshot().employeeVersion;
  // A cached POS token (here a paused failure) of the earlier employee.
  Device d;
  d.id = "pos-1";
  d.ip = "127.0.0.1";
  d.port = 1;
  asio::io_context ioc;
  EXPECT_FALSE(runToCompletion(
      ioc, svc.root().authorization().deviceAuthorization(*svc.root().state().snapshot().binding, "", d)));
  EXPECT_EQ(svc.root().authorization().tokens().size(), 1u);

  auto a = post(R"({"zone":" +86 ","phone":" 13900000000 ","password":"pässword 1"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(
      a.body,
      R"({"code":0,"data":{"code":"E009","id":"e9","loginId":"+86-13900000000","name":"Wang Fang","phone":"13900000000","zone":"+86"},"success":true})"
      "\n");
  const std::string cookie = a.header("Set-Cookie").substr(0, a.header("Set-Cookie").find(';'));
  ASSERT_TRUE(cookie.starts_with("tavo_session="));
  EXPECT_EQ(svc.get("/api/settings", {{"Cookie", cookie}}).status, 200);
  EXPECT_EQ(svc.get("/api/settings", {{"Cookie", oldCookie}}).status, 401);
  EXPECT_EQ(svc.root().authorization().tokens().size(), 0u);

  State s = svc.root().state().snapshot();
  EXPECT_EQ(s.employeeVersion, before + 1);
  ASSERT_TRUE(s.employee);
  EXPECT_EQ(s.employee->password, "pässword 1");
  EXPECT_EQ(s.employee->user.unionId, "u9");
  // The file holds the password protected, never in the clear.
  const std::string file = readFile(svc.statePath());
  EXPECT_EQ(file.find("pässword 1"), std::string::npos);
  auto stored = bj::parse(file).at("employee").at("password").as_string();
  EXPECT_TRUE(isProtectedValue(stored));

  // What the cloud was sent: signed, the tenant header, members in alphabetical order.
  auto seen = cloud.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Tenant"), "t1");
  EXPECT_FALSE(seen[0].header("Sign").empty());
  EXPECT_EQ(seen[0].header("Deviceid"), "");
  auto body = bj::parse(seen[0].body).as_object();
  std::vector<std::string> names;
  for (const auto& m : body) names.emplace_back(m.key());
  EXPECT_EQ(names, (std::vector<std::string>{"appId", "orgId", "password", "phone", "tenant", "tenantPolicy",
                                             "timestamp", "validType", "zone"}));
  EXPECT_EQ(body.at("zone").as_string(), "+86");
  EXPECT_NE(body.at("password").as_string(), "pässword 1");
  EXPECT_TRUE(body.at("timestamp").is_int64());
  EXPECT_EQ(
      bj::parse(seen[1].body),
      bj::parse(
          R"({"appId":"kavrit-pos","orgId":"s1","tenant":"t1","token":"Bearer cloud-1","unionId":"u9","userId":"e9"})"));
}

TEST_F(SignIn, FormRules) {
  struct Case {
    std::string body;
    bool accepted;
  };
  // Starts with a comma and ends with the closing brace, so it completes an object that a case
  // leaves open after its last member.
  const std::string pw = R"(,"password":"pw"})";
  // The rules the cases pin down: a zone may have one leading plus and outer blanks, must be
  // digits not starting with 0, and six digits are too many; a phone has 3 to 20 ASCII digits, so
  // "12" and the 21-digit number fail and full-width digits do not count; a password has 1 to 256
  // bytes. A username beside the phone is refused, a requestId of 128 characters passes and an
  // authCode of 129 does not.
  std::vector<Case> cases{
      {R"({"zone":"+86","phone":"123")" + pw, true},
      {R"({"zone":"86","phone":"123")" + pw, true},
      {R"({"zone":" 86 ","phone":"12345678901234567890")" + pw, true},
      {R"({"zone":"086","phone":"123")" + pw, false},
      {R"({"zone":"0","phone":"123")" + pw, false},
      {R"({"zone":"123456","phone":"123")" + pw, false},
      {R"({"zone":"8a","phone":"123")" + pw, false},
      {R"({"zone":"++86","phone":"123")" + pw, false},
      {R"({"zone":"","phone":"123")" + pw, false},
      {R"({"zone":"86","phone":"12")" + pw, false},
      {R"({"zone":"86","phone":"123456789012345678901")" + pw, false},
      {R"({"zone":"86","phone":"138 0000")" + pw, false},
      {R"({"zone":"86","phone":"138-0000")" + pw, false},
      {R"({"zone":"86","phone":"１２３")" + pw, false},
      {R"({"username":"x","zone":"86","phone":"123")" + pw, false},
      {R"({"zone":"86","phone":"123","password":""})", false},
      {R"({"zone":"86","phone":"123","password":")" + std::string(256, 'p') + "\"}", true},
      {R"({"zone":"86","phone":"123","password":")" + std::string(257, 'p') + "\"}", false},
      {R"({"zone":"86","phone":"123","password":")" +
           [] {
             // This character takes three bytes in UTF-8, so 100 of them make 300 bytes. The
             // password is refused although it has far fewer than 256 characters: the limit counts
             // bytes.
             std::string s;
             for (int i = 0; i < 100; ++i) s += "密";
             return s;
           }() +
           "\"}",
       false},
      {R"({"zone":"86","phone":"123","requestId":")" + std::string(128, 'r') + "\"" + pw, true},
      {R"({"zone":"86","phone":"123","authCode":")" + std::string(129, 'a') + "\"" + pw, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto a = post(c.body);
    if (c.accepted) {
      EXPECT_EQ(a.status, 200) << a.body;
      // "86", " 86 " and "+86" are saved in one form, so the same number always gives the same
      // zone.
      EXPECT_EQ(svc.root().state().snapshot().employee->zone, "+86");
    } else {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(codeOf(a), "INVALID_PHONE_CREDENTIALS");
      // Every broken rule gives the same answer, which does not tell the caller which field was
      // wrong.
      EXPECT_EQ(messageOf(a), "请输入区号、手机号和密码");
    }
  }
  // The decoder's own refusals come first, each with its own message.
  struct Refusal {
    std::string body, message;
  };
  // One case for each way a body can fail to decode: empty, a leading byte order mark, cut off, a
  // number where text is due, an unknown member, a second object, and too long. The last has
  // 1,048,576 letters in the password alone, so the whole body is over 1 MiB; the size is
  // reported, not the form rule that such a password would also break.
  std::vector<Refusal> refusals{
      {"", "请求体为空，请在 Body 中选择 raw / JSON 并发送 JSON 对象"},
      {"\xEF\xBB\xBF{}", "请求体包含 UTF-8 BOM，请使用 UTF-8 无 BOM 编码"},
      {R"({"zone":"86")", "请求 JSON 不完整，请检查引号、括号和请求体是否发送完整"},
      {R"({"zone":86,"phone":"123","password":"pw"})", "请求体必须是 JSON 对象，且字段类型必须符合接口参数说明"},
      {R"({"zone":"86","phone":"123","password":"pw","extra":1})", "请求 JSON 格式或字段不正确"},
      {R"({"zone":"86","phone":"123","password":"pw"} {})", "请求只能包含一个 JSON 对象"},
      {R"({"zone":"86","phone":"123","password":")" + std::string(1 << 20, 'p') + "\"}",
       "请求体超过 1 MiB，请缩小请求范围"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.message);
    auto a = post(r.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(codeOf(a), "INVALID_BODY");
    EXPECT_EQ(messageOf(a), r.message);
  }
}

TEST_F(SignIn, TheEleventhAttemptInAMinuteIsRefusedBeforeItsBodyIsRead) {
  for (int i = 0; i < 10; ++i) {
    // Calls the service directly, because post() would move the clock and open a new window each
    // time. Bodies that cannot be read count as attempts too.
    auto a = svc.call({"POST", "/api/login", {}, "{"});
    EXPECT_EQ(codeOf(a), "INVALID_BODY");
  }
  // This body is valid, so only the limiter can have refused it.
  auto over = svc.call({"POST", "/api/login", {}, R"({"zone":"86","phone":"123","password":"pw"})"});
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(codeOf(over), "RATE_LIMITED");
  EXPECT_EQ(messageOf(over), "登录尝试过于频繁");
  // Ten unreadable bodies and one refusal: none of them reached the cloud.
  EXPECT_EQ(cloud.count("/xeb/v1/public/login"), 0u);
  // The calling-code list is not limited.
  EXPECT_EQ(svc.get("/api/login/countries").status, 200);
  clock.advance(61s);
  EXPECT_EQ(svc.call({"POST", "/api/login", {}, R"({"zone":"86","phone":"123","password":"pw"})"}).status, 200);
}

TEST_F(SignIn, WhatTheCloudAnswersAndNothingSavedOnFailure) {
  // The state file before any sign-in. Comparing its whole text after each failure catches any
  // write, not just a saved employee.
  const std::string before = readFile(svc.statePath());
  // One byte more than 1 MiB. Blanks after a JSON value are still valid JSON, so the answer they
  // are added to can fail only by its size.
  const std::string mb = std::string(1'048'577, ' ');
  struct Case {
    const char* name;
    Answer login, refresh;
    unsigned status;
    std::string code, message;
  };
  // Changes the first match only. The text to replace must occur in the answer: otherwise find()
  // gives npos and replace() throws, so a misspelt case stops the test instead of passing
  // unchanged.
  auto loginWith = [](const std::string& from, const std::string& to) {
    std::string s = kPhoneLogin;
    s.replace(s.find(from), from.size(), to);
    return Answer{200, s};
  };
  auto refreshWith = [](const std::string& from, const std::string& to) {
    std::string s = kRefresh;
    s.replace(s.find(from), from.size(), to);
    return Answer{200, s};
  };
  const Answer goodLogin{200, kPhoneLogin}, goodRefresh{200, kRefresh};
  const std::string rejected = "EMPLOYEE_LOGIN_REJECTED", invalid = "EMPLOYEE_LOGIN_INVALID_RESPONSE",
                    mismatch = "EMPLOYEE_CONTEXT_MISMATCH";
  const std::string invalidMsg = "员工登录服务返回无效响应", mismatchMsg = "员工登录返回的租户、门店或身份不匹配";
  // Three outcomes: an envelope that reports a refusal, or comes with an error status, gives 401
  // and passes on the cloud's message; an answer that cannot be read as the expected shape gives
  // 502; a readable one for the wrong person, store or tenant, or without a usable token, gives
  // 403. So a 500 with an envelope is a refusal, while a 500 with HTML is an invalid answer.
  std::vector<Case> cases{
      {"refused with 200",
       {200, R"({"success":false,"code":40001,"message":"手机号或密码错误"})"},
       goodRefresh,
       401,
       rejected,
       "员工登录失败：手机号或密码错误"},
      {"refused with 500 and an envelope",
       {500, R"({"success":true,"code":0,"message":"维护中"})"},
       goodRefresh,
       401,
       rejected,
       "员工登录失败：维护中"},
      {"refused without message", {403, R"({"code":1})"}, goodRefresh, 401, rejected, "员工登录失败："},
      {"500 that is not JSON", {500, "<html>oops</html>"}, goodRefresh, 502, invalid, invalidMsg},
      {"quoted code", {200, R"({"success":true,"code":"0","data":{}})"}, goodRefresh, 502, invalid, invalidMsg},
      {"empty body", {200, ""}, goodRefresh, 502, invalid, invalidMsg},
      {"array body", {200, "[]"}, goodRefresh, 502, invalid, invalidMsg},
      {"no data", {200, R"({"success":true,"code":0})"}, goodRefresh, 502, invalid, invalidMsg},
      {"data of the wrong shape", loginWith(R"("enabled":true)", R"("enabled":"yes")"), goodRefresh, 502, invalid,
       invalidMsg},
      {"over 1 MiB", {200, kPhoneLogin + mb}, goodRefresh, 502, invalid, invalidMsg},
      {"disabled", loginWith(R"("enabled":true)", R"("enabled":false)"), goodRefresh, 403, mismatch, mismatchMsg},
      {"blank bearer", loginWith("Bearer cloud-1", "Bearer    "), goodRefresh, 403, mismatch, mismatchMsg},
      {"lower-case bearer", loginWith("Bearer cloud-1", "bearer cloud-1"), goodRefresh, 403, mismatch, mismatchMsg},
      {"other store", loginWith(R"("org":{"id":"s1"})", R"("org":{"id":"s2"})"), goodRefresh, 403, mismatch,
       mismatchMsg},
      {"other tenant", loginWith(R"("tenant":"t1")", R"("tenant":"t2")"), goodRefresh, 403, mismatch, mismatchMsg},
      {"no union id", loginWith(R"("unionId":"u9")", R"("unionId":"")"), goodRefresh, 403, mismatch, mismatchMsg},
      {"no tenantOrg",
       {200, R"({"success":true,"code":0,"data":{"token":"Bearer x"}})"},
       goodRefresh,
       403,
       mismatch,
       mismatchMsg},
      {"refresh refused",
       goodLogin,
       {200, R"({"success":false,"code":40002,"message":"登录已失效"})"},
       401,
       rejected,
       "员工登录失败：登录已失效"},
      {"refresh for another person", goodLogin, refreshWith(R"("id":"e9")", R"("id":"e8")"), 403, mismatch,
       mismatchMsg},
      {"refresh with another union id", goodLogin, refreshWith(R"("unionId":"u9")", R"("unionId":"u8")"), 403, mismatch,
       mismatchMsg},
      {"refresh for another store", goodLogin, refreshWith(R"("org":{"id":"s1"})", R"("org":{"id":"s2"})"), 403,
       mismatch, mismatchMsg},
      {"refresh for another tenant", goodLogin, refreshWith(R"("tenant":"t1")", R"("tenant":"t2")"), 403, mismatch,
       mismatchMsg},
      {"refresh with a float lifetime", goodLogin, refreshWith("3600", "3600.5"), 502, invalid, invalidMsg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both answers are set for every case, so nothing is left over from the case before.
    login = c.login;
    refresh = c.refresh;
    auto a = post(R"({"zone":"86","phone":"13900000000","password":"pw"})");
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(codeOf(a), c.code);
    EXPECT_EQ(messageOf(a), c.message);
    // No cookie means that no session was opened, and the unchanged file means that no employee
    // was saved.
    EXPECT_TRUE(a.header("Set-Cookie").empty());
    EXPECT_EQ(readFile(svc.statePath()), before);
  }

  // A refresh whose user has no union id passes that check.
  login = goodLogin;
  refresh = refreshWith(R"("unionId":"u9")", R"("unionId":"")");
  // An empty union id is accepted only in this second answer; in the first it is a mismatch, as is
  // a different one here. The success also shows that the failures above left nothing behind that
  // blocks a later sign-in.
  EXPECT_EQ(post(R"({"zone":"86","phone":"13900000000","password":"pw"})").status, 200);
}

// One star stands for each hidden character: the 11 digits of 13900000000 become seven stars and
// 0000. The last four show only from seven digits on, so 1234567 gives three stars and 4567, while
// 123456 is hidden whole. A zone that breaks the form's rules shows as "+?", and an empty phone as
// "-".
TEST(MaskedPhone, KeepsTheCallingCodeAndTheLastFourDigits) {
  struct Case {
    const char *zone, *phone, *shown;
  };
  for (const Case& c : {
           Case{"+86", "13900000000", "+86 *******0000"},
           Case{" 593 ", "0991234567", "+593 ******4567"},
           Case{"86", "1234567", "+86 ***4567"},
           Case{"86", "123456", "+86 ******"},       // too short to show any of it
           Case{"86", "138\n0000", "+86 ********"},  // not digits: nothing shown, not even the line break
           Case{"8a", "13900000000", "+? *******0000"},
           Case{"86", "", "+86 -"},
       }) {
    SCOPED_TRACE(c.phone);
    EXPECT_EQ(maskedPhone(c.zone, c.phone), c.shown);
  }
  // The stars stop at 16, so an overlong input cannot stretch the log line.
  EXPECT_EQ(maskedPhone("86", std::string(500, '9')), "+86 " + std::string(16, '*') + "9999");
}

// The process log of one test, read back as text.
class LogCapture {
 public:
  // Redirects the log of the whole process, so only one capture can be active at a time.
  LogCapture() : file_(std::tmpfile()) { setLogSink(file_); }
  ~LogCapture() {
    // The sink is reset before the file is closed; in the other order a log line in between would
    // go to a closed file.
    setLogSink(nullptr);
    std::fclose(file_);
  }
  std::string text() {
    // Log lines may still sit in the stream's buffer, and C requires a flush or a seek between
    // writing and reading the same stream.
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    // Back to the end, so that log lines written after this call are appended and do not overwrite
    // the start.
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* file_;
};

TEST_F(SignIn, EveryAttemptIsLoggedWithTheNumberMaskedAndNoSecret) {
  // A local of the test, so it is gone, and the sink reset, before the fixture's service is
  // destroyed.
  LogCapture log;
  auto ok = post(R"({"zone":"86","phone":"13900000000","password":"pässword 1"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // Kept to check below that the session's value does not reach the log.
  const std::string cookie = ok.header("Set-Cookie").substr(0, ok.header("Set-Cookie").find(';'));
  login = {200, R"({"success":false,"code":40001,"message":"wrong password"})"};
  EXPECT_EQ(post(R"({"zone":"+86","phone":"13900000000","password":"guessed-1"})").status, 401);
  EXPECT_EQ(post(R"({"zone":"86","phone":"12","password":"guessed-2"})").status, 400);
  // A password that is a number fails in the decoder, before the form's rules, so this attempt is
  // logged as INVALID_BODY.
  EXPECT_EQ(post(R"({"zone":"86","phone":"13900000000","password":7})").status, 400);
  // The limiter: ten attempts in the minute, then refusals, logged once for the address.
  for (int i = 0; i < 12; ++i)
    svc.call({"POST", "/api/login", {}, R"({"zone":"86","phone":"1","password":"guessed-3"})"});

  const std::string text = log.text();
  // Each text begins at the blank before the message, so whatever opens the log line is not
  // compared. The closing line feed proves that nothing follows, such as the cloud's own message.
  for (const char* line : {
           " employee sign-in succeeded: +86 *******0000 (employee e9) from 127.0.0.1\n",
           " employee sign-in failed: +86 *******0000 from 127.0.0.1: EMPLOYEE_LOGIN_REJECTED\n",
           " employee sign-in failed: +86 ** from 127.0.0.1: INVALID_PHONE_CREDENTIALS\n",
           " sign-in limiter refused from 127.0.0.1 for /api/login\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  // A body that could not be read: whatever of the number was read is masked the same way.
  const auto invalidBody = text.find(" from 127.0.0.1: INVALID_BODY\n");
  ASSERT_NE(invalidBody, std::string::npos) << text;
  const auto lineStart = text.rfind('\n', invalidBody);
  // Cuts out the one line that ends in INVALID_BODY: from just after the line feed before it, or
  // from the start of the text if there is none. The check below asks only for the plus sign, as
  // how much of the number was read before the error is not fixed.
  const std::string line = text.substr(lineStart == std::string::npos ? 0 : lineStart + 1,
                                       invalidBody - (lineStart == std::string::npos ? 0 : lineStart + 1));
  EXPECT_NE(line.find(" employee sign-in failed: +"), std::string::npos) << line;
  std::size_t refusals = 0;
  for (auto at = text.find("sign-in limiter refused"); at != std::string::npos;
       at = text.find("sign-in limiter refused", at + 1))
    ++refusals;
  // The fourth post above opened this window and used one of its ten places. Nine of the twelve
  // calls therefore pass the limiter and three are refused, yet only one refusal is logged.
  EXPECT_EQ(refusals, 1u) << text;
  ASSERT_TRUE(cookie.starts_with("tavo_session="));
  // "guessed-" covers the three wrong passwords at once. The cloud's message is on the list too:
  // the caller gets it in the answer, but the log holds only the error code.
  for (const std::string& secret : {std::string("pässword 1"), std::string("guessed-"), std::string("13900000000"),
                                    std::string("Bearer cloud"), std::string("cloud-1"), std::string("cloud-2"),
                                    cookie.substr(cookie.find('=') + 1), std::string("wrong password")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
}

TEST_F(SignIn, ABindingRewrittenDuringTheLoginWinsOverIt) {
  const std::string before = readFile(svc.statePath());
  // Moves the binding to store s2 after the cloud has accepted the employee for s1. update() takes
  // the store's exclusive lock, so this would hang if the sign-in held that lock while waiting for
  // the cloud.
  onRefresh = [this] {
    auto r = svc.root().state().update([](State& s) -> Result<void> {
      s.binding->store.id = "s2";
      return {};
    });
    ASSERT_TRUE(r);
  };
  auto a = post(R"({"zone":"86","phone":"13900000000","password":"pw"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(codeOf(a), "CREDENTIALS_CHANGED");
  State s = svc.root().state().snapshot();
  EXPECT_FALSE(s.employee);
  // The refused sign-in left neither an employee nor a raised version, even though both cloud
  // answers were good.
  EXPECT_EQ(s.employeeVersion, 0);
  EXPECT_NE(readFile(svc.statePath()), before);  // only the rewrite
}

TEST_F(SignIn, CallingCodes) {
  // Entries without a usable code, such as null, "x", the six-digit 100000 and the empty object,
  // are left out without failing the list. " +86" loses its blank, "99999" gains its plus, "+1"
  // appears once although sent twice, and "ZONE" is read like "zone".
  countries = {
      200, R"({"success":true,"code":0,"data":[{"zone":" +86"},{"zone":86},{"zone":"+1"},{"zone":"001"},{"zone":"+1"},)"
           R"({"zone":"99999"},{"zone":"100000"},{"zone":null},{"zone":"x"},{"ZONE":"+44"},{}]})"};
  auto a = svc.get("/api/login/countries");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"code":0,"data":["+1","+44","+86","+99999"],"success":true})"
                    "\n");
  auto seen = cloud.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The request names only the tenant of the binding.
  EXPECT_EQ(seen[0].body, R"({"tenant":"t1"})");

  // No data counts as an empty list, but data of another shape is an invalid answer.
  countries = {200, R"({"success":true,"code":0,"data":null})"};
  EXPECT_EQ(svc.get("/api/login/countries").body, "{\"code\":0,\"data\":[],\"success\":true}\n");
  countries = {200, R"({"success":true,"code":0,"data":{"zone":"+86"}})"};
  EXPECT_EQ(codeOf(svc.get("/api/login/countries")), "EMPLOYEE_LOGIN_INVALID_RESPONSE");
}

TEST(SignInRefusals, WithoutBindingOrGateway) {
  // Both services are built alike and differ only in bindState(), so this first one has no gateway
  // either. Its answer shows that the binding is checked before the gateway.
  Service unbound;
  for (auto a : {unbound.get("/api/login/countries"),
                 unbound.call({"POST", "/api/login", {}, R"({"zone":"86","phone":"123","password":"pw"})"})}) {
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(codeOf(a), "STORE_NOT_BOUND");
  }
  Service noGateway;
  bindState(noGateway.root());
  for (auto a : {noGateway.get("/api/login/countries"),
                 noGateway.call({"POST", "/api/login", {}, R"({"zone":"86","phone":"123","password":"pw"})"})}) {
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(codeOf(a), "GATEWAY_NOT_CONFIGURED");
  }
}

// The exchange itself: a peer that is gone or too slow is unavailable, never a hang.
TEST(CredentialRequest, UnreachableOrSlowPeers) {
  ScriptedPeer slow([](const ScriptedPeer::Seen&) {
    return Answer{200, R"({"success":true,"code":0,"data":{}})", 2s};
  });
  unsigned short closed;
  asio::io_context ioc;
  {
    asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  http::Client client(ioc.get_executor(), 300ms);
  const Binding binding{"t1", Store{"s1", "", ""}, "", ""};
  for (const std::string& url : {slow.origin() + "/x", "http://127.0.0.1:" + std::to_string(closed) + "/x"}) {
    SCOPED_TRACE(url);
    DataDecoder ignore = [](const bj::value&) -> Result<void> { return {}; };
    auto r = runToCompletion(ioc, credentialRequest(client, systemClock(), url, binding, "{}", "dev-1", ignore));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 503);
    EXPECT_EQ(r.error().code, "EMPLOYEE_LOGIN_UNAVAILABLE");
    EXPECT_EQ(r.error().message, "无法连接员工登录服务，请检查网络或设备连接");
  }
  EXPECT_EQ(slow.seen().at(0).header("Deviceid"), "dev-1");

  // An answer that breaks off after its head is an invalid answer, not a missing one.
  CutOffPeer cut;
  DataDecoder ignore = [](const bj::value&) -> Result<void> { return {}; };
  auto r =
      runToCompletion(ioc, credentialRequest(client, systemClock(), cut.origin() + "/x", binding, "{}", "", ignore));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "EMPLOYEE_LOGIN_INVALID_RESPONSE");
}

// The word must be "Bearer" in exactly this case, followed by a space and at least one character
// that is not blank. Extra blanks around the token are allowed, but a tab and spaces alone are no
// token.
TEST(LoginHelpers, ValidBearer) {
  EXPECT_TRUE(validBearer("Bearer x"));
  EXPECT_TRUE(validBearer("Bearer  x "));
  EXPECT_FALSE(validBearer("Bearer "));
  EXPECT_FALSE(validBearer("Bearer \t "));
  EXPECT_FALSE(validBearer("bearer x"));
  EXPECT_FALSE(validBearer("Bearerx"));
  EXPECT_FALSE(validBearer(""));
}

}  // namespace
}  // namespace tavo::testing
