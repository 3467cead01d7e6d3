// Probing, bounded parallel probes and code resolution on the device service alone, and the
// device endpoints through the whole service, against the simulator and a fake POS with canned
// answers, all on loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <thread>

#include "core/deadline.hpp"
#include "devices/device_service.hpp"
#include "fakes/fake_pos.hpp"
#include "fakes/run.hpp"
#include "fakes/scripted_peer.hpp"
#include "fakes/service.hpp"
#include "possim/simulator.hpp"

namespace tavo {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::FakePOS;
using testing::Service;

// Device::error holds these texts word for word, so they are compared exactly. This one covers a
// refused connection, a call that hangs until its deadline and a probe cancelled before it starts.
constexpr const char* kUnavailable = "设备连接失败或超时";
// One text for several causes: no binding, another store, another device id at the address, or a
// device that is disabled.
constexpr const char* kMismatch = "POS 的租户、门店、设备身份或初始化状态不匹配";

// Tenant "demo" and store "1001" must equal what the simulator and the canned status answers
// report, otherwise a probe ends in kMismatch before its echo answer counts.
Binding simBinding() { return Binding{"demo", Store{"1001", "S1001", "示范门店"}, "", "remote-1"}; }

// Fields not set here keep their defaults, so the device starts offline and without a last-seen
// time.
Device deviceAt(std::string ip, int port, std::string id = {}, std::string code = {}) {
  Device d;
  d.id = std::move(id);
  d.ip = std::move(ip);
  d.port = port;
  d.code = std::move(code);
  return d;
}

// The device service alone: a state store (bound to the given store, if any), an HTTP client with
// the service's call limit and a clock, on a context the test's thread runs.
class DeviceRig {
 public:
  // A constructor cannot use the ASSERT macros, which return from the function. A failed open
  // therefore leaves the store null, and tests check rig.store themselves.
  explicit DeviceRig(const Clock& clock = systemClock(), std::optional<Binding> binding = std::nullopt) {
    store = testing::openTestStore(dir);
    if (store && binding) {
      auto bound = store->update([&](State& st) -> Result<void> {
        st.binding = binding;
        return {};
      });
      EXPECT_TRUE(bound);
    }
    client = std::make_shared<http::Client>(ioc.get_executor(), std::chrono::seconds(10));
    DeviceService::Settings settings;
    settings.localPOS = deviceAt("127.0.0.1", 1);  // where nothing answers
    settings.backgroundRefresh = false;            // the tests count the devices' calls
    settings.interface = "tavo-test-none";         // no multicast leaves the machine
    devices = DeviceService::make(store, client, clock, ioc.get_executor(), settings);
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    // The service's coroutines run on this context, which the calling thread drives, so a test can
    // read the registry afterwards without a lock.
    return testing::runToCompletion(ioc, std::move(op));
  }

  // Members are destroyed in reverse order: the service, client and store go before the context
  // whose executor they were given, and the directory goes last, after the store that was opened
  // in it.
  testing::TempDir dir;
  asio::io_context ioc;
  std::shared_ptr<StateStore> store;
  std::shared_ptr<http::Client> client;
  std::shared_ptr<DeviceService> devices;
};

// A simulated store on 127.0.0.2 to 127.0.0.4, and a manual clock for whoever calls it.
class SimulatedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = possim::defaultScenario();
    s.cloud.enabled = false;
    s.devices[0].address = "127.0.0.4";
    // Port 0 lets the system pick free ports, so the real ones are known after start() and
    // simDevice reads them from there.
    for (auto& d : s.devices) d.port = 0;
    sim = std::make_unique<possim::Simulator>(simIo, s, possim::Options{false, {}});
    // Started before the thread exists, so nothing else touches the simulator yet. If it fails,
    // the ASSERT returns with simThread not joinable, which TearDown checks.
    auto started = sim->start();
    ASSERT_TRUE(started) << started.error();
    simThread = std::thread([this] { simIo.run(); });
  }
  void TearDown() override {
    if (!simThread.joinable()) return;
    // Stopping is posted so that it runs on the simulator's own thread. Once its work has ended,
    // run() returns and the join completes.
    asio::post(simIo, [this] { sim->stop(); });
    simThread.join();
  }

  Device simDevice(std::size_t i) {
    auto origin = sim->deviceOrigin(i).substr(7);
    auto colon = origin.rfind(':');
    return deviceAt(origin.substr(0, colon), std::stoi(origin.substr(colon + 1)), sim->scenario().devices[i].deviceId);
  }

  ManualClock clock{std::chrono::system_clock::now()};  // signing timestamps are checked by the POS
  asio::io_context simIo;
  std::unique_ptr<possim::Simulator> sim;
  std::thread simThread;
};

