// Device authorisation on its own (a store, a client and the manual clock, no service): the shared
// post that the proxy and the records query make, against a scripted POS.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>

#include "auth/device_authorization.hpp"
#include "fakes/run.hpp"
#include "fakes/scripted_peer.hpp"
#include "fakes/service.hpp"
#include "state/protect.hpp"

namespace tavo::testing {
namespace {

namespace asio = boost::asio;
using Answer = ScriptedPeer::Answer;

constexpr std::string_view kLoginPath = "/v1/user/credential/login";
const Binding kBinding{"t1", Store{"s1", "S001", "Store One"}, "sn", "remote"};

// The token is pasted into the JSON text as it stands, so it must hold no quote or backslash.
// Tenant t1 and org s1 are those of kBinding.
std::string loginEnvelope(const std::string& token) {
  return R"({"success":true,"code":0,"message":"ok","data":{"user":{"id":"e1","tenant":"t1"},"org":{"id":"s1"},"token":")" +
         token + R"(","expireInSeconds":7200}})";
}

class SharedPost : public ::testing::Test {
 protected:
  void SetUp() override {
    store = openTestStore(dir);
    ASSERT_TRUE(store);
    signIn();
    client = std::make_shared<http::Client>(ioc.get_executor(), std::chrono::seconds(5));
    authorization = DeviceAuthorization::make(store, client, clock);
    device.id = "pos-1";
    device.ip = "127.0.0.1";
    device.port = pos.port();
  }

  // Puts the employee and a raised employeeVersion in one update, so no reader sees one without
  // the other. The number is copied out of the mutator, which runs before the file is written; it
  // counts as committed only if the update succeeded, hence the check.
  std::int64_t signIn() {
    std::int64_t version = 0;
    auto r = store->update([&](State& s) -> Result<void> {
      s.employee = testEmployee();
      version = ++s.employeeVersion;
      return {};
    });
    EXPECT_TRUE(r);
    return version;
  }

  // The POS: logins give Bearer t1, t2, ...; queries get the scripted statuses in turn (the last
  // one repeats).
  Answer answer(const ScriptedPeer::Seen& s) {
    if (s.path == kLoginPath) return {200, loginEnvelope("Bearer t" + std::to_string(++logins)), {}};
    // With statuses {401, 200}, the old values 0, 1 and 2 of the counter pick 401, 200 and 200
    // again. The list must not be empty, since size() - 1 would then wrap to a huge index.
    std::size_t i = std::min<std::size_t>(queries++, statuses.size() - 1);
    return {statuses[i], R"({"success":true,"code":0})", {}};
  }

  PostResult<http::ClientResponse> post(std::int64_t version, std::string origin = {}) {
    if (origin.empty()) origin = pos.origin();
    DeviceAuthorization::RefusedTest refused = [](const http::ClientResponse& a) { return a.status == 401; };
    PostSettings settings{4096, false};
    return runToCompletion(
        ioc, authorization->post(kBinding, version, device, origin + "/v1/t1/q", "{}", settings, refused));
  }

  TempDir dir;
  ManualClock clock{std::chrono::system_clock::now()};
  asio::io_context ioc;
  std::shared_ptr<StateStore> store;
  std::shared_ptr<http::Client> client;
  std::shared_ptr<DeviceAuthorization> authorization;
  std::vector<unsigned> statuses{200};
  std::atomic<int> logins{0};
  std::atomic<std::size_t> queries{0};
  // Declared after the statuses and counters its callback reads, so it is destroyed before them.
  ScriptedPeer pos{[this](const ScriptedPeer::Seen& s) { return answer(s); }};
  Device device;
};

TEST_F(SharedPost, RenewsARefusedTokenOnceThenGivesUp) {
  struct Case {
    const char* name;
    std::vector<unsigned> statuses;
    std::optional<PostFailureKind> failure;
    std::size_t queries;
    int logins;
  };
  // In the last case the query gets 401 under t1, a second login gives t2, the query gets 401
  // again and the post gives up: two queries and two logins, with no third try.
  const std::vector<Case> cases{
      {"accepted at once", {200}, std::nullopt, 1, 1},
      {"refused, then accepted under a new token", {401, 200}, std::nullopt, 2, 2},
      {"refused twice", {401, 401}, PostFailureKind::tokenRefused, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    statuses = c.statuses;
    queries = 0;
    logins = 0;
    const std::int64_t version = signIn();  // a new employee version: no cached token
    auto r = post(version);
    EXPECT_EQ(queries.load(), c.queries);
    EXPECT_EQ(logins.load(), c.logins);
    if (c.failure) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.failure);
      EXPECT_EQ(r.error().error.code, "POS_AUTH_REJECTED");
      EXPECT_EQ(r.error().error.status, 502);
    } else {
      ASSERT_TRUE(r) << r.error().error.code;
      EXPECT_EQ(r->status, 200u);
      // The last request the peer saw is the query itself. As logins restarts at 0 for the case,
      // its count is also the number in the newest token: t1 when accepted at once, t2 after a
      // renewal.
      EXPECT_EQ(pos.seen().back().header("Authorization"), "Bearer t" + std::to_string(c.logins));
    }
  }
}

TEST_F(SharedPost, FailuresAreToldApartByKind) {
  // Another employee signed in since the work began: nothing is sent.
  const std::int64_t old = store->snapshot().employeeVersion;
  signIn();
  auto changed = post(old);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, PostFailureKind::employeeChanged);
  EXPECT_EQ(changed.error().error.code, "CREDENTIALS_CHANGED");
  EXPECT_EQ(changed.error().error.message, "员工已变化，请重试查询");
  EXPECT_EQ(queries.load(), 0u);

  // A device that refuses connections, under a token from the scripted POS.
  unsigned short closed;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, which
    // leaves a port number with nobody listening.
    asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  auto gone = post(store->snapshot().employeeVersion, "http://127.0.0.1:" + std::to_string(closed));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, PostFailureKind::unreachable);
  EXPECT_FALSE(gone.error().error.isApi());

  // No employee: the token's own failure.
  ASSERT_TRUE(store->update([](State& s) -> Result<void> {
    // employeeVersion stays as it was, so the version passed below still matches and the failure
    // comes from the missing employee, not from a change of employee.
    s.employee.reset();
    return {};
  }));
  auto none = post(store->snapshot().employeeVersion);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, PostFailureKind::authorization);
  EXPECT_EQ(none.error().error.code, "EMPLOYEE_REQUIRED");
}

}  // namespace
}  // namespace tavo::testing
