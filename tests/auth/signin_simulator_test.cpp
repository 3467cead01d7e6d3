// Sign-in, device tokens and records queries end to end against the simulator's cloud gateway and
// POS device, which check signatures and open password envelopes with code of their own.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <future>
#include <thread>

#include "fakes/run.hpp"
#include "fakes/service.hpp"
#include "possim/simulator.hpp"

namespace tavo::testing {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

constexpr std::string_view kLoginPath = "/v1/user/credential/login";

// Two contexts keep the sides apart: simIoc runs the simulator on its own thread, while ioc moves
// only when a test runs it. The service reaches the simulator over real sockets. Set-up failures
// throw, because gtest's ASSERT macros cannot be used in a constructor.
class SignInSimulator : public ::testing::Test {
 protected:
  static possim::Scenario scenario() {
    auto s = possim::defaultScenario();
    // One device is enough here. Port 0 for the device and the cloud lets the system choose free
    // ports, so the real ones can be asked for only after start().
    s.devices.resize(1);
    s.devices[0].address = "127.0.0.2";
    s.devices[0].port = 0;
    s.cloud.port = 0;
    return s;
  }

  SignInSimulator() : sim(simIoc, scenario(), possim::Options{false, {}}) {
    auto started = sim.start();
    if (!started) throw std::runtime_error(started.error());
    simThread = std::thread([this] { simIoc.run(); });
    svc = std::make_unique<Service>(Service::Options{{}, sim.cloudOrigin(), nullptr, {}});
    auto r = svc->root().state().update([](State& s) -> Result<void> {
      // The binding is written straight into the state, in place of a binding request. Its
      // deviceSN is the one the store made when its file was created.
      s.binding = Binding{"demo", Store{"1001", "S1001", "示范门店"}, s.deviceSN, "remote-1"};
      return {};
    });
    if (!r) throw std::runtime_error(r.error().text());
    dev.id = sim.scenario().devices[0].deviceId;
    dev.ip = "127.0.0.2";
    dev.port = sim.devicePort(0);
  }
  ~SignInSimulator() override {
    // The service goes first, while its peers still answer. stop() is posted so that it runs on
    // the simulator's own thread, and join() waits for run() to return; destroying a thread that
    // was not joined would end the process.
    svc.reset();
    asio::post(simIoc, [this] { sim.stop(); });
    simThread.join();
  }

  HttpAnswer signIn(const std::string& phone, const std::string& password) {
    bj::object body{{"zone", "+86"}, {"phone", phone}, {"password", password}};
    return svc->call({"POST", "/api/login", {}, bj::serialize(body)});
  }
  Binding binding() { return *svc->root().state().snapshot().binding; }

