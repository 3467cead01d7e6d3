// The service's signing and POS client against the simulator, which checks signatures and opens the
// password envelope with its own code.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <thread>

#include "peer/signing.hpp"
#include "core/random.hpp"
#include "peer/pos_client.hpp"
#include "possim/simulator.hpp"

namespace tavo {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// Runs the simulator on its own thread while the test thread blocks on futures. Simulator and
// client share one io_context, so that single thread drives both ends of a request.
class AgainstSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = possim::defaultScenario();
    s.devices.resize(1);
    s.devices[0].address = "127.0.0.2";
    s.devices[0].port = 0;  // the system picks a free port
    s.cloud.enabled = false;
    sim = std::make_unique<possim::Simulator>(ioc, s, possim::Options{false, {}});
    auto started = sim->start();
    ASSERT_TRUE(started) << started.error();
    // start() comes before run(): an io_context without pending work returns from run() at once,
    // and the thread would end before the first request.
    thread = std::thread([this] { ioc.run(); });
    // Asked for after start(), because port 0 becomes a real port when the listener is bound.
    origin = sim->deviceOrigin(0);
  }
  void TearDown() override {
    // Posted, so that stop() runs on the thread that serves the requests. join() then waits until
    // run() has no work left, and the simulator is destroyed after that.
    asio::post(ioc, [this] { sim->stop(); });
    thread.join();
    sim.reset();
  }

  Result<http::ClientResponse> send(http::OutgoingRequest req) {
    // get() blocks until the coroutine ends, so this must be called from the test thread; on the
    // ioc thread it would wait for itself.
    return asio::co_spawn(ioc, posSend(client, std::move(req), kPosEnvelopeLimit), asio::use_future).get();
  }

  // Declared before its users, since members are destroyed in reverse order and the simulator and
  // client must go first.
  asio::io_context ioc;
  std::unique_ptr<possim::Simulator> sim;
  std::thread thread;
  std::string origin;
  http::Client client{ioc.get_executor(), std::chrono::seconds(5)};
};

TEST_F(AgainstSimulator, SignedRequestsAreAnsweredAndOthersRefused) {
  auto status = posRequest("GET", origin + "/v1/manager/status", "");
  ASSERT_TRUE(status);
  auto answer = send(*status);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200u);
  auto env = readEnvelope(answer->body, EnvelopeExtent::wholeBody);
  ASSERT_TRUE(env) << answer->body;
  EXPECT_EQ(env->success, true);
  EXPECT_EQ(env->data->at("deviceCode"), "01");

  // The same request without its signing headers, and with a sign that does not fit.
  auto unsigned_ = *status;
  unsigned_.headers.erase("Sign");
  unsigned_.headers.erase("Nonce");
  unsigned_.headers.erase("Timestamp");
  auto refused = send(unsigned_);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->status, 200u);

  auto forged = posRequest("GET", origin + "/v1/manager/status", "");
  ASSERT_TRUE(forged);
  // The other signing headers stay as posRequest made them, so the sign alone is wrong.
  forged->headers.set("Sign", std::string(64, '0'));
  auto refusedForged = send(*forged);
  ASSERT_TRUE(refusedForged);
  EXPECT_NE(refusedForged->status, 200u);
}

TEST_F(AgainstSimulator, AccountLoginWithTheEnvelopeGivesATokenThatOpensQueries) {
  const auto& employee = sim->scenario().employees.front();
  // An employee without a login id signs in as zone-phone: zone 86 and phone 5550100 give
  // 86-5550100.
  const std::string loginId = employee.loginId.empty() ? employee.zone + "-" + employee.phone : employee.loginId;
  auto login = [&](const std::string& password) {
    // One millisecond time, used as text in the password envelope and as a number in the body's
    // timestamp; reading the clock twice could make the two differ.
    const std::string t = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    bj::object body;
    body["tenant"] = sim->scenario().tenant;
    body["orgId"] = sim->scenario().storeId;
    body["appId"] = "kavrit-pos";
    body["loginId"] = loginId;
    body["password"] = passwordEnvelope(password, loginId, t);
    body["timestamp"] = std::stoll(t);
    body["identityType"] = "account";
    body["requestId"] = randomID();
    body["authCode"] = "";
    // The third value is the token, still empty before login.
    PosHeaders h{sim->scenario().tenant, sim->scenario().devices[0].deviceId, ""};
    auto req = posRequest("POST", origin + "/v1/user/credential/login", bj::serialize(body), h);
    return send(*req);
  };

  auto wrong = login("not-the-password");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(readEnvelope(wrong->body, EnvelopeExtent::wholeBody)->success.value_or(false));

  auto right = login(employee.password);
  ASSERT_TRUE(right);
  auto env = readEnvelope(right->body, EnvelopeExtent::wholeBody);
  ASSERT_TRUE(env && env->success.value_or(false)) << right->body;
  std::string token(env->data->at("token").as_string());
  // The token comes with its scheme prefix, so it goes into PosHeaders unchanged.
  ASSERT_TRUE(token.starts_with("Bearer "));

  std::string path = "/v1/" + sim->scenario().tenant + "/device/query";
  PosHeaders h{sim->scenario().tenant, sim->scenario().devices[0].deviceId, token};
  auto query = posRequest("POST", origin + path, R"({"page":1,"pageSize":10})", h);
  auto records = send(*query);
  ASSERT_TRUE(records);
  auto renv = readEnvelope(records->body, EnvelopeExtent::wholeBody);
  ASSERT_TRUE(renv && renv->success.value_or(false)) << records->body;
  EXPECT_TRUE(renv->data->at("records").is_array());

  // The next query repeats the path, body and login headers of the accepted one, so the expiry is
  // what turns it into a refusal.
  sim->expireAllTokens();
  auto expired = send(*posRequest("POST", origin + path, R"({"page":1,"pageSize":10})", h));
  ASSERT_TRUE(expired);
  EXPECT_TRUE(tokenRefused(expired->status, readEnvelope(expired->body, EnvelopeExtent::wholeBody)));
}

}  // namespace
}  // namespace tavo
