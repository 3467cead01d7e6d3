#pragma once
// The recent health of each POS device in the registry, as the console's device list shows it:
// its calls of the last hour (how many, how many failed, the median latency) and its last failure.
//
// A record exists only while the registry holds its device: the registry admits a record when it
// stores a device and forgets it when the entry goes, so records are never more than its entries,
// and a host that announces itself under a new id each time leaves nothing behind. A record is
// the device's at one address with one id: another id stored there starts afresh.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "devices/device_metrics.hpp"

namespace tavo {

// One device's calls over the last hour.
struct DeviceHealth {
  std::uint64_t calls = 0;
  std::uint64_t failures = 0;
  std::int64_t medianLatencyMs = 0;  // over the calls of the hour; 0 without any
  std::optional<TimePoint> lastFailedAt;
  DeviceFailure lastFailure = DeviceFailure::none;
};

class DeviceHealthRecords {
 public:
  // The most calls kept per device within the hour.
  static constexpr std::size_t kMaxCalls = 4096;
  static constexpr std::chrono::hours kWindow{1};

  explicit DeviceHealthRecords(const Clock& clock = systemClock());
  DeviceHealthRecords(const DeviceHealthRecords&) = delete;
  DeviceHealthRecords& operator=(const DeviceHealthRecords&) = delete;

  // Kept by the registry as it stores and removes entries (key: the device's address).
  void admit(std::string_view key, std::string_view id);
  void forget(std::string_view key);

  // One call to the device stored under key with this id; a call to any other device is not
  // recorded.
  void call(std::string_view key, std::string_view id, DeviceFailure outcome, std::chrono::nanoseconds took);
  // A probe that failed before any call (an address outside the local network).
  void failure(std::string_view key, std::string_view id, DeviceFailure reason);

  // The device's health (zero when it is not in the registry or made no call in the hour).
  DeviceHealth health(std::string_view key, std::string_view id) const;
  // How many records are held.
  std::size_t size() const;

 private:
  struct RecentCall {
    TimePoint at;
    std::int64_t latencyMs;
    DeviceFailure outcome;
  };
  struct Record {
    std::string id;
    std::deque<RecentCall> calls;
    std::optional<TimePoint> lastFailedAt;
    DeviceFailure lastFailure = DeviceFailure::none;
  };
  static void trim(Record& r, TimePoint now);
  Record* find(std::string_view key, std::string_view id);

  const Clock* clock_;
  // Calls to devices are network calls of milliseconds: their record takes a lock.
  mutable std::mutex mu_;  // guards records_
  mutable std::map<std::string, Record, std::less<>> records_;
};

}  // namespace tavo
