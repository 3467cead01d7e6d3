#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "devices/registry.hpp"

namespace tavo {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

class RegistryTest : public ::testing::Test {
 protected:
  ManualClock clock;
  std::vector<ip::address> interfaces{ip::make_address("192.168.1.5"), ip::make_address("fe80::1")};
  bool listingFails = false;
  int listings = 0;
  Registry reg{clock, [this]() -> Result<std::vector<ip::address>> {
                 ++listings;
                 if (listingFails) return unexpectedPlain("no interfaces");
                 return interfaces;
               }};

  // A device as a probe reports it; online ones were seen `ago` before now.
  Device device(std::string ip, std::string code, bool online, Duration ago = 0s, std::string id = "",
                int port = 7506) {
    Device d;
    d.id = id.empty() ? "id-" + ip : id;
    d.ip = std::move(ip);
    d.port = port;
    d.code = std::move(code);
    d.tenant = "t1";
    d.storeId = "s1";
    d.online = online;
    d.checkedAt = clock.now() - ago;
    if (online)
      d.lastSeen = clock.now() - ago;
    else
      d.error = "设备连接失败或超时";
    return d;
  }

  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& d : reg.list()) out.push_back(d.key());
    return out;
  }
};

void expectError(const Result<Device>& r, int status, const char* code, const char* message) {
  ASSERT_FALSE(r) << "resolved to " << r->key();
  EXPECT_EQ(r.error().status, status);
  EXPECT_EQ(r.error().code, code);
  EXPECT_EQ(r.error().message, message);
}

TEST_F(RegistryTest, ResolveConflictStalenessAndUnknownCodes) {
  reg.put(device("192.168.1.20", "01", true));
  reg.put(device("192.168.1.21", "01", true));
  expectError(reg.resolve("01"), 409, "DEVICE_CODE_CONFLICT", "显示编号对应多台在线设备，请检查 POS 编号");

  // Last seen 91 seconds ago: offline, so the other one is the answer.
  reg.put(device("192.168.1.21", "01", true, 91s));
  auto r = reg.resolve("01");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key(), "192.168.1.20:7506");

  // Exactly 90 seconds is not stale yet.
  reg.put(device("192.168.1.21", "01", true, 90s));
  expectError(reg.resolve("01"), 409, "DEVICE_CODE_CONFLICT", "显示编号对应多台在线设备，请检查 POS 编号");

  expectError(reg.resolve("02"), 404, "DEVICE_NOT_FOUND", "未发现该显示编号的 POS 设备");
  // Codes compare exactly: no trimming of zeros, no case folding.
  expectError(reg.resolve("1"), 404, "DEVICE_NOT_FOUND", "未发现该显示编号的 POS 设备");
  reg.put(device("192.168.1.30", "A1", true));
  expectError(reg.resolve("a1"), 404, "DEVICE_NOT_FOUND", "未发现该显示编号的 POS 设备");
}

TEST_F(RegistryTest, StaleDeviceListsOfflineButIsStoredOnline) {
  reg.put(device("192.168.1.20", "01", true, 95s));
  auto listed = reg.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].online);
  auto stored = reg.get("192.168.1.20:7506");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->online);
  expectError(reg.resolve("01"), 503, "DEVICE_OFFLINE", "设备离线，请刷新设备列表");

  // The clock moving on makes a fresh device stale too.
  reg.put(device("192.168.1.21", "02", true));
  EXPECT_TRUE(reg.resolve("02"));
  clock.advance(91s);
  expectError(reg.resolve("02"), 503, "DEVICE_OFFLINE", "设备离线，请刷新设备列表");
}

TEST_F(RegistryTest, NeverSeenListsOfflineWithZeroTime) {
  Device d = device("192.168.1.20", "01", true);
  d.lastSeen = kZeroTime;  // claims online, but no success was ever recorded
  reg.put(d);
  auto listed = reg.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].online);
  EXPECT_EQ(toJSON(listed[0]).at("lastSeen").as_string(), "0001-01-01T00:00:00Z");
}