  asio::io_context simIoc;
  possim::Simulator sim;
  std::thread simThread;
  asio::io_context ioc;  // for calls made by the test; outlives the service's client
  std::unique_ptr<Service> svc;
  Device dev;
};

// Errors carry a text code and successes the number 0; both come back as text, so a success gives
// "0".
std::string codeOf(const HttpAnswer& a) {
  auto v = bj::parse(a.body);
  const auto& c = v.at("code");
  return c.is_string() ? std::string(c.get_string()) : std::to_string(c.to_number<int>());
}

TEST_F(SignInSimulator, SignInAndCallingCodes) {
  // The list is in numeric order: as text, "+593" would come before "+86".
  auto codes = svc->get("/api/login/countries");
  EXPECT_EQ(codes.body, "{\"code\":0,\"data\":[\"+1\",\"+34\",\"+44\",\"+86\",\"+593\"],\"success\":true}\n");

  auto wrong = signIn("13800000001", "not-it");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(bj::parse(wrong.body).at("message").as_string(), "员工登录失败：手机号或密码错误");
  // The password is accepted for these two numbers, so the refusal is about who the employee is
  // and where they work, not about the login itself.
  auto disabled = signIn("13800000003", "Passw0rd!");
  EXPECT_EQ(codeOf(disabled), "EMPLOYEE_CONTEXT_MISMATCH");
  auto otherStore = signIn("13800000004", "Passw0rd!");
  EXPECT_EQ(codeOf(otherStore), "EMPLOYEE_CONTEXT_MISMATCH");
  EXPECT_FALSE(svc->root().state().snapshot().employee);

  auto ok = signIn("13800000001", "Passw0rd!");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(bj::parse(ok.body).at("data").at("name").as_string(), "张伟");
  State s = svc->root().state().snapshot();
  ASSERT_TRUE(s.employee);
  EXPECT_EQ(s.employee->loginId, "+86-13800000001");
  EXPECT_EQ(s.employee->password, "Passw0rd!");
  // Still 1 after three failures and one success: a failed sign-in does not raise the version.
  EXPECT_EQ(s.employeeVersion, 1);
}

// The store's device list needs an employee's POS token, so the refresh at start cannot load it;
// a sign-in loads it at once, not at the next periodic refresh (an hour away here).
TEST_F(SignInSimulator, SignInLoadsTheStoresDeviceListAtOnce) {
  Service::Options options;
  options.gateway = sim.cloudOrigin();
  options.localPOS = dev;  // the simulated POS plays the one on this computer
  options.binding = binding();
  options.refreshEvery = std::chrono::hours(1);
  svc = std::make_unique<Service>(options);
  ASSERT_TRUE(svc->running());
  const std::string catalogue = "/v1/demo/device/query";
  auto waitFor = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  // The refresh at start: the POS on this computer checked, then every registered device probed.
  ASSERT_TRUE(waitFor([&] { return sim.deviceRequestCount(0, "/v1/manager/echo") >= 2; }));
  EXPECT_EQ(sim.deviceRequestCount(0, catalogue), 0u);

  ASSERT_EQ(signIn("13800000001", "Passw0rd!").status, 200);
  EXPECT_TRUE(waitFor([&] { return sim.deviceRequestCount(0, catalogue) >= 1; }));
  EXPECT_TRUE(waitFor([&] { return sim.deviceRequestCount(0, "/v1/manager/echo") >= 4; }));
  // One refresh for one sign-in: nothing runs again until the next period.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sim.deviceRequestCount(0, catalogue), 1u);
}

TEST_F(SignInSimulator, OneLoginServesConcurrentCallersAndRecordsQueries) {
  ASSERT_EQ(signIn("13800000001", "Passw0rd!").status, 200);

  // Ten callers at once, on two threads: one POS login, one token for all.
  std::vector<std::future<Result<std::string>>> calls;
  for (int i = 0; i < 10; ++i)
    calls.push_back(
        asio::co_spawn(ioc, svc->root().authorization().deviceAuthorization(binding(), "", dev), asio::use_future));
  std::thread helper([this] { ioc.run(); });
  ioc.run();
  helper.join();
  std::string token;
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().code << " " << r.error().text();
    if (token.empty()) token = *r;
    EXPECT_EQ(*r, token);
  }
  EXPECT_EQ(sim.deviceRequestCount(0, kLoginPath), 1u);

  // Records with paging, under the cached token.
  auto page = [&](int n) -> Result<std::vector<std::string>> {
    auto ids = std::make_shared<std::vector<std::string>>();
    QueryGateway::RecordsDecoder decode = [ids](const bj::array& records) -> Result<void> {
      for (const auto& r : records) ids->emplace_back(r.at("id").as_string());
      return {};
    };
    const std::string url = dev.origin() + "/v1/demo/retailorder/query";
    const std::string query = R"({"page":)" + std::to_string(n) + R"(,"pageSize":10,"sorters":[{"property":"id"}]})";
    const std::int64_t version = svc->root().state().snapshot().employeeVersion;
    auto r = runToCompletion(ioc, svc->root().gateway().posRecordsQuery(binding(), version, url, query, dev, decode));
    if (!r) return std::unexpected(r.error().error);
    return *ids;
  };
  auto first = page(0), third = page(2);
  ASSERT_TRUE(first) << first.error().code;
  ASSERT_TRUE(third) << third.error().code;
  EXPECT_EQ(first->size(), 10u);
  EXPECT_EQ(third->size(), 4u);
  EXPECT_LT(first->back(), third->front());
  EXPECT_EQ(sim.deviceRequestCount(0, kLoginPath), 1u);

  // The device forgets its tokens: one fresh login and the query still succeeds.
  sim.expireAllTokens();
  auto again = page(0);
  ASSERT_TRUE(again) << again.error().code;
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(sim.deviceRequestCount(0, kLoginPath), 2u);

  // A new sign-in drops the cached token: the next query logs in again.
  ASSERT_EQ(signIn("13800000001", "Passw0rd!").status, 200);
  ASSERT_TRUE(page(1));
  EXPECT_EQ(sim.deviceRequestCount(0, kLoginPath), 3u);
}

}  // namespace
}  // namespace tavo::testing