// The device service alone, bound to the simulated store.
class ProbingAlone : public SimulatedStore {
 protected:
  template <class T>
  T run(asio::awaitable<T> op) {
    return rig.run(std::move(op));
  }
  Device probe(Device d, std::optional<Binding> b = simBinding()) { return run(rig.devices->probe(b, d)); }

  // The base class's clock is constructed before this member, so the reference passed here is
  // valid.
  DeviceRig rig{clock, simBinding()};
};

// The whole service (with the manual clock), bound to the simulated store: its device endpoints.
class Probing : public SimulatedStore {
 protected:
  void SetUp() override {
    SimulatedStore::SetUp();
    // An ASSERT in the base SetUp leaves that function but not this one, so its failure has to be
    // looked up before going on.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(svc.running());
    auto bound = svc.root().state().update([](State& st) -> Result<void> {
      st.binding = simBinding();
      return {};
    });
    ASSERT_TRUE(bound);
  }
  void TearDown() override {
    // The service stops first, while the simulator it calls is still up.
    svc.stop();
    SimulatedStore::TearDown();
  }

  // No background refresh: the tests count the devices' calls.
  Service svc{Service::Options{.clock = &clock, .backgroundRefresh = false}};
};

TEST_F(ProbingAlone, OutcomesOfOneProbe) {
  Device d = simDevice(1);
  // Deliberately stale values: if the probe left lastSeen or latencyMs untouched, the checks below
  // would notice. The manual clock does not move by itself, so times can be compared for equality.
  d.lastSeen = clock.now() - 1h;
  d.latencyMs = 987654321;  // far beyond any real probe, even a slow one under a sanitizer
  Device ok = probe(d);
  EXPECT_TRUE(ok.online) << ok.error;
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.code, "02");
  EXPECT_EQ(ok.tenant, "demo");
  EXPECT_EQ(ok.storeId, "1001");
  EXPECT_EQ(ok.checkedAt, clock.now());
  EXPECT_EQ(ok.lastSeen, clock.now());
  EXPECT_GE(ok.latencyMs, 0);
  EXPECT_LT(ok.latencyMs, 987654321) << "a fresh measurement";

  struct Case {
    const char* name;
    Device device;
    std::optional<Binding> binding;
    const char* error;
  };
  Device stranger = simDevice(1);
  // The address is that of a running device, but it answers with its own id, not this one.
  stranger.id = "pos-9999";
  Case cases[] = {
      {"public address", deviceAt("8.8.8.8", 7506, "pos-0002"), simBinding(), "设备地址不是有效的局域网地址"},
      {"port 0", deviceAt("127.0.0.3", 0, "pos-0002"), simBinding(), "设备地址不是有效的局域网地址"},
      {"another device answers", stranger, simBinding(), kMismatch},
      {"no binding", simDevice(1), std::nullopt, kMismatch},
      {"another store", simDevice(1), Binding{"demo", Store{"1002", "", ""}, "", ""}, kMismatch},
  };
  for (const auto& c : cases) {
    Device r = probe(c.device, c.binding);
    EXPECT_FALSE(r.online) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    // A failed probe must not move lastSeen, which records when the device last answered properly.
    EXPECT_EQ(r.lastSeen, c.device.lastSeen) << c.name;
  }
  // The four are the successful probe, the stranger, the missing binding and the other store. A
  // missing binding is thus still called and fails on its answer, while the public address and
  // port 0 are rejected beforehand.
  EXPECT_EQ(sim->requestCount("/v1/manager/status"), 4u) << "bad addresses are never called";

  // Disabled: the device keeps its earlier code. Not ready: the status answer's values are kept.
  sim->setDeviceState(1, "disabled");
  Device earlier = simDevice(1);
  earlier.code = "old";
  Device disabled = probe(earlier);
  EXPECT_EQ(disabled.error, kMismatch);
  EXPECT_EQ(disabled.code, "old");
  sim->setDeviceState(1, "enabled");
  sim->setDeviceReady(1, false);
  // The status answer is accepted before readiness is judged, so the code changes from "old" to
  // "02" although the device ends up offline.
  Device notReady = probe(earlier);
  EXPECT_EQ(notReady.error, "POS 尚未就绪");
  EXPECT_EQ(notReady.code, "02");
  EXPECT_FALSE(notReady.online);

  sim->setOutage(1, possim::Outage::Refuse);
  EXPECT_EQ(probe(simDevice(1)).error, kUnavailable);
}

