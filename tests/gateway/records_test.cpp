// Records queries of the query gateway alone (a state store, a client, the device service and the
// device authorization; no service around it) against a scripted POS: what counts as an answer,
// token replacement, limits.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <atomic>

#include "auth/device_authorization.hpp"
#include "devices/device_service.hpp"
#include "fakes/run.hpp"
#include "fakes/scripted_peer.hpp"
#include "fakes/service.hpp"
#include "gateway/query_gateway.hpp"

namespace tavo::testing {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using Answer = ScriptedPeer::Answer;

constexpr std::string_view kLoginPath = "/v1/user/credential/login";
constexpr std::string_view kQueryPath = "/v1/t1/device/query";

// Only the token varies; the user, tenant and store in the envelope fit the binding that SetUp
// saves.
std::string loginEnvelope(const std::string& token) {
  return R"({"success":true,"code":0,"message":"ok","data":{"user":{"id":"e1","tenant":"t1"},"org":{"id":"s1"},"token":")" +
         token + R"(","expireInSeconds":7200}})";
}

// Sends records queries through posRecordsQuery to a scripted POS that also serves the logins. A
// test sets script, sets queries back to 0 and calls query(), then reads the outcome and the two
// counters. loginCount is not set back, so it tells how often a token was fetched over the whole
// test.
class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    store = openTestStore(dir);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->update([](State& s) -> Result<void> {
      // The binding takes over the device number the store already has, so binding does not change
      // the service's own identity.
      s.binding = Binding{"t1", Store{"s1", "S001", "Store One"}, s.deviceSN, "remote-1"};
      return {};
    }));
    // The binding comes first, then the employee, as query() needs both: it reads the binding for
    // the request and the employee's version.
    signIn();
    auto client = std::make_shared<http::Client>(ioc.get_executor(), kRequestTimeout);
    DeviceService::Settings settings;
    settings.localPOS = Device{};
    settings.localPOS->ip = "127.0.0.1";
    settings.localPOS->port = 1;  // where nothing answers
    settings.backgroundRefresh = false;
    settings.interface = "tavo-test-none";  // no multicast leaves the machine
    auto devices = DeviceService::make(store, client, systemClock(), ioc.get_executor(), settings);
    // The authorization shares the device service's health record, so both work from one view of
    // the devices.
    auto authorization = DeviceAuthorization::make(store, client, systemClock(), nullptr, devices->sharedHealth());
    gateway = QueryGateway::make(store, devices, authorization, systemClock(), kRequestTimeout);
    // dev is the device the token is fetched for. It points to the scripted POS even when a test
    // sends the query itself to another address.
    dev.id = "pos-1";
    dev.ip = "127.0.0.1";
    dev.port = pos.port();
  }

  // Saves the test employee's credential, as a sign-in would.
  void signIn() {
    ASSERT_TRUE(store->update([](State& s) -> Result<void> {
      s.employee = testEmployee();
      // Each sign-in raises the version, even for the same employee, and this is how work begun
      // earlier is told from work begun now.
      s.employeeVersion += 1;
      return {};
    }));
  }

  // The POS: logins give Bearer t1, t2, ...; queries get the next scripted answer (the last one
  // repeats).
  Answer answer(const ScriptedPeer::Seen& s) {
    // The counter is raised before use, so the first login gives Bearer t1 and the second Bearer
    // t2. Logins do not use up an entry of the script.
    if (s.path == kLoginPath) return {200, loginEnvelope("Bearer t" + std::to_string(++loginCount)), {}};
    // With two entries the indexes run 0, 1, 1 and so on. The script must hold at least one entry
    // before a query arrives, since size() - 1 wraps round on an empty one.
    std::size_t i = std::min(queries++, script.size() - 1);
    return script[i];
  }

  // Flattens the gateway's answer: records is what the decoder counted, and kind is set only on a
  // failure.
  struct Outcome {
    Result<void> result;
    std::size_t records = 0;
    std::optional<RecordsFailureKind> kind;  // of a failure
  };
  // An empty url means the scripted POS and a negative version means the current employee. A test
  // passes its own url to reach another peer, or an older version to play late work.
  Outcome query(std::string url = {}, std::int64_t version = -1) {
    if (url.empty()) url = pos.origin() + std::string(kQueryPath);
    if (version < 0) version = store->snapshot().employeeVersion;
    // The count is shared with the decoder, so it can be read here after the decoder has been
    // handed over. It stays 0 if the decoder is not run.
    auto records = std::make_shared<std::size_t>(0);
    QueryGateway::RecordsDecoder decode = [records](const bj::array& a) -> Result<void> {
      *records = a.size();
      return {};
    };
    Binding binding = *store->snapshot().binding;
    auto r = runToCompletion(
        ioc, gateway->posRecordsQuery(binding, version, url, R"({"page":0,"pageSize":10})", dev, decode));
    // The failure carries an error and a kind side by side, and they are split here so that tests
    // can check each alone.
    if (!r) return {std::unexpected(r.error().error), *records, r.error().kind};
    return {Result<void>{}, *records, std::nullopt};
  }

  static constexpr std::chrono::seconds kRequestTimeout{10};  // the service's default
  TempDir dir;
  asio::io_context ioc;  // before the client: it may keep connections made on it
  std::shared_ptr<StateStore> store;
  std::shared_ptr<QueryGateway> gateway;
  std::vector<Answer> script;
  std::atomic<int> loginCount{0};
  std::atomic<std::size_t> queries{0};
  // The handler uses script and the counters, so the peer is declared after them and destroyed
  // before them.
  ScriptedPeer pos{[this](const ScriptedPeer::Seen& s) { return answer(s); }};
  Device dev;
};