TEST_F(RegistryTest, EmptyListIsJsonArray) {
  EXPECT_TRUE(reg.list().empty());
  EXPECT_EQ(json::compact(toJSON(reg.list())), "[]");
  EXPECT_FALSE(reg.get("192.168.1.20:7506"));
}

TEST_F(RegistryTest, ListSortsByCodeThenKeyBytes) {
  reg.put(device("192.168.1.3", "02", true));
  reg.put(device("192.168.1.20", "02", true));
  reg.put(device("fd00::20", "01", true));
  reg.put(device("10.0.0.9", "", false));
  reg.put(device("10.0.0.1", "10", true));
  EXPECT_EQ(keys(), (std::vector<std::string>{"10.0.0.9:7506", "[fd00::20]:7506", "192.168.1.20:7506",
                                              "192.168.1.3:7506", "10.0.0.1:7506"}));
}

TEST_F(RegistryTest, OfflineResultKeepsWhatItDoesNotKnow) {
  const TimePoint seen = clock.now() - 10s;
  struct Case {
    const char* name;
    std::string id, code, tenant, store;
    TimePoint lastSeen;
    // What the stored entry then holds.
    std::string wantCode, wantTenant, wantStore;
    TimePoint wantLastSeen;
  };
  for (const auto& c : {
           Case{"no code, never seen: takes code, tenant, store and last seen", "dev-1", "", "", "", kZeroTime, "01",
                "t1", "s1", seen},
           Case{"own code: brings its own identity, still takes last seen", "dev-1", "02", "t2", "s2", kZeroTime, "02",
                "t2", "s2", seen},
           Case{"no code but tenant: all three come from the entry", "dev-1", "", "t9", "s9", kZeroTime, "01", "t1",
                "s1", seen},
           Case{"own last seen is kept", "dev-1", "", "", "", seen - 1h, "01", "t1", "s1", seen - 1h},
           Case{"another device id replaces the entry whole", "dev-2", "", "", "", kZeroTime, "", "", "", kZeroTime},
       }) {
    SCOPED_TRACE(c.name);
    Registry r(clock, [] { return Result<std::vector<ip::address>>{}; });
    Device stored = device("192.168.1.20", "01", true, 10s, "dev-1");
    stored.latencyMs = 12;
    r.put(stored);

    Device probe;
    probe.id = c.id;
    probe.ip = "192.168.1.20";
    probe.port = 7506;
    probe.code = c.code;
    probe.tenant = c.tenant;
    probe.storeId = c.store;
    probe.lastSeen = c.lastSeen;
    probe.checkedAt = clock.now();
    probe.error = "POS 尚未就绪";
    r.put(probe);

    auto got = r.get("192.168.1.20:7506");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, c.id);
    EXPECT_EQ(got->code, c.wantCode);
    EXPECT_EQ(got->tenant, c.wantTenant);
    EXPECT_EQ(got->storeId, c.wantStore);
    EXPECT_EQ(got->lastSeen, c.wantLastSeen);
    // Never carried over.
    EXPECT_FALSE(got->online);
    EXPECT_EQ(got->checkedAt, clock.now());
    EXPECT_EQ(got->latencyMs, 0);
    EXPECT_EQ(got->error, "POS 尚未就绪");
  }
}

TEST_F(RegistryTest, EmptyIdsCountAsEqualAndOnlineReplacesWhole) {
  Device stored = device("192.168.1.20", "01", true);
  stored.id = "";
  reg.put(stored);
  Device offline;
  offline.ip = "192.168.1.20";
  offline.port = 7506;
  reg.put(offline);
  EXPECT_EQ(reg.get("192.168.1.20:7506")->code, "01");

  Device online = device("192.168.1.20", "", true);
  online.id = "";
  online.tenant = "";
  reg.put(online);
  auto got = reg.get("192.168.1.20:7506");
  EXPECT_EQ(got->code, "");
  EXPECT_EQ(got->tenant, "");
}