TEST(ProbeAnswers, BrokenAnswersAreRecorded) {
  FakePOS pos;
  DeviceRig rig;
  ASSERT_TRUE(rig.store);
  // A valid status answer for device p1 of simBinding's store. The echo cases need it to get past
  // the identity check to the second call.
  const std::string status = R"({"success":true,"code":0,"data":{"tenant":"demo","storeId":"1001","deviceId":"p1",)"
                             R"("deviceCode":"07","state":"enabled"}})";
  struct Case {
    const char* name;
    FakePOS::Answer status, echo;
    const char* error;
  };
  // Cases that fail on the status answer leave echo empty. HTTP 500 carries the valid body, so the
  // HTTP status alone must cause the failure. A wrongly typed field gets a different text from a
  // broken envelope. The last case succeeds: a null code counts as 0 and text after the JSON value
  // is ignored.
  Case cases[] = {
      {"HTTP 500", {500, status}, {}, "设备未就绪或响应无效"},
      {"success false", {200, R"({"success":false})"}, {}, "设备未就绪或响应无效"},
      {"no success", {200, R"({"code":0,"data":{}})"}, {}, "设备未就绪或响应无效"},
      {"code not 0", {200, R"({"success":true,"code":5,"data":{}})"}, {}, "设备未就绪或响应无效"},
      {"no data", {200, R"({"success":true,"code":0})"}, {}, "设备未就绪或响应无效"},
      {"not JSON", {200, "<html>"}, {}, "设备未就绪或响应无效"},
      {"truncated", {200, R"({"success":true,"code":0,"data":{)"}, {}, "设备未就绪或响应无效"},
      {"code as number", {200, R"({"success":true,"data":{"deviceId":"p1","deviceCode":7}})"}, {}, "设备响应格式错误"},
      {"echo with a trailing space",
       {200, status},
       {200, R"({"success":true,"code":0,"data":"already=true "})"},
       "POS 尚未就绪"},
      {"echo as a number", {200, status}, {200, R"({"success":true,"code":0,"data":1})"}, "设备响应格式错误"},
      {"null code and trailing text",
       {200, status},
       {200, R"({"success":true,"code":null,"data":"already=true"} x)"},
       ""},
  };
  Binding b = simBinding();
  for (const auto& c : cases) {
    pos.answer("/v1/manager/status", c.status);
    pos.answer("/v1/manager/echo", c.echo);
    Device r = rig.run(rig.devices->probe(b, deviceAt("127.0.0.1", pos.port(), "p1")));
    EXPECT_EQ(r.error, c.error) << c.name;
    // Online and an empty error must go together: a device is online exactly when the probe
    // recorded no error.
    EXPECT_EQ(r.online, std::string(c.error).empty()) << c.name;
    if (std::string(c.name) == "echo with a trailing space") {
      // The echo answer must match exactly, so the extra space means not ready, yet the code from
      // the preceding status answer is kept.
      EXPECT_EQ(r.code, "07") << c.name;
    }
  }
}

TEST(ProbeAnswers, AnAnswerCutOffWhileReadIsNotReady) {
  testing::CutOffPeer peer;  // sends a head and part of the body, then closes
  DeviceRig rig;
  ASSERT_TRUE(rig.store);
  auto port = std::stoi(peer.origin().substr(peer.origin().rfind(':') + 1));
  Device r = rig.run(rig.devices->probe(simBinding(), deviceAt("127.0.0.1", port, "p1")));
  // The peer was reached and began to answer, so this counts as an invalid answer and not as a
  // failed connection.
  EXPECT_EQ(r.error, "设备未就绪或响应无效");
}