std::string ok(const std::string& records) { return R"({"success":true,"code":0,"data":{"records":)" + records + "}}"; }

TEST_F(Records, WhatCountsAsAnAnswer) {
  // 4,194,304 is 4 x 1024 x 1024. The body is filled up with spaces after the closing brace, which
  // JSON allows, so the size changes and the meaning does not.
  const std::string exact = [] {
    std::string b = ok("[]");
    b.append(4'194'304 - b.size(), ' ');
    return b;
  }();
  struct Case {
    const char* name;
    Answer answer;
    bool success;
    std::size_t records;
  };
  // A success needs HTTP 200, success true, an unquoted code 0 and a records member that is an
  // array or null. The last row shows that a second value after a complete answer spoils it.
  std::vector<Case> cases{
      {"records", {200, ok(R"([{"id":"a"},{"id":"b"}])")}, true, 2},
      {"records null: empty", {200, ok("null")}, true, 0},
      {"member names in any case", {200, R"({"SUCCESS":true,"Code":0,"Data":{"Records":[1]}})"}, true, 1},
      {"exactly 4 MiB", {200, exact}, true, 0},
      {"one byte over 4 MiB", {200, exact + " "}, false, 0},
      {"status 201", {201, ok("[]")}, false, 0},
      {"code absent", {200, R"({"success":true,"data":{"records":[]}})"}, false, 0},
      {"code quoted", {200, R"({"success":true,"code":"0","data":{"records":[]}})"}, false, 0},
      {"success absent", {200, R"({"code":0,"data":{"records":[]}})"}, false, 0},
      {"records absent", {200, R"({"success":true,"code":0,"data":{}})"}, false, 0},
      {"records not an array", {200, ok("{}")}, false, 0},
      {"success true with code 40002 is no refusal",
       {200, R"({"success":true,"code":40002,"data":{"records":[]}})"},
       false,
       0},
      {"not JSON", {200, "<html>busy</html>"}, false, 0},
      {"empty body", {200, ""}, false, 0},
      {"two values", {200, ok("[]") + ok("[]")}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = {c.answer};
    // The index into the script starts again with each case, and the count checked below then
    // belongs to this case alone.
    queries = 0;
    auto out = query();
    if (c.success) {
      ASSERT_TRUE(out.result) << out.result.error().code;
      EXPECT_EQ(out.records, c.records);
    } else {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error().status, 502);
      EXPECT_EQ(out.result.error().code, "POS_MEMBER_LOOKUP_FAILED");
      EXPECT_EQ(out.result.error().message, "POS 会员开票信息查询失败或返回无效响应");
    }
    // One request per case: an unusable answer is not asked for again, and code 40002 beside
    // success true does not lead to a new login.
    EXPECT_EQ(queries.load(), 1u);
  }
  // One login served every query.
  EXPECT_EQ(loginCount.load(), 1);
}

