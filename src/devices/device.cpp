/*
 * Converts device records and their times between memory and JSON, and builds the address text
 * used to reach a device. toJSON writes times through formatTime, and deviceFromJSON reads them
 * back through readTime and parseTime. The default TimePoint stands for "never"; a special case on
 * each side maps it to the year 1 text and back, because that year lies outside what a TimePoint
 * can hold.
 */
#include "devices/device.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

#include "core/json.hpp"
#include "peer/pos_client.hpp"

namespace tavo {

namespace bj = boost::json;
using namespace std::chrono;

namespace {

// Seconds from 1970 to 0001-01-01T00:00:00Z, the zero time's instant.
constexpr std::int64_t kZeroUnixSeconds = -62135596800;

// The local zone's offset from UTC at t, in seconds, and the local calendar fields.
std::tm localFields(std::time_t t, long& offset) {
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &t);
  // _mkgmtime may adjust its argument, so it gets a copy. Reading the local fields as if they were
  // UTC and subtracting t leaves the zone's offset.
  std::tm copy = tm;
  offset = static_cast<long>(_mkgmtime(&copy) - t);
#else
  localtime_r(&t, &tm);
  offset = tm.tm_gmtoff;
#endif
  return tm;
}

// Reads exactly n decimal digits at pos, with no sign or space allowed; false when the text is too
// short. out may be overwritten even on failure.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string formatTime(TimePoint t) {
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  // floor rounds towards the past, so nanos is not negative even before 1970: -0.25 s gives second
  // -1 and 750000000 ns.
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  long offset = 0;
  std::tm tm = localFields(static_cast<std::time_t>(secs.time_since_epoch().count()), offset);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nanos > 0) {
    // 120000000 becomes .120000000 and then .12; as nanos is above zero, a non-zero digit stops
    // the trimming before the point.
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The magnitude is split, not the signed value: -12600 gives 3 and 30, printed as -03:30.
    long a = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
    out += buf;
  }
  return out;
}

std::optional<TimePoint> parseTime(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
  int year, month, day, hour, minute, second;
  // The shortest form has 20 characters, 19 for date and time plus a Z; testing this first keeps
  // the fixed indexes in range.
  if (s.size() < 20 || !digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos, scale = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale < 9) {  // digits past the ninth are below a nanosecond and dropped
        nanos = nanos * 10 + (s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Pads to nanoseconds: .5 leaves nanos at 5 and scale at 1, and eight more steps make
    // 500000000.
    for (; scale < 9; ++scale) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // Local time minus its offset is UTC: 12:00:00+02:00 becomes 10:00:00.
  std::int64_t secs = sys_days(ymd).time_since_epoch().count() * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Must come before the range check, which would reject year 1. The offset is already applied, so
  // 0001-01-01T01:00:00+01:00 matches as well.
  if (secs == kZeroUnixSeconds && nanos == 0) return kZeroTime;
  // TimePoint counts nanoseconds in 64 bits: roughly the years 1678 to 2261.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // Tested in whole seconds before the conversion to nanoseconds, which could overflow; the spare
  // second in limit leaves room for the fraction.
  if (secs > limit || secs < -limit) return std::nullopt;
  return TimePoint(duration_cast<TimePoint::duration>(seconds(secs) + nanoseconds(nanos)));
}

std::string Device::key() const {
  const std::string portText = std::to_string(port);
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + portText;
  return ip + ":" + portText;
}

std::string Device::origin() const { return "http://" + key(); }

bj::object toJSON(const Device& d) {
  bj::object o;
  o["deviceId"] = d.id;
  o["ip"] = d.ip;
  o["port"] = d.port;
  o["deviceCode"] = d.code;
  o["tenant"] = d.tenant;
  o["storeId"] = d.storeId;
  o["online"] = d.online;
  o["lastSeen"] = formatTime(d.lastSeen);
  o["checkedAt"] = formatTime(d.checkedAt);
  o["latencyMs"] = d.latencyMs;
  if (!d.error.empty()) o["error"] = d.error;
  return o;
}

namespace {

Result<> readTime(const bj::object& o, std::string_view name, TimePoint& field) {
  const bj::value* v = json::findMember(o, name);
  if (!v || v->is_null()) return {};
  std::optional<TimePoint> t;
  if (v->is_string()) t = parseTime(v->get_string());
  if (!t) return unexpectedPlain("member " + std::string(name) + ": not an RFC 3339 time");
  field = *t;
  return {};
}

}  // namespace

Result<Device> deviceFromJSON(const bj::value& v) {
  Device d;
  if (v.is_null()) return d;
  if (!v.is_object()) return unexpectedPlain("device: not a JSON object");
  const bj::object& o = v.get_object();
  using namespace peer;
  // All the readers run while the list is built; the loop then returns the first failure in list
  // order, and the partly filled d is discarded.
  for (auto r :
       {readText(o, "deviceId", d.id), readText(o, "ip", d.ip), readInt(o, "port", d.port),
        readText(o, "deviceCode", d.code), readText(o, "tenant", d.tenant), readText(o, "storeId", d.storeId),
        readBool(o, "online", d.online), readTime(o, "lastSeen", d.lastSeen), readTime(o, "checkedAt", d.checkedAt),
        readInt(o, "latencyMs", d.latencyMs), readText(o, "error", d.error)}) {
    if (!r) return std::unexpected(r.error());
  }
  return d;
}

}  // namespace tavo
