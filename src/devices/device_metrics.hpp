#pragma once
// The families the device service counts: calls to POS devices (device authorisation counts its
// logins and queries here too), probe failures, the last refresh and the devices known and online.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "core/metrics.hpp"

namespace tavo {

// Calls this service makes to POS devices.
enum class DeviceCallKind { status, echo, query, login };
inline constexpr std::size_t kDeviceCallKinds = 4;

// Why a device call or a probe failed: a small fixed set, which the console translates.
enum class DeviceFailure {
  none,              // the call succeeded
  unreachable,       // no answer: refused, timed out, cut off
  notReady,          // an answer, but not a ready, successful one
  invalidAnswer,     // an answer that could not be read
  identityMismatch,  // the device is not the one of this store and id, or not enabled
  badAddress,        // not an address of the local network
  refused,           // the device refused the employee's token or the POS login
  httpError,         // an HTTP error status
};
inline constexpr std::size_t kDeviceFailures = 8;
// The label value (and the console's key) of a failure reason: "unreachable", "not_ready", ...
std::string_view deviceFailureName(DeviceFailure f);

class DeviceMetrics {
 public:
  explicit DeviceMetrics(const Clock& clock = systemClock()) : clock_(&clock) {}
  DeviceMetrics(const DeviceMetrics&) = delete;
  DeviceMetrics& operator=(const DeviceMetrics&) = delete;

  // One call to a POS device. (Each device's own recent health is kept beside the device
  // registry, for the devices it holds.)
  void deviceCall(DeviceCallKind kind, DeviceFailure failure, std::chrono::nanoseconds duration);
  // One failed probe.
  void probeFailure(DeviceFailure reason);
  // A device refresh that completed.
  void refreshSucceeded();
  // Where the devices known and online are read at each scrape (set once, before serving).
  void setDeviceCounts(std::function<std::pair<std::size_t, std::size_t>()> source);

  // tavo_device_calls_total and tavo_device_call_duration_seconds.
  void writeCalls(metrics::Writer& w) const;
  // The devices known and online, probe failures and the last refresh.
  void writeDevices(metrics::Writer& w) const;

 private:
  const Clock* clock_;
  std::array<std::array<metrics::Counter, kDeviceFailures>, kDeviceCallKinds> deviceCalls_;
  std::array<metrics::Histogram, kDeviceCallKinds> deviceCallSeconds_;
  std::array<metrics::Counter, kDeviceFailures> probeFailures_;
  std::atomic<std::int64_t> lastRefresh_{0};
  mutable std::mutex sourceMu_;
  std::function<std::pair<std::size_t, std::size_t>()> deviceCounts_;
};

}  // namespace tavo