// A refused token is dropped, a new login is made and the query is sent once more. A second
// refusal ends the query.
TEST_F(Records, ARefusedTokenIsReplacedOnce) {
  struct Case {
    const char* name;
    Answer refusal;
  };
  std::vector<Case> cases{
      {"HTTP 401", {401, "unauthorized"}},
      {"code 40002 without success", {200, R"({"success":false,"code":40002})"}},
      {"code 40002 with success null", {200, R"({"success":null,"code":40002})"}},
  };
  script = {{200, ok("[]")}};
  ASSERT_TRUE(query().result);  // a cached token to refuse
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken after the earlier queries, so the check at the end of the loop counts only the login
    // this refusal causes.
    const int before = loginCount.load();
    // The refusal answers the first attempt and the three records the second, so a count of 3 can
    // only come from the repeated query.
    script = {c.refusal, {200, ok("[1,2,3]")}};
    queries = 0;
    auto out = query();
    ASSERT_TRUE(out.result) << out.result.error().code;
    EXPECT_EQ(out.records, 3u);
    // The second request carries the token of the new login.
    auto seen = pos.seen();
    // In the first case the cached token is Bearer t1 and the repeated query must carry Bearer t2;
    // the next two cases move on to t3 and t4.
    EXPECT_EQ(seen.back().header("Authorization"), "Bearer t" + std::to_string(loginCount.load()));
    EXPECT_EQ(seen.back().header("Tenant"), "t1");
    EXPECT_EQ(seen.back().header("Deviceid"), "pos-1");
    // Both attempts carry the whole query.
    ASSERT_GE(seen.size(), 3u);
    // The last three requests are the refused query, the login and the repeated query, so the
    // first attempt is third from the end.
    EXPECT_EQ(seen[seen.size() - 3].body, R"({"page":0,"pageSize":10})");
    EXPECT_EQ(seen.back().body, R"({"page":0,"pageSize":10})");
    EXPECT_EQ(loginCount.load(), before + 1);
  }

  // The single 401 repeats, so the fresh token is refused as well. The two queries counted below
  // show that there is no third attempt.
  script = {{401, ""}};
  queries = 0;
  auto twice = query();
  ASSERT_FALSE(twice.result);
  EXPECT_EQ(twice.result.error().status, 502);
  EXPECT_EQ(twice.result.error().code, "POS_AUTH_REJECTED");
  EXPECT_EQ(twice.result.error().message, "POS 拒绝员工认证，请重新登录员工账号");
  // An authentication failure is not of the lookup kind, so a caller can tell it from a query that
  // failed at the device.
  EXPECT_EQ(twice.kind, RecordsFailureKind::other);
  EXPECT_EQ(queries.load(), 2u);
}

TEST_F(Records, NoAnswerAndEmployeeChanges) {
  script = {{200, ok("[]")}};
  // A device that refuses connections (the token comes from the scripted POS).
  unsigned short closed;
  {
    // Port 0 lets the system pick a free port. The acceptor is closed at the end of this block,
    // and the number is used after that, when nothing listens on it.
    asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  auto gone = query("http://127.0.0.1:" + std::to_string(closed) + std::string(kQueryPath));
  ASSERT_FALSE(gone.result);
  EXPECT_EQ(gone.result.error().status, 504);
  EXPECT_EQ(gone.result.error().code, "POS_MEMBER_LOOKUP_FAILED");
  EXPECT_EQ(gone.result.error().message, "POS 会员开票信息查询连接失败或超时");
  EXPECT_EQ(gone.kind, RecordsFailureKind::lookup);

  // This peer is reached but gives no complete answer, so the status is 502, where a refused
  // connection gave 504. The code and the kind are the same for both.
  CutOffPeer cut;
  auto broken = query(cut.origin() + std::string(kQueryPath));
  ASSERT_FALSE(broken.result);
  EXPECT_EQ(broken.result.error().status, 502);
  EXPECT_EQ(broken.result.error().code, "POS_MEMBER_LOOKUP_FAILED");
  EXPECT_EQ(broken.kind, RecordsFailureKind::lookup);

  // Work that began under an earlier employee sends nothing.
  const std::int64_t old = store->snapshot().employeeVersion;
  // Raises the version by one, so the number saved just before is now out of date although the
  // employee is the same person.
  signIn();
  queries = 0;
  auto changed = query({}, old);
  ASSERT_FALSE(changed.result);
  EXPECT_EQ(changed.result.error().status, 409);
  EXPECT_EQ(changed.result.error().code, "CREDENTIALS_CHANGED");
  EXPECT_EQ(changed.kind, RecordsFailureKind::other);
  // The version is checked before sending: no query reached the POS.
  EXPECT_EQ(queries.load(), 0u);

  // No saved employee: the token's failure ends the query as it is.
  ASSERT_TRUE(store->update([](State& s) -> Result<void> {
    // query() then passes the current version, so this failure comes from the missing employee and
    // not from a changed one.
    s.employee.reset();
    return {};
  }));
  auto none = query();
  ASSERT_FALSE(none.result);
  EXPECT_EQ(none.result.error().code, "EMPLOYEE_REQUIRED");
}

}  // namespace
}  // namespace tavo::testing
