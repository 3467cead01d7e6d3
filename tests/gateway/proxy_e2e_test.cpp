// The query proxy end to end: the running service in front of a simulated POS device on loopback.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <thread>

#include "core/crypto.hpp"
#include "fakes/service.hpp"
#include "fakes/sim_employee.hpp"
#include "possim/simulator.hpp"

namespace tavo::testing {
namespace {

namespace bj = boost::json;
using possim::CannedAnswer;

possim::Scenario storeScenario() {
  possim::Scenario s = possim::defaultScenario();
  // As bindState and signInEmployee write the state.
  s.tenant = "t1";
  s.storeId = "s1";
  s.storeCode = "S001";
  s.storeName = "Store One";
  possim::DeviceSpec d;
  d.address = "127.0.0.2";
  d.port = 0;
  d.deviceId = "pos-1";
  d.deviceCode = "01";
  s.devices = {d};
  s.cloud.enabled = false;
  s.employees = {testing::signedInSimEmployee()};
  return s;
}

class ProxyEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.start());
    simThread = std::thread([this] { io.run(); });
    bindState(svc.root());
    signInEmployee(svc.root());
    auto s = svc.root().state().snapshot();
    auth = "Basic " + crypto::base64(s.basicUsername + ":" + s.password);
    Device d;
    d.ip = "127.0.0.2";
    d.port = sim.devicePort(0);
    d.id = "pos-1";
    d.code = "01";
    d.tenant = "t1";
    d.storeId = "s1";
    d.online = true;
    d.lastSeen = d.checkedAt = svc.root().clock().now();
    svc.root().devices().registry().put(d);

    auto first = query("/openapi/v1/retailorder/query", "{}");
    ASSERT_EQ(first.status, 200) << first.body;
    sim.resetCounts();  // the employee's token for the device is cached from here on
  }
  void TearDown() override {
    sim.stop();
    if (simThread.joinable()) simThread.join();
  }

  HttpAnswer query(const std::string& path, const std::string& body) {
    return svc.call({"POST",
                     path,
                     {{"Authorization", auth}, {"x-device-code", " 01 "}, {"Content-Type", "application/json"}},
                     body});
  }
  void can(const std::string& devicePath, unsigned status, std::string body, std::size_t times = 0,
           std::chrono::milliseconds delay = {}, std::string type = "application/json; charset=utf-8") {
    sim.scriptAnswer(0, devicePath,
                     CannedAnswer{status, type, std::make_shared<const std::string>(std::move(body)), delay}, times);
  }
  static std::string codeOf(const HttpAnswer& a) {
    auto v = bj::parse(a.body);
    const auto& c = v.at("code");
    return c.is_string() ? std::string(c.get_string()) : std::to_string(c.to_number<int>());
  }

  boost::asio::io_context io;
  possim::Simulator sim{io, storeScenario(), {.log = false, .clock = {}}};
  std::thread simThread;
  Service svc{Service::Options{.backgroundRefresh = false}};  // the test counts the device's calls
  std::string auth;
  const std::string ordersPath = "/v1/t1/retailorder/query";
  const std::string logins = "/v1/user/credential/login";
};