TEST(ProbeDevices, AtMostEightAtOnceEachCutOffAtItsDeadline) {
  FakePOS pos(10);
  pos.hang(true);
  DeviceRig rig;
  ASSERT_TRUE(rig.store);
  std::vector<Device> devices;
  // Each device has its own port and therefore its own registry key, so ten results make ten
  // entries.
  for (int i = 0; i < 10; ++i) devices.push_back(deviceAt("127.0.0.1", pos.port(i), "p" + std::to_string(i)));
  rig.run(rig.devices->probeDevices(devices, simBinding()));
  // Equality checks both sides: eight probes really overlap, and the other two wait until places
  // become free.
  EXPECT_EQ(pos.maxOpen(), 8);
  auto listed = rig.devices->registry().list();
  ASSERT_EQ(listed.size(), 10u);
  for (const auto& d : listed) EXPECT_EQ(d.error, kUnavailable) << d.key();
}

TEST(ProbeDevices, AnEndedContextLaunchesNoMoreAndWaitsForTheLaunched) {
  FakePOS pos(12);
  pos.hang(true);
  DeviceRig rig;
  ASSERT_TRUE(rig.store);
  std::vector<Device> devices;
  for (int i = 0; i < 12; ++i) devices.push_back(deviceAt("127.0.0.1", pos.port(i), "p" + std::to_string(i)));
  // The caller goes away after half a second, while the first eight hang.
  // The registry is read as the call returns, before the context has run out of work.
  auto call = [](DeviceService& service,
                 std::vector<Device> devices) -> asio::awaitable<std::pair<bool, std::vector<Device>>> {
    // withDeadline gives false when the time runs out. The lambda captures nothing and takes the
    // list by value, because a coroutine keeps its parameters in its frame but not the captures of
    // its lambda.
    bool inTime = co_await withDeadline(service.probeDevices(std::move(devices), simBinding()), 500ms);
    co_return std::pair{inTime, service.registry().list()};
  };
  auto [inTime, listed] = rig.run(call(*rig.devices, devices));
  EXPECT_FALSE(inTime);
  // Of the twelve devices, eight were launched and hung. The four still waiting were not started
  // and so have no entry.
  EXPECT_EQ(listed.size(), 8u) << "the launched probes have stored their results before the call returned";
  for (const auto& d : listed) EXPECT_EQ(d.error, kUnavailable) << d.key();
  EXPECT_EQ(pos.maxOpen(), 8);
}

TEST(ProbeDevices, AProbeUnderAnEndedContextMakesNoCall) {
  FakePOS pos;
  DeviceRig rig;
  ASSERT_TRUE(rig.store);
  // Shared with the coroutine, because the operation under the deadline returns nothing and the
  // result has to come out another way.
  auto out = std::make_shared<Device>();
  auto late = [](DeviceService& devices, Device d, std::shared_ptr<Device> out) -> asio::awaitable<void> {
    // By default a co_await in a cancelled coroutine throws. Switching that off lets this one
    // carry on after the deadline and start the probe in an already cancelled state.
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer t(co_await asio::this_coro::executor, 5s);
    boost::system::error_code ec;
    // The deadline at 10 ms cancels this 5 s wait. The error goes into ec instead of being thrown,
    // so the next line is reached.
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    *out = co_await devices.probe(simBinding(), d);
  };
  rig.run(withDeadline(late(*rig.devices, deviceAt("127.0.0.1", pos.port(), "p1"), out), 10ms));
  EXPECT_EQ(out->error, kUnavailable);
  // The port does listen, so zero requests shows that the probe gave up before calling, not that
  // the call failed.
  EXPECT_EQ(pos.requests(), 0);
}