TEST_F(RegistryTest, TwinsOnThisComputer) {
  Device loop = device("127.0.0.1", "01", true, 0s, "pos-1");
  reg.put(loop);

  // Offline through the computer's own address while the loopback entry is online: dropped.
  reg.put(device("192.168.1.5", "01", false, 0s, "pos-1"));
  EXPECT_EQ(keys(), (std::vector<std::string>{"127.0.0.1:7506"}));
  EXPECT_EQ(*reg.get("127.0.0.1:7506"), loop);

  // Online through it: the loopback entry goes.
  reg.put(device("192.168.1.5", "01", true, 0s, "pos-1"));
  EXPECT_EQ(keys(), (std::vector<std::string>{"192.168.1.5:7506"}));

  // Both offline: kept side by side.
  reg.put(device("192.168.1.5", "01", false, 0s, "pos-1"));
  reg.put(device("127.0.0.1", "01", false, 0s, "pos-1"));
  EXPECT_EQ(keys(), (std::vector<std::string>{"127.0.0.1:7506", "192.168.1.5:7506"}));
}

TEST_F(RegistryTest, DroppedTwinLeavesItsOwnKeyUntouched) {
  // Another POS last answered at this computer's address; then the POS here is found online
  // through the loopback address, and an offline result for its own address arrives.
  Device previous = device("192.168.1.5", "09", false, 0s, "pos-old");
  reg.put(previous);
  reg.put(device("127.0.0.1", "01", true, 0s, "pos-1"));
  reg.put(device("192.168.1.5", "", false, 0s, "pos-1"));
  EXPECT_EQ(*reg.get("192.168.1.5:7506"), previous);
  EXPECT_EQ(reg.list().size(), 2u);
}

TEST_F(RegistryTest, NotTwinsKeepBothEntries) {
  struct Case {
    const char* name;
    Device other;
  };
  const Device online = device("127.0.0.1", "01", true, 0s, "pos-1");
  auto variant = [&](auto change) {
    Device d = device("192.168.1.5", "01", false, 0s, "pos-1");
    change(d);
    return d;
  };
  for (const auto& c : {
           Case{"address not of this computer", variant([](Device& d) { d.ip = "192.168.1.6"; })},
           Case{"another port", variant([](Device& d) { d.port = 8080; })},
           Case{"another tenant", variant([](Device& d) { d.tenant = "t2"; })},
           Case{"another store", variant([](Device& d) { d.storeId = "s2"; })},
           Case{"another id", variant([](Device& d) { d.id = "pos-2"; })},
       }) {
    SCOPED_TRACE(c.name);
    Registry r(clock, [this] { return Result<std::vector<ip::address>>(interfaces); });
    r.put(online);
    r.put(c.other);
    EXPECT_EQ(r.list().size(), 2u);
  }

  // Without an id there is nothing to match.
  Device a = device("127.0.0.1", "01", true);
  a.id = "";
  Device b = device("192.168.1.5", "01", false);
  b.id = "";
  reg.put(a);
  reg.put(b);
  EXPECT_EQ(reg.list().size(), 2u);

  // Two addresses that are not this computer's are never twins, whatever the ids say.
  Registry other(clock, [this] { return Result<std::vector<ip::address>>(interfaces); });
  other.put(device("192.168.1.20", "01", true, 0s, "pos-1"));
  other.put(device("192.168.1.21", "01", false, 0s, "pos-1"));
  EXPECT_EQ(other.list().size(), 2u);
}

TEST_F(RegistryTest, InterfaceListRules) {
  // An IPv4-mapped interface address matches the plain IPv4 text.
  interfaces = {ip::make_address("::ffff:192.168.1.5")};
  reg.put(device("127.0.0.1", "01", true, 0s, "pos-1"));
  reg.put(device("192.168.1.5", "01", false, 0s, "pos-1"));
  EXPECT_EQ(keys(), (std::vector<std::string>{"127.0.0.1:7506"}));

  // A listing failure counts as no match.
  listingFails = true;
  reg.put(device("::ffff:192.168.1.5", "01", false, 0s, "pos-1"));
  EXPECT_EQ(reg.list().size(), 2u);
}

