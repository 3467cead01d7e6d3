#pragma once
// One POS device of the store, as discovery, probing and the console see it.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace tavo {

// The "never" instant of device records. It is written as 0001-01-01T00:00:00Z, the text peers
// and the console know as the zero time, and that text reads back as this value.
inline constexpr TimePoint kZeroTime{};

// RFC 3339 text of t in the local zone ("Z" when the offset is zero), with up to nine fraction
// digits and trailing zeros dropped; kZeroTime gives 0001-01-01T00:00:00Z.
std::string formatTime(TimePoint t);
// Reads an RFC 3339 text (any offset, any number of fraction digits, nanoseconds kept).
// nullopt when malformed or outside the range a TimePoint holds; the zero text gives kZeroTime.
std::optional<TimePoint> parseTime(std::string_view text);

struct Device {
  std::string id;              // deviceId
  std::string ip;              // ip: dotted decimal, or IPv6 without brackets
  int port = 0;                // port
  std::string code;            // deviceCode: the display code callers choose a device by
  std::string tenant;          // tenant
  std::string storeId;         // storeId
  bool online = false;         // online
  TimePoint lastSeen{};        // lastSeen: last successful probe, kZeroTime if never
  TimePoint checkedAt{};       // checkedAt: start of the last probe
  std::int64_t latencyMs = 0;  // latencyMs: duration of the last successful probe
  std::string error;           // error: why the last probe failed; empty after a success

  // host:port, with an IPv6 host in square brackets.
  std::string key() const;
  // "http://" + key(): the base of every URL to the device.
  std::string origin() const;

  bool operator==(const Device&) const = default;
};

// The JSON form, members in declared order; `error` is left out when empty.
boost::json::object toJSON(const Device& d);
// Reads the JSON form back (member names matched without regard to case, unknown members
// ignored, absent or null members leave the zero value). A member of the wrong type, a time
// that is not RFC 3339, or a value that is not an object fails.
Result<Device> deviceFromJSON(const boost::json::value& v);

}  // namespace tavo
