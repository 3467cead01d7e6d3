// Each registered device's health over the last hour: counting, the window, and the records'
// membership, which follows the registry's entries.
#include <gtest/gtest.h>

#include "devices/health.hpp"
#include "devices/registry.hpp"

namespace tavo::testing {
namespace {

using namespace std::chrono_literals;

class DeviceHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.admit("k1", "d1");
    h.admit("k2", "d2");
  }
  ManualClock clock;
  DeviceHealthRecords h{clock};
};

TEST_F(DeviceHealthTest, CountsCallsFailuresAndTheMedianOfTheLastHour) {
  for (auto [ms, failure] : std::vector<std::pair<int, DeviceFailure>>{{10, DeviceFailure::none},
                                                                       {30, DeviceFailure::none},
                                                                       {20, DeviceFailure::unreachable},
                                                                       {900, DeviceFailure::none},
                                                                       {15, DeviceFailure::none}})
    h.call("k1", "d1", failure, std::chrono::milliseconds(ms));
  h.call("k2", "d2", DeviceFailure::none, 5ms);
  const DeviceHealth d1 = h.health("k1", "d1");
  EXPECT_EQ(d1.calls, 5u);
  EXPECT_EQ(d1.failures, 1u);
  EXPECT_EQ(d1.medianLatencyMs, 20);
  ASSERT_TRUE(d1.lastFailedAt);
  EXPECT_EQ(*d1.lastFailedAt, clock.now());
  EXPECT_EQ(d1.lastFailure, DeviceFailure::unreachable);
  EXPECT_EQ(h.health("k2", "d2").calls, 1u);
  EXPECT_EQ(h.health("k3", "never").calls, 0u);
  EXPECT_FALSE(h.health("k3", "never").lastFailedAt);

  // No call at all (an address outside the local network): only the last failure.
  h.failure("k2", "d2", DeviceFailure::badAddress);
  EXPECT_EQ(h.health("k2", "d2").calls, 1u);
  EXPECT_EQ(h.health("k2", "d2").lastFailure, DeviceFailure::badAddress);
}

TEST_F(DeviceHealthTest, OlderCallsLeaveTheWindowButTheLastFailureStays) {
  h.call("k1", "d1", DeviceFailure::refused, 40ms);
  const TimePoint failedAt = clock.now();
  clock.advance(30min);
  h.call("k1", "d1", DeviceFailure::none, 10ms);
  h.call("k1", "d1", DeviceFailure::none, 20ms);
  EXPECT_EQ(h.health("k1", "d1").calls, 3u);
  EXPECT_EQ(h.health("k1", "d1").medianLatencyMs, 20);
  clock.advance(31min);  // the failure is now more than an hour old
  const DeviceHealth d1 = h.health("k1", "d1");
  EXPECT_EQ(d1.calls, 2u);
  EXPECT_EQ(d1.failures, 0u);
  EXPECT_EQ(d1.medianLatencyMs, 15);
  ASSERT_TRUE(d1.lastFailedAt);
  EXPECT_EQ(*d1.lastFailedAt, failedAt);
  EXPECT_EQ(deviceFailureName(d1.lastFailure), "refused");
  clock.advance(2h);
  EXPECT_EQ(h.health("k1", "d1").calls, 0u);
  EXPECT_EQ(h.health("k1", "d1").medianLatencyMs, 0);
}

// Calls count only for the device the registry holds at that address with that id: none for an
// id it does not hold, a new id at an address starts afresh, and a removed entry takes its record.
TEST_F(DeviceHealthTest, RecordsFollowTheRegistrysEntries) {
  h.call("k1", "other", DeviceFailure::none, 5ms);
  h.call("k9", "d1", DeviceFailure::none, 5ms);
  h.failure("k9", "d9", DeviceFailure::badAddress);
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.health("k1", "d1").calls, 0u);
  EXPECT_EQ(h.health("k1", "other").calls, 0u);

  h.call("k1", "d1", DeviceFailure::unreachable, 5ms);
  h.admit("k1", "d1");  // the same device stored again keeps its record
  EXPECT_EQ(h.health("k1", "d1").calls, 1u);
  h.admit("k1", "d7");  // another device at that address
  EXPECT_EQ(h.health("k1", "d7").calls, 0u);
  EXPECT_FALSE(h.health("k1", "d7").lastFailedAt);
  EXPECT_EQ(h.health("k1", "d1").calls, 0u);
  h.forget("k1");
  h.forget("k1");
  EXPECT_EQ(h.size(), 1u);
}

Device at(std::string ip, int port, std::string id, bool online, TimePoint now) {
  Device d;
  d.ip = std::move(ip);
  d.port = port;
  d.id = std::move(id);
  d.online = online;
  if (online) d.lastSeen = d.checkedAt = now;
  return d;
}

// The registry keeps the records: one per entry, never more, dropped with a removed twin.
TEST(RegistryHealth, OneRecordPerEntry) {
  ManualClock clock;
  auto health = std::make_shared<DeviceHealthRecords>(clock);
  const auto ownAddress = boost::asio::ip::make_address("192.168.1.5");
  Registry r(clock, [ownAddress]() -> Result<std::vector<boost::asio::ip::address>> {
    return std::vector<boost::asio::ip::address>{ownAddress};
  }, health);
  for (int i = 0; i < 600; ++i) r.put(at("10.0.0.1", 1000 + i, "id-" + std::to_string(i), false, clock.now()));
  EXPECT_EQ(health->size(), r.list().size());
  EXPECT_LE(health->size(), Registry::kMaxDevices);

  // The POS of this computer, through the loopback and through its own address: the online one
  // removes its twin, and the twin's record with it.
  Registry small(clock, [ownAddress]() -> Result<std::vector<boost::asio::ip::address>> {
    return std::vector<boost::asio::ip::address>{ownAddress};
  }, health = std::make_shared<DeviceHealthRecords>(clock));
  small.put(at("127.0.0.1", 7506, "pos", false, clock.now()));
  health->call("127.0.0.1:7506", "pos", DeviceFailure::unreachable, 1ms);
  small.put(at("192.168.1.5", 7506, "pos", true, clock.now()));
  EXPECT_EQ(small.list().size(), 1u);
  EXPECT_EQ(health->size(), 1u);
  EXPECT_EQ(health->health("127.0.0.1:7506", "pos").calls, 0u);
}

}  // namespace
}  // namespace tavo::testing