TEST_F(ProbingAlone, ResolveReprobesTheCarriersOfTheCode) {
  // Two devices were seen with code 02; one of them has gone away since.
  Device gone = simDevice(2);
  gone.code = "02";
  gone.online = true;
  gone.lastSeen = clock.now();
  Device alive = simDevice(1);
  alive.code = "02";
  alive.online = true;
  alive.lastSeen = clock.now();
  rig.devices->registry().put(gone);
  rig.devices->registry().put(alive);
  // Confirms the starting point: on the stored entries alone, code 02 is ambiguous.
  EXPECT_EQ(rig.devices->registry().resolve("02").error().code, "DEVICE_CODE_CONFLICT");
  sim->setOutage(2, possim::Outage::Refuse);
  auto r = run(rig.devices->resolveAvailableDevice("02", simBinding()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->key(), alive.key());
  // The new probe's failure is also written back to the registry, which leaves one online carrier
  // of the code.
  EXPECT_EQ(rig.devices->registry().get(gone.key())->error, kUnavailable);

  sim->resetCounts();
  auto unknown = run(rig.devices->resolveAvailableDevice("09", simBinding()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "DEVICE_NOT_FOUND");
  // No entry carries code 09, so there is nothing to probe and the lookup fails without a call.
  EXPECT_EQ(sim->requestCount("/v1/manager/status"), 0u);
}

TEST_F(Probing, DeviceEndpoints) {
  std::string cookie = testing::signInEmployee(svc.root());
  // signInEmployee binds nothing; the binding of SetUp stays.
  svc.root().devices().registry().put(simDevice(1));
  svc.root().devices().registry().put(simDevice(0));

  auto list = svc.get("/api/devices", {{"Cookie", cookie}});
  ASSERT_EQ(list.status, 200u) << list.body;
  auto data = bj::parse(list.body).at("data").as_array();
  ASSERT_EQ(data.size(), 2u);
  // Putting a device in the registry does not probe it, so it is listed as offline with the zero
  // time.
  EXPECT_EQ(data[0].at("online"), false);
  EXPECT_EQ(data[0].at("lastSeen"), "0001-01-01T00:00:00Z");

  auto echo = [&](std::string key) {
    return svc.call({"POST",
                     "/api/devices/echo",
                     {{"Cookie", cookie}, {"Content-Type", "application/json"}},
                     "{\"deviceId\":\"" + key + "\"}"});
  };
  auto probed = echo(simDevice(1).key());
  ASSERT_EQ(probed.status, 200u) << probed.body;
  auto d = bj::parse(probed.body).at("data").as_object();
  EXPECT_EQ(d.at("online"), true);
  EXPECT_EQ(d.at("deviceCode"), "02");
  EXPECT_FALSE(d.contains("error"));
  EXPECT_TRUE(svc.root().devices().registry().get(simDevice(1).key())->online);
  // The listing shows each device's calls of the hour: the echo probe's status and echo calls.
  list = svc.get("/api/devices", {{"Cookie", cookie}});
  ASSERT_EQ(list.status, 200u) << list.body;
  // Without this flag the test would pass even if the device were absent from the listing and the
  // loop checked nothing.
  bool listed = false;
  const bj::value listing = bj::parse(list.body);  // kept alive for the loop below
  for (const auto& entry : listing.at("data").as_array()) {
    if (entry.at("deviceId") != simDevice(1).id.c_str()) continue;
    listed = true;
    EXPECT_EQ(entry.at("health").at("calls"), 2) << entry;
    EXPECT_EQ(entry.at("health").at("failures"), 0) << entry;
  }
  EXPECT_TRUE(listed);

  // A well-formed key that the registry does not hold gives 404, whereas a number in place of the
  // string below gives 400.
  auto missing = echo("127.0.0.9:7506");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "{\"code\":\"DEVICE_NOT_FOUND\",\"message\":\"未找到设备\",\"success\":false}\n");
  auto badBody = svc.call({"POST", "/api/devices/echo", {{"Cookie", cookie}}, "{\"deviceId\":1}"});
  EXPECT_EQ(badBody.status, 400u);

  auto noSession = svc.get("/api/devices");
  EXPECT_EQ(noSession.status, 401u);
}

TEST_F(Probing, RefreshWithoutLocalPOSOrMulticastIsUnavailableAfterProbingEverything) {
  std::string cookie = testing::signInEmployee(svc.root());
  svc.root().devices().registry().put(simDevice(1));
  // Set after SetUp has started the simulator and before the refresh, so the registered device is
  // refused when it is probed.
  sim->setOutage(1, possim::Outage::Refuse);  // nothing online: no catalogue to load
  auto r = svc.call({"POST", "/api/devices/refresh", {{"Cookie", cookie}}, ""});
  EXPECT_EQ(r.status, 503u) << r.body;
  EXPECT_EQ(r.body,
            "{\"code\":\"DISCOVERY_UNAVAILABLE\",\"message\":\"局域网发现不可用，请检查网卡和组播防火墙\","
            "\"success\":false}\n");
  // The 503 does not cut the work short: the registered device was still probed and its failure
  // stored.
  EXPECT_EQ(svc.root().devices().registry().get(simDevice(1).key())->error, kUnavailable);
}

}  // namespace
}  // namespace tavo
