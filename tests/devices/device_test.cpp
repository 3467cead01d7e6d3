/*
 * Checks a device's key and origin, the text form of times, and the JSON form in both directions.
 * The time tests run under a zone they set themselves, because formatTime uses the process's local
 * offset. The expected JSON is compared as text, so the order of the members and the omission of
 * an empty error are part of what is fixed here. Reading is tested for what it tolerates, such as
 * absent or null members, and for the types it refuses.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "devices/device.hpp"

namespace tavo {
namespace {

using namespace std::chrono;

// Runs a test body under a fixed local zone (POSIX TZ strings need no zone database) and puts
// the process's zone back afterwards.
class LocalZone : public ::testing::Test {
 protected:
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // May be called several times in one test, as the table of zones does; the setting lasts until
  // the next call or TearDown.
  void zone(const char* tz) {
    // Only the first call saves the old value. A later one would save the zone set by the test
    // itself, and TearDown would restore that.
    if (!captured_) {
      if (const char* old = std::getenv("TZ")) saved_ = old;
      captured_ = true;
    }
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again, so that the new zone is in force for the conversions that
    // follow.
    tzset();
  }

 private:
  bool captured_ = false;
  // Empty when TZ was not set before, in which case TearDown removes the variable instead of
  // setting it to an empty text.
  std::optional<std::string> saved_;
};

// The cast fits the sum to whatever resolution TimePoint has, since nanoseconds need not convert
// to it implicitly.
TimePoint at(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return TimePoint(duration_cast<TimePoint::duration>(seconds(unixSeconds) + nanoseconds(nanos)));
}

TEST(DeviceKey, HostAndPort) {
  struct Case {
    const char* ip;
    int port;
    const char* key;
  };
  // An IPv6 address is put in brackets so that its colons cannot be confused with the one before
  // the port. An IPv4 address written in IPv6 form keeps its spelling and its brackets.
  for (const auto& c :
       {Case{"192.168.1.20", 7506, "192.168.1.20:7506"}, Case{"fd00::20", 7506, "[fd00::20]:7506"},
        Case{"::ffff:10.0.0.1", 80, "[::ffff:10.0.0.1]:80"}, Case{"127.0.0.1", 8080, "127.0.0.1:8080"}}) {
    Device d;
    d.ip = c.ip;
    d.port = c.port;
    EXPECT_EQ(d.key(), c.key);
    EXPECT_EQ(d.origin(), std::string("http://") + c.key);
  }
}

TEST_F(LocalZone, TimesInTheLocalOffsetWithTrimmedFraction) {
  struct Case {
    const char* tz;
    TimePoint t;
    const char* text;
  };
  // 1700000000 is 2023-11-14T22:13:20Z.
  for (const auto& c : {
           // POSIX zone texts count hours west of Greenwich as positive, so CST-8 means +08:00 and
           // 22:13:20 becomes 06:13:20 on the next day. Trailing zeros of the fraction are
           // dropped: 120000000 ns is written as .12, and a whole second has no fraction at all.
           // The zero time is written in UTC whatever the zone.
           Case{"UTC0", at(1700000000), "2023-11-14T22:13:20Z"},
           Case{"UTC0", at(1700000000, 500'000'000), "2023-11-14T22:13:20.5Z"},
           Case{"UTC0", at(1700000000, 123'456'789), "2023-11-14T22:13:20.123456789Z"},
           Case{"UTC0", at(1700000000, 1'000), "2023-11-14T22:13:20.000001Z"},
           Case{"CST-8", at(1700000000, 120'000'000), "2023-11-15T06:13:20.12+08:00"},
           Case{"EST5", at(1700000000), "2023-11-14T17:13:20-05:00"},
           Case{"IST-5:30", at(1700000000), "2023-11-15T03:43:20+05:30"},
           Case{"CST-8", kZeroTime, "0001-01-01T00:00:00Z"},
       }) {
    zone(c.tz);
    EXPECT_EQ(formatTime(c.t), c.text) << c.tz;
  }
}

TEST(ParseTime, Table) {
  struct Case {
    const char* text;
    std::optional<TimePoint> want;
  };
  // Equal instants must give equal values whatever their offset: 06:13:20 at +08:00 and 17:13:20
  // at -05:00 are both 22:13:20 UTC. The refused texts lack the T, the offset or the digits after
  // the point, name a day or hour that does not exist, or carry a trailing space. The year 1000 is
  // out of range, while the zero time in year 1 is accepted.
  for (const auto& c : {
           Case{"2023-11-14T22:13:20Z", at(1700000000)},
           Case{"2023-11-15T06:13:20.12+08:00", at(1700000000, 120'000'000)},
           Case{"2023-11-14T17:13:20-05:00", at(1700000000)},
           Case{"2023-11-14T22:13:20.1234567891Z", at(1700000000, 123'456'789)},  // beyond ns: dropped
           Case{"0001-01-01T00:00:00Z", kZeroTime},
           Case{"0001-01-01T08:00:00+08:00", kZeroTime},  // the same instant
           Case{"2023-11-14 22:13:20Z", std::nullopt},
           Case{"2023-11-14T22:13:20", std::nullopt},
           Case{"2023-11-14T22:13:20.Z", std::nullopt},
           Case{"2023-02-30T00:00:00Z", std::nullopt},
           Case{"2023-11-14T24:00:00Z", std::nullopt},
           Case{"2023-11-14T22:13:20+0800", std::nullopt},
           Case{"2023-11-14T22:13:20Z ", std::nullopt},
           Case{"1000-01-01T00:00:00Z", std::nullopt},  // not representable
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(parseTime(c.text), c.want) << c.text;
  }
}

TEST_F(LocalZone, JsonFormInDeclaredOrder) {
  zone("UTC0");
  Device d;
  d.id = "dev-1";
  d.ip = "192.168.1.20";
  d.port = 7506;
  d.code = "01";
  d.tenant = "t1";
  d.storeId = "s1";
  d.online = true;
  d.lastSeen = at(1700000000, 250'000'000);
  d.checkedAt = at(1700000000);
  d.latencyMs = 12;
  EXPECT_EQ(json::compact(toJSON(d)),
            R"({"deviceId":"dev-1","ip":"192.168.1.20","port":7506,"deviceCode":"01","tenant":"t1",)"
            R"("storeId":"s1","online":true,"lastSeen":"2023-11-14T22:13:20.25Z",)"
            R"("checkedAt":"2023-11-14T22:13:20Z","latencyMs":12})");

  // A device never reached: both times are written as the zero time instead of being left out. The
  // error member appears only when it has text, which is why the device above has none.
  Device never;
  never.error = "设备连接失败或超时";
  EXPECT_EQ(json::compact(toJSON(never)),
            R"({"deviceId":"","ip":"","port":0,"deviceCode":"","tenant":"","storeId":"","online":false,)"
            R"("lastSeen":"0001-01-01T00:00:00Z","checkedAt":"0001-01-01T00:00:00Z","latencyMs":0,)"
            R"("error":"设备连接失败或超时"})");
}

TEST_F(LocalZone, JsonRoundTrip) {
  zone("CST-8");
  Device d;
  d.id = "dev-1";
  d.ip = "fd00::20";
  d.port = 8080;
  d.code = "02";
  d.online = true;
  // All nine digits of the fraction must survive the way through text, as must the +08:00 offset
  // in which it is written. checkedAt is left unset, so the zero time makes the trip too.
  d.lastSeen = at(1700000000, 987'654'321);
  d.latencyMs = -1;
  d.error = "x";
  auto back = deviceFromJSON(boost::json::parse(json::compact(toJSON(d))));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, d);
}

TEST(DeviceFromJson, AnnouncementMessage) {
  // What an announcement carries: absent keys stay zero, names match without regard to case.
  auto d = deviceFromJSON(boost::json::parse(
      R"({"deviceId":"d1","IP":"192.168.1.20","port":7506,"DeviceCode":"01","extra":[1,2],"tenant":null})"));
  ASSERT_TRUE(d) << d.error().text();
  Device want;
  want.id = "d1";
  want.ip = "192.168.1.20";
  want.port = 7506;
  want.code = "01";
  // The null tenant and the unknown member extra leave no trace, so the device equals one with
  // just these four fields set.
  EXPECT_EQ(*d, want);
  EXPECT_EQ(d->lastSeen, kZeroTime);

  // A JSON null is a valid, empty device and not a failure.
  auto empty = deviceFromJSON(boost::json::parse("null"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Device{});
}

TEST(DeviceFromJson, WrongTypesFail) {
  // A port must be a whole number in its JSON form as well: 7506.0 and 1e3 have whole values but
  // are parsed as floating point. 99999999999 is whole but too large for a 32-bit int.
  for (const char* text : {
           R"([])",
           R"("d1")",
           R"({"deviceId":7})",
           R"({"port":"7506"})",
           R"({"port":7506.0})",
           R"({"port":1e3})",
           R"({"port":99999999999})",
           R"({"online":"true"})",
           R"({"lastSeen":"yesterday"})",
           R"({"lastSeen":0})",
           R"({"latencyMs":1.5})",
           R"({"error":false})",
       }) {
    EXPECT_FALSE(deviceFromJSON(boost::json::parse(text))) << text;
  }
}

}  // namespace
}  // namespace tavo