TEST_F(RegistryTest, InterfacesAreListedOnlyForCandidateTwins) {
  reg.put(device("192.168.1.20", "01", true));
  reg.put(device("192.168.1.21", "02", true));
  EXPECT_EQ(listings, 0);
  reg.put(device("192.168.1.5", "01", true, 0s, "id-192.168.1.20"));
  EXPECT_EQ(listings, 1);  // once per call, however many addresses it checks
}

// The bound holds, but a full registry does not keep the store's devices out: an entry never
// seen online gives way to a new device, and to an online one also the entry offline longest
// beyond the staleness window. A device seen online within the window is never displaced.
TEST_F(RegistryTest, CapacityBoundAndWhoGivesWay) {
  auto address = [](int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
  // 500 devices online now, 10 seen last 2 to 11 minutes ago, 2 never seen online.
  for (int i = 0; i < 500; ++i) reg.put(device(address(i), "01", true));
  for (int i = 0; i < 10; ++i) reg.put(device(address(500 + i), "02", true, std::chrono::minutes(2 + i)));
  reg.put(device(address(510), "03", false, 5s));
  reg.put(device(address(511), "03", false, 1s));
  ASSERT_EQ(reg.list().size(), 512u);

  // An existing key is still replaced in place.
  Device replaced = device(address(7), "07", true);
  reg.put(replaced);
  EXPECT_EQ(*reg.get(address(7) + ":7506"), replaced);

  // Never-online entries go first, the one checked longest ago first; an offline newcomer may
  // take only their places.
  reg.put(device("10.9.0.1", "09", false));
  EXPECT_TRUE(reg.get("10.9.0.1:7506"));
  EXPECT_FALSE(reg.get(address(510) + ":7506"));
  reg.put(device("10.9.0.2", "09", true));
  EXPECT_TRUE(reg.get("10.9.0.2:7506"));
  EXPECT_FALSE(reg.get(address(511) + ":7506"));
  reg.put(device("10.9.0.3", "09", false));
  EXPECT_TRUE(reg.get("10.9.0.3:7506"));
  EXPECT_FALSE(reg.get("10.9.0.1:7506"));  // the newest never-online entry gave way to another

  // With none left that never was online, an offline newcomer is dropped; an online one takes the
  // place of the entry offline longest (seen 11 minutes ago).
  reg.put(device("10.9.0.4", "09", true));
  EXPECT_FALSE(reg.get("10.9.0.3:7506"));
  reg.put(device("10.9.0.5", "09", false));
  EXPECT_FALSE(reg.get("10.9.0.5:7506"));
  reg.put(device("10.9.0.6", "09", true));
  EXPECT_TRUE(reg.get("10.9.0.6:7506"));
  EXPECT_FALSE(reg.get(address(509) + ":7506"));
  EXPECT_TRUE(reg.get(address(508) + ":7506"));
  EXPECT_EQ(reg.list().size(), 512u);

  // Once everything left was seen online within 90 seconds, nobody gives way.
  for (int i = 500; i < 509; ++i) reg.put(device(address(i), "02", true));
  reg.put(device("10.9.0.7", "09", true));
  EXPECT_FALSE(reg.get("10.9.0.7:7506"));
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(reg.get(address(i) + ":7506")) << address(i);
  EXPECT_EQ(reg.list().size(), 512u);
}

TEST_F(RegistryTest, MovedDeviceLeavesItsOldEntry) {
  reg.put(device("192.168.1.20", "01", true, 0s, "pos-1"));
  clock.advance(30s);
  reg.put(device("192.168.1.21", "01", true, 0s, "pos-1"));
  auto r = reg.resolve("01");  // both still fresh
  EXPECT_FALSE(r);
  clock.advance(61s);
  reg.put(device("192.168.1.21", "01", true, 0s, "pos-1"));
  r = reg.resolve("01");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ip, "192.168.1.21");
  EXPECT_EQ(reg.list().size(), 2u);
}

}  // namespace
}  // namespace tavo
