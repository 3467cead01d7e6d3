// The device service on its own (a store, a client, a clock and a fake catalogue source; no
// service around it): probing through the injected clock, and the refresh's use of the store's
// device list.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "devices/device_service.hpp"
#include "fakes/run.hpp"
#include "fakes/scripted_peer.hpp"
#include "fakes/service.hpp"
#include "state/protect.hpp"

namespace tavo::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Answer = ScriptedPeer::Answer;

const Binding kBinding{"t1", Store{"s1", "S001", "Store One"}, "sn", "remote"};

// Moves on by a fixed step at every reading, so that each measured span is known.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(TimePoint start) : t_(start.time_since_epoch().count()) {}
  TimePoint now() const override {
    return TimePoint(Duration(t_ += std::chrono::duration_cast<Duration>(7ms).count()));
  }

 private:
  mutable std::atomic<Duration::rep> t_;
};

// A catalogue source that records what it was asked and answers as told.
class FakeCatalogue final : public CatalogueSource {
 public:
  asio::awaitable<Result<std::vector<CatalogueRecord>>> deviceCatalogue(Binding binding, Device source) override {
    asked.push_back(source.key());
    co_return answer;
  }
  std::vector<std::string> asked;
  Result<std::vector<CatalogueRecord>> answer = std::vector<CatalogueRecord>{};
};

Answer pos(const ScriptedPeer::Seen& s) {
  if (s.path == "/v1/manager/status")
    return {
        200,
        R"({"success":true,"code":0,"data":{"tenant":"t1","storeId":"s1","deviceId":"pos-a","deviceCode":"01","state":"enabled"}})",
        {}};
  if (s.path == "/v1/manager/echo") return {200, R"({"success":true,"code":0,"data":"already=true"})", {}};
  return {404, "", {}};
}

class DeviceServiceAlone : public ::testing::Test {
 protected:
  void SetUp() override {
    store = openTestStore(dir);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->update([](State& s) -> Result<void> {
      s.binding = kBinding;
      return {};
    }));
    client = std::make_shared<http::Client>(ioc.get_executor(), std::chrono::seconds(5));
    local.ip = "127.0.0.1";
    local.port = peer.port();
  }

  std::shared_ptr<DeviceService> make(const Clock& clock, bool background = false) {
    DeviceService::Settings settings;
    settings.localPOS = local;
    settings.backgroundRefresh = background;
    settings.interface = "tavo-test-none";  // no multicast leaves the machine
    settings.refreshEvery = std::chrono::hours(1);
    return DeviceService::make(store, client, clock, ioc.get_executor(), settings);
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return runToCompletion(ioc, std::move(op));
  }

  TempDir dir;
  asio::io_context ioc;
  std::shared_ptr<StateStore> store;
  std::shared_ptr<http::Client> client;
  ScriptedPeer peer{pos};
  Device local;
};

TEST_F(DeviceServiceAlone, ProbeTimesThroughTheInjectedClock) {
  SteppingClock clock(TimePoint(std::chrono::seconds(1'800'000'000)));
  auto devices = make(clock);
  Device d = local;
  d.id = "pos-a";
  Device r = run(devices->probe(kBinding, d));
  ASSERT_TRUE(r.online) << r.error;
  EXPECT_EQ(r.code, "01");
  // The latency is the span between the clock's readings at the probe's start and end (a few
  // steps here, where a real probe on loopback takes well under one).
  EXPECT_GE(r.lastSeen - r.checkedAt, 14ms);
  EXPECT_EQ(r.latencyMs, std::chrono::duration_cast<std::chrono::milliseconds>(r.lastSeen - r.checkedAt).count());
}

TEST_F(DeviceServiceAlone, RefreshAsksTheCatalogueSourceAtThisComputersPOS) {
  ManualClock clock;
  auto devices = make(clock);

  // Without a source the refresh still finds the POS on this computer, and says what it lacks.
  auto alone = run(devices->refresh());
  ASSERT_FALSE(alone);
  EXPECT_FALSE(alone.error().isApi());
  ASSERT_TRUE(devices->registry().get(local.key()));

  auto source = std::make_shared<FakeCatalogue>();
  devices->setCatalogueSource(source);
  source->answer = std::unexpected(Error::api(502, "POS_DEVICE_LOOKUP_FAILED", "x"));
  auto failed = run(devices->refresh());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "POS_DEVICE_LOOKUP_FAILED");
  ASSERT_EQ(source->asked, std::vector<std::string>{local.key()});

  source->answer = std::vector<CatalogueRecord>{};
  EXPECT_TRUE(run(devices->refresh()));
  auto listed = devices->registry().list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].online);
  EXPECT_EQ(listed[0].id, "pos-a");
  EXPECT_EQ(listed[0].checkedAt, clock.now());

  // The source is held weakly: once it is gone, the refresh says so again.
  source.reset();
  EXPECT_FALSE(run(devices->refresh()));
}

