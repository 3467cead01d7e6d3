// The query gateway on its own (built from a store, a client and the manual clock; no service
// around it): the store's device list it gives the device service, and how its failures read.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <atomic>

#include "fakes/run.hpp"
#include "fakes/scripted_peer.hpp"
#include "fakes/service.hpp"
#include "gateway/query_gateway.hpp"
#include "state/protect.hpp"

namespace tavo::testing {
namespace {

namespace asio = boost::asio;
using Answer = ScriptedPeer::Answer;

// The store name and the remote id are plain fillers; tenant t1 and store s1 have to agree with
// the login answer and the listed device below.
const Binding kBinding{"t1", Store{"s1", "S001", "Store One"}, "sn", "remote"};

// One io_context carries the client, the device service and the gateway, and a scripted POS plays
// the source device. A test sets deviceList first and then calls catalogue().
class GatewayAlone : public ::testing::Test {
 protected:
  void SetUp() override {
    store = openTestStore(dir);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->update([](State& s) -> Result<void> {
      // The saved binding is the same kBinding that catalogue() passes, so the request and the
      // store agree on tenant and store.
      s.binding = kBinding;
      s.employee = testEmployee();
      s.employeeVersion = 1;
      return {};
    }));
    client = std::make_shared<http::Client>(ioc.get_executor(), std::chrono::seconds(5));
    DeviceService::Settings settings;
    settings.backgroundRefresh = false;
    auto devices = DeviceService::make(store, client, clock, ioc.get_executor(), settings);
    auto authorization = DeviceAuthorization::make(store, client, clock);
    gateway = QueryGateway::make(store, devices, authorization, clock, std::chrono::seconds(5));
    source.id = "pos-1";
    source.ip = "127.0.0.1";
    source.port = pos.port();
  }

  Answer answer(const ScriptedPeer::Seen& s) {
    // A login gets a fixed token. Every other path gets deviceList under HTTP 200, so a refusal in
    // this test lies in the body and not in the HTTP status.
    if (s.path == "/v1/user/credential/login")
      return {
          200,
          R"({"success":true,"code":0,"data":{"user":{"id":"e1","tenant":"t1"},"org":{"id":"s1"},"token":"Bearer t","expireInSeconds":7200}})",
          {}};
    return {200, deviceList, {}};
  }

  Result<std::vector<CatalogueRecord>> catalogue() {
    return runToCompletion(ioc, gateway->deviceCatalogue(kBinding, source));
  }

  TempDir dir;
  ManualClock clock{std::chrono::system_clock::now()};
  asio::io_context ioc;
  std::shared_ptr<StateStore> store;
  std::shared_ptr<http::Client> client;
  std::shared_ptr<QueryGateway> gateway;
  std::string deviceList;
  // The handler reads deviceList through this. Members are destroyed in reverse order, so the peer
  // stands after the string and goes before it.
  ScriptedPeer pos{[this](const ScriptedPeer::Seen& s) { return answer(s); }};
  Device source;
};

TEST_F(GatewayAlone, DeviceCatalogueSpeaksOfTheDeviceList) {
  deviceList =
      R"({"success":true,"code":0,"data":{"records":[{"id":"pos-2","tenant":"t1","type":"POS","state":"enabled","clientIp":"192.168.1.20","displayCode":"02","storeId":"s1"}]}})";
  auto listed = catalogue();
  ASSERT_TRUE(listed) << listed.error().code;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, "pos-2");
  EXPECT_EQ(pos.seen().back().path, "/v1/t1/device/query");

  // The records query's own failure is the device list's here; its status stays.
  deviceList = R"({"success":false,"code":500})";
  // The device answers HTTP 200 with code 500 in the body, and the caller gets 502 with the device
  // list's own code and message.
  auto refused = catalogue();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 502);
  EXPECT_EQ(refused.error().code, "POS_DEVICE_LOOKUP_FAILED");
  EXPECT_EQ(refused.error().message, "POS 设备列表查询失败，请检查设备及员工权限");

  // Any other failure passes as it is.
  ASSERT_TRUE(store->update([](State& s) -> Result<void> {
    s.employee.reset();
    return {};
  }));
  // deviceList still holds the refusal, so a query sent anyway would give
  // POS_DEVICE_LOOKUP_FAILED. EMPLOYEE_REQUIRED shows that the missing employee ended the call
  // first.
  auto none = catalogue();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "EMPLOYEE_REQUIRED");
}

}  // namespace
}  // namespace tavo::testing