TEST_F(ProxyEndToEnd, EveryPathIsForwardedAndRelayed) {
  struct Case {
    std::string path, body, devicePath;
  } cases[] = {
      {"/openapi/v1/company/query", "{}", "/v1/t1/company/query"},
      {"/openapi/v1/keyaccount/query", R"({"fetchParts":["customers"]})", "/kv/t1/keyaccount/query"},
      {"/openapi/v1/retailorder/query", R"({"pageSize":2,"fetchParts":["lines"]})", ordersPath},
      {"/openapi/v1/retailreturn/query", "{}", "/v1/t1/retailreturn/query"},
      {"/openapi/v1/retailtransaction/query", R"({"sorters":[{"property":"payDate","direction":"desc"}]})",
       "/v1/t1/retailTransaction/query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::size_t before = sim.deviceRequestCount(0, c.devicePath);
    auto a = query(c.path, c.body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(a.body.starts_with(R"({"success":true,"code":0,)")) << a.body.substr(0, 200);
    EXPECT_EQ(sim.deviceRequestCount(0, c.devicePath), before + 1);
  }
  // The cached token served every query.
  EXPECT_EQ(sim.deviceRequestCount(0, logins), 0u);
}

TEST_F(ProxyEndToEnd, DeviceAnswersAndFailures) {
  const std::string odd = "{ \"success\" : true,\"code\":0, \"data\":{\"n\":1.50e0,\"big\":123456789012345678901} }\n";
  std::string exact = R"({"success":true,"code":0,"data":")" + std::string(16'777'216 - 64, 'x') + R"("})";
  exact.resize(16'777'216, ' ');  // white space after the value is part of a valid answer
  ASSERT_EQ(exact.size(), 16'777'216u);
  struct Case {
    const char* name;
    unsigned status;
    std::string body, type;
    unsigned want;
    std::string code;  // empty: relayed byte for byte
  } cases[] = {
      {"relayed as sent", 200, odd, "application/json", 200, ""},
      {"2xx and success false is relayed", 202, R"({"success":false,"code":7,"message":"x"})", "application/json", 200,
       ""},
      {"exactly 16 MiB", 200, exact, "application/json", 200, ""},
      {"16 MiB and one byte", 200, exact + " ", "application/json", 502, "POS_RESPONSE_TOO_LARGE"},
      {"500 with an envelope", 500, R"({"success":false,"code":1})", "application/json", 502, "POS_HTTP_ERROR"},
      {"HTML page", 502, "<html><body>Bad gateway</body></html>", "text/html", 502, "POS_INVALID_RESPONSE"},
      {"code not an integer", 200, R"({"success":true,"code":"0"})", "application/json", 502, "POS_INVALID_RESPONSE"},
      {"redirect is not followed", 302, R"({"success":true,"code":0})", "application/json", 502, "POS_HTTP_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    can(ordersPath, c.status, c.body, 1, {}, c.type);
    auto a = query("/openapi/v1/retailorder/query", "{}");
    EXPECT_EQ(a.status, c.want);
    if (c.code.empty()) {
      EXPECT_TRUE(a.body == c.body) << a.body.size() << " bytes";
    } else {
      EXPECT_EQ(codeOf(a), c.code) << a.body;
    }
  }
}

TEST_F(ProxyEndToEnd, RefusedTokenIsReplacedOnce) {
  ASSERT_EQ(query("/openapi/v1/retailorder/query", "{}").status, 200);
  ASSERT_EQ(sim.deviceRequestCount(0, logins), 0u);
  // The device forgets every token: the first send is refused, a fresh login's token is accepted
  // (the device only accepts tokens it issued, so the retry carries the new one).
  sim.expireAllTokens();
  auto a = query("/openapi/v1/retailorder/query", "{}");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(sim.deviceRequestCount(0, logins), 1u);

  // Refused twice.
  can(ordersPath, 401, R"({"success":false,"code":40100})", 2);
  auto twice = query("/openapi/v1/retailorder/query", "{}");
  EXPECT_EQ(twice.status, 502);
  EXPECT_EQ(
      twice.body,
      "{\"code\":\"POS_AUTH_REJECTED\",\"message\":\"POS 拒绝员工认证，请重新登录员工账号\",\"success\":false}\n");
  // 40002 in a failed envelope counts as a refusal too; in a successful one it does not.
  can(ordersPath, 200, R"({"success":false,"code":40002})", 2);
  EXPECT_EQ(codeOf(query("/openapi/v1/retailorder/query", "{}")), "POS_AUTH_REJECTED");
  can(ordersPath, 200, R"({"success":true,"code":40002})", 1);
  EXPECT_EQ(query("/openapi/v1/retailorder/query", "{}").status, 200);
}

TEST_F(ProxyEndToEnd, EmployeeSignInDuringAQuery) {
  can(ordersPath, 200, R"({"success":true,"code":0,"data":null})", 1, std::chrono::milliseconds(800));
  auto pending = std::async(std::launch::async, [&] { return query("/openapi/v1/retailorder/query", "{}"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  signInEmployee(svc.root());
  auto a = pending.get();
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "{\"code\":\"CREDENTIALS_CHANGED\",\"message\":\"员工已变化，请重试查询\",\"success\":false}\n");
}

TEST_F(ProxyEndToEnd, DeviceStateAfterTheProbe) {
  // The device changes between the re-probe of the resolution and the proxy's own probe: the
  // first status (or echo) answer is canned with the old state, the next is the device's own.
  sim.setDeviceCode(0, "02");
  can("/v1/manager/status", 200,
      R"({"success":true,"code":0,"data":{"tenant":"t1","storeId":"s1","deviceId":"pos-1","deviceCode":"01","state":"enabled"}})",
      1);
  auto changed = query("/openapi/v1/retailorder/query", "{}");
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.body,
            "{\"code\":\"DEVICE_CODE_CHANGED\",\"message\":\"POS 显示编号已变化，请刷新后重试\",\"success\":false}\n");
  EXPECT_EQ(sim.deviceRequestCount(0, ordersPath), 0u);

  sim.setDeviceCode(0, "01");
  Device again = *svc.root().devices().registry().get("127.0.0.2:" + std::to_string(sim.devicePort(0)));
  again.code = "01";
  svc.root().devices().registry().put(again);
  ASSERT_EQ(query("/openapi/v1/retailorder/query", "{}").status, 200);
  sim.setDeviceReady(0, false);
  can("/v1/manager/echo", 200, R"({"success":true,"code":0,"data":"already=true"})", 1);
  auto offline = query("/openapi/v1/retailorder/query", "{}");
  EXPECT_EQ(offline.status, 503);
  EXPECT_EQ(codeOf(offline), "DEVICE_OFFLINE");
  // The message is the probe's own text, as the registry keeps it.
  auto stored = svc.root().devices().registry().get("127.0.0.2:" + std::to_string(sim.devicePort(0)));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->online);
  EXPECT_EQ(std::string(bj::parse(offline.body).at("message").as_string()), stored->error);
  EXPECT_EQ(sim.deviceRequestCount(0, ordersPath), 1u);
}

TEST_F(ProxyEndToEnd, HangingDeviceTimesOut) {
  can(ordersPath, 200, R"({"success":true,"code":0})", 1, std::chrono::seconds(30));
  auto started = std::chrono::steady_clock::now();
  auto a = query("/openapi/v1/retailorder/query", "{}");
  EXPECT_EQ(a.status, 504);
  EXPECT_EQ(codeOf(a), "POS_TIMEOUT");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
}

TEST_F(ProxyEndToEnd, RetailOrderDetailEnrichment) {
  auto detail = [&](const std::string& id) {
    auto a = query("/openapi/v1/retailorder/get", R"({"id":")" + id + R"("})");
    return std::make_pair(a, a.status == 200 ? bj::parse(a.body) : bj::value());
  };
  const std::string forms = "/v1/t1/form/document/kavrit/";
  struct Case {
    std::string order;
    int ticketType;
    std::string customerId;  // empty: memberCustomer null
  } cases[] = {
      {"ro-1-0001", 1, "cust-001"},  // latest invoice information cif
      {"ro-1-0003", 3, "cust-003"},  // dni
      {"ro-1-0004", 4, ""},          // code 444, no link
      {"ro-1-0005", 4, "cust-004"},  // code 444, customer without invoice information
      {"ro-1-0006", 1, "cust-005"},  // " CIF "
      {"ro-1-0007", 5, "cust-006"},  // ruc
      {"ro-1-0010", 5, ""},          // link to a customer without a local record
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    auto [a, v] = detail(c.order);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(v.at("data").at("ticketTypeId"), c.ticketType);
    if (c.customerId.empty()) {
      EXPECT_TRUE(v.at("data").at("memberCustomer").is_null());
    } else {
      EXPECT_EQ(v.at("data").at("memberCustomer").at("id"), c.customerId.c_str());
    }
    EXPECT_EQ(v.at("data").at("id"), c.order.c_str());
    // Keys in ascending order, compact.
    EXPECT_TRUE(a.body.starts_with(R"({"code":0,"data":{)")) << a.body.substr(0, 80);
  }

  // No member: no form query at all.
  sim.resetCounts();
  auto [none, nv] = detail("ro-1-0011");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(nv.at("data").at("ticketTypeId"), 5);
  EXPECT_TRUE(nv.at("data").at("memberCustomer").is_null());
  EXPECT_EQ(sim.deviceRequestCount(0, forms + "CustomerMember/query"), 0u);

  // Two master customers: refused, and neither the customer nor the invoice query is sent.
  sim.resetCounts();
  auto [several, sv] = detail("ro-1-0009");
  EXPECT_EQ(several.status, 502);
  EXPECT_EQ(several.body,
            "{\"code\":\"POS_MEMBER_LOOKUP_FAILED\",\"message\":\"POS 会员存在多个主顾客，无法确定开票信息\","
            "\"success\":false}\n");
  EXPECT_EQ(sim.deviceRequestCount(0, forms + "MatCustomer/query"), 0u);
  EXPECT_EQ(sim.deviceRequestCount(0, forms + "CustomerInfo/query"), 0u);

  // An unknown order (data null) comes back as the device sent it; so does a failed envelope.
  const std::string getPath = "/v1/t1/retailorder/get";
  can(getPath, 200, "{\"success\":true, \"code\":0, \"data\":null}", 1);
  EXPECT_EQ(detail("x").first.body, "{\"success\":true, \"code\":0, \"data\":null}");
  can(getPath, 200, "{\"success\":false, \"code\":5, \"data\":{}}", 1);
  EXPECT_EQ(detail("x").first.body, "{\"success\":false, \"code\":5, \"data\":{}}");
  // A detail whose data is not an object.
  can(getPath, 200, R"({"success":true,"code":0,"data":[1]})", 1);
  auto bad = detail("x").first;
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.body,
            "{\"code\":\"POS_INVALID_RESPONSE\",\"message\":\"POS 零售单查询返回无效记录格式\",\"success\":false}\n");
  // A memberCustomer the device sent itself is replaced.
  can(getPath, 200, R"({"success":true,"code":0,"data":{"id":"o","memberCustomer":{"id":"stale"}}})", 1);
  auto [replaced, rv] = detail("o");
  ASSERT_EQ(replaced.status, 200);
  EXPECT_EQ(replaced.body, R"({"code":0,"data":{"id":"o","memberCustomer":null,"ticketTypeId":5},"success":true})");

  // The customer record goes back as the device wrote it, compact: numbers beyond a double keep
  // their digits (1e400 once came back as inf, which is not JSON).
  can(forms + "MatCustomer/query", 200,
      R"({"success":true,"code":0,"Data":{"records":[ {"id":"cust-001", "credit":1e400, "rate":0.1000000000000000055511151231257827,)"
      R"( "big":123456789012345678901234567890, "n":-0, "note":"a \"b\" <c>"} ]}})",
      1);
  auto [big, bv] = detail("ro-1-0001");
  ASSERT_EQ(big.status, 200) << big.body;
  EXPECT_NE(
      big.body.find(R"("memberCustomer":{"id":"cust-001","credit":1e400,"rate":0.1000000000000000055511151231257827,)"
                    R"("big":123456789012345678901234567890,"n":-0,"note":"a \"b\" <c>"})"),
      std::string::npos)
      << big.body;
  EXPECT_EQ(bv.at("data").at("ticketTypeId"), 1);
}

}  // namespace
}  // namespace tavo::testing

