// A whole store inside a private network namespace: the POS on this computer serves the store's
// device list, and further devices answer only multicast on the namespace's link. One refresh
// finds every device.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <thread>

#include "fakes/netns.hpp"
#include "fakes/service.hpp"
#include "fakes/sim_employee.hpp"
#include "possim/simulator.hpp"

namespace tavo {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// As bindState and signInEmployee write the state.
possim::Scenario storeScenario(bool localPOS) {
  possim::Scenario s = possim::defaultScenario();
  s.tenant = "t1";
  s.storeId = "s1";
  s.storeCode = "S001";
  s.storeName = "Store One";
  s.cloud.enabled = false;
  s.employees = {testing::signedInSimEmployee()};
  auto device = [](const char* address, const char* id, const char* code, const char* multicast) {
    possim::DeviceSpec d;
    d.address = address;
    d.port = 7506;
    d.deviceId = id;
    d.deviceCode = code;
    d.multicastInterface = multicast;
    return d;
  };
  s.devices = {device("10.77.0.2", "pos-a", "03", "v0"), device("10.77.0.3", "pos-b", "01", "v0")};
  if (localPOS) s.devices.push_back(device("127.0.0.1", "pos-local", "02", ""));
  return s;
}

struct Listed {
  std::string key, code;
  bool online;
  bool operator==(const Listed&) const = default;
};

void PrintTo(const Listed& l, std::ostream* os) {
  *os << l.key << " " << l.code << (l.online ? " online" : " offline");
}

void findsTheWholeStore(bool localPOS) {
  testing::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  ASSERT_TRUE(ns.ip("addr add 10.77.0.3/24 dev v0"));
  bool entered = ns.run([&] {
    asio::io_context io;
    possim::Simulator sim(io, storeScenario(localPOS), possim::Options{false, {}});
    auto started = sim.start();
    ASSERT_TRUE(started) << started.error();
    std::thread simThread([&] { io.run(); });
    {
      Device local;
      local.ip = "127.0.0.1";
      local.port = 7506;  // inside the namespace: its own loopback
      testing::Service::Options options;
      options.interface = "v0";
      options.localPOS = local;
      testing::Service svc(options);
      ASSERT_TRUE(svc.running());
      testing::bindState(svc.root());
      std::string cookie = testing::signInEmployee(svc.root());
      auto r = svc.call({"POST", "/api/devices/refresh", {{"Cookie", cookie}}, ""});
      ASSERT_EQ(r.status, 200u) << r.body;
      std::vector<Listed> listed;
      const bj::value answer = bj::parse(r.body);  // kept alive for the loop below
      for (const auto& d : answer.at("data").as_array()) {
        const auto& o = d.as_object();
        listed.push_back({std::string(o.at("ip").as_string()) + ":" + std::to_string(o.at("port").to_number<int>()),
                          std::string(o.at("deviceCode").as_string()), o.at("online").as_bool()});
      }
      std::vector<Listed> want{{"10.77.0.3:7506", "01", true}, {"10.77.0.2:7506", "03", true}};
      if (localPOS) want.insert(want.begin() + 1, Listed{"127.0.0.1:7506", "02", true});
      EXPECT_EQ(listed, want);
      EXPECT_EQ(sim.requestCount("udp:discover") > 0, !localPOS) << "the query goes out only without a local POS";
    }
    asio::post(io, [&] { sim.stop(); });
    simThread.join();
  });
  EXPECT_TRUE(entered) << "cannot enter the namespace";
}

TEST(StoreRefresh, TheLocalPOSListsTheStore) { findsTheWholeStore(true); }
TEST(StoreRefresh, WithoutALocalPOSMulticastFindsTheStore) { findsTheWholeStore(false); }

}  // namespace
}  // namespace tavo
