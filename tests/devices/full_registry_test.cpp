// A registry filled by a flood of announcements of devices that never answer still lets the
// store's real POS in: the next refresh finds it and queries go through it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <thread>

#include "core/crypto.hpp"
#include "core/gzip.hpp"
#include "devices/discovery.hpp"
#include "fakes/service.hpp"
#include "fakes/sim_employee.hpp"
#include "possim/simulator.hpp"

namespace tavo::testing {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// The datagram a host sends to announce a device of the bound store (t1/s1) at 127.0.0.1:port.
std::string announcement(const std::string& id, unsigned short port) {
  bj::object device;
  device["deviceId"] = id;
  device["ip"] = "127.0.0.1";
  device["port"] = port;
  bj::object event;
  event["tenant"] = "t1";
  event["storeId"] = "s1";
  event["sendDeviceId"] = id;
  event["name"] = "discoverService";
  event["message"] = bj::serialize(device);
  return gzip::compress(bj::serialize(event));
}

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
  s.employees = {signedInSimEmployee()};
  return s;
}

TEST(FullRegistry, ARealDeviceStillGetsInAndAnswersQueries) {
  asio::io_context simIo;
  possim::Simulator sim(simIo, storeScenario(), {.log = false, .clock = {}});
  ASSERT_TRUE(sim.start());
  std::thread simThread([&] { simIo.run(); });
  struct StopAtEnd {
    asio::io_context& io;
    possim::Simulator& sim;
    std::thread& thread;
    ~StopAtEnd() {
      asio::post(io, [this] { sim.stop(); });
      thread.join();
    }
  } stopAtEnd{simIo, sim, simThread};
  {
    // The store's POS is the one on "this computer" for the refresh.
    Device local;
    local.ip = "127.0.0.2";
    local.port = sim.devicePort(0);
    Service svc(Service::Options{.localPOS = local, .backgroundRefresh = false});
    ASSERT_TRUE(svc.running());
    bindState(svc.root());
    const std::string cookie = signInEmployee(svc.root());
    DeviceService& devices = svc.root().devices();

    // 600 announcements of devices that never answer (their ports refuse connections), each
    // probed and stored as the multicast workers do: they fill the registry.
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> refusing;
    std::vector<Device> announced;
    const auto binding = svc.root().state().snapshot().binding;
    for (int i = 0; i < 600; ++i) {
      auto s = std::make_unique<asio::ip::tcp::socket>(io);
      s->open(asio::ip::tcp::v4());
      s->bind({asio::ip::make_address("127.0.0.1"), 0});
      auto d = decodeAnnouncement(announcement("flood-" + std::to_string(i), s->local_endpoint().port()), "127.0.0.1",
                                  binding);
      ASSERT_TRUE(d) << d.error().text();
      announced.push_back(*d);
      refusing.push_back(std::move(s));
    }
    asio::co_spawn(svc.io(), devices.probeDevices(announced, *binding), asio::use_future).get();
    ASSERT_EQ(devices.registry().list().size(), Registry::kMaxDevices);

    auto refreshed = svc.call({"POST", "/api/devices/refresh", {{"Cookie", cookie}}, ""});
    EXPECT_EQ(refreshed.status, 200u) << refreshed.body.substr(0, 300);
    auto stored = devices.registry().get(local.key());
    ASSERT_TRUE(stored) << "the store's POS was kept out";
    EXPECT_TRUE(stored->online);
    EXPECT_EQ(stored->code, "01");
    EXPECT_EQ(devices.registry().list().size(), Registry::kMaxDevices);

    const auto state = svc.root().state().snapshot();
    auto answer = svc.call({"POST",
                            "/openapi/v1/retailorder/query",
                            {{"Authorization", "Basic " + crypto::base64(state.basicUsername + ":" + state.password)},
                             {"x-device-code", "01"},
                             {"Content-Type", "application/json"}},
                            "{}"});
    EXPECT_EQ(answer.status, 200u) << answer.body.substr(0, 300);
    EXPECT_TRUE(answer.body.starts_with(R"({"success":true,"code":0,)")) << answer.body.substr(0, 300);
  }
}

}  // namespace
}  // namespace tavo::testing