// A catalogue source whose answers wait until the test opens a gate.
class GatedCatalogue final : public CatalogueSource {
 public:
  explicit GatedCatalogue(asio::any_io_executor ex) : gate(ex, std::chrono::steady_clock::time_point::max()) {}
  asio::awaitable<Result<std::vector<CatalogueRecord>>> deviceCatalogue(Binding, Device) override {
    ++asked;
    if (!open) {
      boost::system::error_code ec;
      co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::vector<CatalogueRecord>{};
  }
  asio::steady_timer gate;
  bool open = false;  // both on the io thread
  std::atomic<int> asked{0};
};

// refreshSoon brings the background refresh forward; calls during a refresh make one more
// refresh after it, not one each and not one alongside it.
TEST_F(DeviceServiceAlone, RefreshSoonRunsOneRefreshAfterTheRunningOne) {
  ManualClock clock;
  auto devices = make(clock, true);
  auto source = std::make_shared<GatedCatalogue>(ioc.get_executor());
  devices->setCatalogueSource(source);
  auto ctx = Context::make();
  auto work = asio::make_work_guard(ioc);
  std::thread loop([&] { ioc.run(); });
  auto waitFor = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return done();
  };
  devices->startDiscovery(ctx);
  ASSERT_TRUE(waitFor([&] { return source->asked == 1; }));  // the refresh at start, held at the gate
  for (int i = 0; i < 3; ++i) devices->refreshSoon();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(source->asked, 1);  // nothing alongside the running refresh
  asio::post(ioc, [&] {
    source->open = true;
    source->gate.cancel();
  });
  EXPECT_TRUE(waitFor([&] { return source->asked == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(source->asked, 2);

  // Idle again (the next period is an hour away): a call wakes it at once.
  devices->refreshSoon();
  EXPECT_TRUE(waitFor([&] { return source->asked == 3; }));

  ctx->cancel();
  work.reset();
  loop.join();
}

}  // namespace
}  // namespace tavo::testing

namespace tavo::testing {
namespace {

// Ports on loopback that refuse connections: bound, never listening, held for the test.
std::vector<std::unique_ptr<asio::ip::tcp::socket>> refusingPorts(asio::io_context& io, int n) {
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> out;
  for (int i = 0; i < n; ++i) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    s->open(asio::ip::tcp::v4());
    s->bind({asio::ip::make_address("127.0.0.1"), 0});
    out.push_back(std::move(s));
  }
  return out;
}

// A host that announces itself under a new id each time cannot grow the service's memory: health
// records are kept only for the devices in the registry, at most as many as it holds.
TEST_F(DeviceServiceAlone, HealthIsKeptOnlyForRegisteredDevices) {
  ManualClock clock;
  auto devices = make(clock);
  std::vector<Device> announced;
  // 600 ids at one address that answers for another device, and 600 at addresses that refuse.
  for (int i = 0; i < 600; ++i) {
    Device d = local;
    d.id = "junk-" + std::to_string(i);
    announced.push_back(d);
  }
  auto refusing = refusingPorts(ioc, 600);
  for (int i = 0; i < 600; ++i) {
    Device d;
    d.ip = "127.0.0.1";
    d.port = refusing[i]->local_endpoint().port();
    d.id = "gone-" + std::to_string(i);
    announced.push_back(d);
  }
  run(devices->probeDevices(announced, kBinding));
  const auto listed = devices->registry().list();
  EXPECT_LE(listed.size(), Registry::kMaxDevices);
  std::size_t recorded = 0;
  for (const auto& d : announced) recorded += devices->health().health(d.key(), d.id).calls > 0;
  EXPECT_LE(recorded, listed.size());
  EXPECT_LE(devices->health().size(), listed.size());

  // A device that is stored counts its calls from its next probe on, what it said included.
  Device real = local;
  real.id = "pos-a";
  devices->registry().put(real);
  run(devices->probeDevices({real}, kBinding));
  const DeviceHealth h = devices->health().health(real.key(), "pos-a");
  EXPECT_EQ(h.calls, 2u);  // status and echo
  EXPECT_EQ(h.failures, 0u);
  Device impostor = local;
  impostor.id = "pos-b";  // the same address asked as another device: not the one it answers for
  devices->registry().put(impostor);
  run(devices->probeDevices({impostor}, kBinding));
  EXPECT_EQ(devices->health().health(real.key(), "pos-a").calls, 0u);
  const DeviceHealth mismatch = devices->health().health(impostor.key(), "pos-b");
  EXPECT_EQ(mismatch.calls, 1u);
  EXPECT_EQ(mismatch.failures, 1u);
  EXPECT_EQ(mismatch.lastFailure, DeviceFailure::identityMismatch);
}

}  // namespace
}  // namespace tavo::testing