namespace tavo::testing {
namespace {

// Broken devices never hold a query beyond its deadlines: each call to the device ends within the
// request time-out (10 s), each probe within its 3 s, and the answer read stops at 16 MiB.
TEST_F(ProxyEndToEnd, BrokenDevicesNeverHoldAQueryPastItsDeadlines) {
  const std::string statusPath = "/v1/manager/status";
  auto piece = std::make_shared<const std::string>(R"({"success":true,"code":0,"data":[)" + std::string(65536, ' '));
  auto byte = std::make_shared<const std::string>(" ");
  struct Case {
    const char* name;
    std::string path;
    CannedAnswer answer;
    unsigned want;
    std::vector<std::string> codes;  // any of these
    std::chrono::seconds within;
  } cases[] = {
      {"query answer reset",
       ordersPath,
       CannedAnswer{.body = byte, .delivery = possim::Delivery::Reset},
       504,
       {"POS_TIMEOUT"},
       std::chrono::seconds(5)},
      {"query answer that never ends",
       ordersPath,
       CannedAnswer{.body = piece, .delivery = possim::Delivery::Endless},
       502,
       {"POS_RESPONSE_TOO_LARGE"},
       std::chrono::seconds(12)},
      {"query answer trickling a byte every 100 ms",
       ordersPath,
       CannedAnswer{.body = byte, .delivery = possim::Delivery::Endless, .interval = std::chrono::milliseconds(100)},
       0,
       {"POS_TIMEOUT", "POS_RESPONSE_TOO_LARGE"},
       std::chrono::seconds(16)},
      {"query answer of broken JSON",
       ordersPath,
       CannedAnswer{.body = std::make_shared<const std::string>(R"({"success":true,"code":0,"data":{"records":[)")},
       502,
       {"POS_INVALID_RESPONSE"},
       std::chrono::seconds(5)},
      {"status answer reset",
       statusPath,
       CannedAnswer{.body = byte, .delivery = possim::Delivery::Reset},
       503,
       {"DEVICE_OFFLINE"},
       std::chrono::seconds(5)},
      {"status answer trickling",
       statusPath,
       CannedAnswer{.body = byte, .delivery = possim::Delivery::Endless, .interval = std::chrono::milliseconds(100)},
       503,
       {"DEVICE_OFFLINE"},
       std::chrono::seconds(10)},
      {"status answer of broken JSON",
       statusPath,
       CannedAnswer{.body = std::make_shared<const std::string>(R"({"success":true,"code":0,"data":{"tenant":)")},
       503,
       {"DEVICE_OFFLINE"},
       std::chrono::seconds(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clearScripts(0);
    sim.scriptAnswer(0, c.path, c.answer);
    auto started = std::chrono::steady_clock::now();
    auto a = query("/openapi/v1/retailorder/query", "{}");
    auto took = std::chrono::steady_clock::now() - started;
    if (c.want) {
      EXPECT_EQ(a.status, c.want) << a.body;
    }
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), codeOf(a)), c.codes.end()) << a.body;
    EXPECT_LT(took, c.within);
    // The device is well again: the next query goes through (a probe re-registers it online).
    sim.clearScripts(0);
    auto again = query("/openapi/v1/retailorder/query", "{}");
    EXPECT_EQ(again.status, 200) << again.body;
  }
}

}  // namespace
}  // namespace tavo::testing
