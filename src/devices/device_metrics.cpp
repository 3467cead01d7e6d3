/*
 * Counts calls to POS devices, failed probes and the last successful refresh, and writes them out
 * as metrics. The recording methods add to counters indexed by the enums' numeric values, so the
 * name tables below must keep the enums' order. The write methods read those counters at scrape
 * time. The numbers of known and online devices are not stored here: a callback supplies them,
 * guarded by sourceMu_.
 */
#include "devices/device_metrics.hpp"

#include <string>

namespace tavo {

namespace {

// Indexed by DeviceCallKind: query is 2 and gives "query". A kind added without a name here would
// get an empty label.
constexpr std::array<std::string_view, kDeviceCallKinds> kCallKindNames{"status", "echo", "query", "login"};
// Entry 0 stands for DeviceFailure::none, so a successful call is labelled "ok".
constexpr std::array<std::string_view, kDeviceFailures> kFailureNames{
    "ok", "unreachable", "not_ready", "invalid_answer", "identity_mismatch", "bad_address", "refused", "http_error"};

}  // namespace

std::string_view deviceFailureName(DeviceFailure f) { return kFailureNames[static_cast<std::size_t>(f)]; }

void DeviceMetrics::deviceCall(DeviceCallKind kind, DeviceFailure failure, std::chrono::nanoseconds duration) {
  const auto k = static_cast<std::size_t>(kind);
  deviceCalls_[k][static_cast<std::size_t>(failure)].add();
  // The histogram is split by kind alone, so failed calls' durations count in it too.
  deviceCallSeconds_[k].observe(duration);
}

void DeviceMetrics::probeFailure(DeviceFailure reason) { probeFailures_[static_cast<std::size_t>(reason)].add(); }

void DeviceMetrics::refreshSucceeded() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
  // Relaxed order is enough: the number stands alone and publishes no other data.
  lastRefresh_.store(now, std::memory_order_relaxed);
}

void DeviceMetrics::setDeviceCounts(std::function<std::pair<std::size_t, std::size_t>()> source) {
  std::lock_guard lock(sourceMu_);
  deviceCounts_ = std::move(source);
}

void DeviceMetrics::writeCalls(metrics::Writer& w) const {
  using metrics::label;
  w.head("tavo_device_calls_total", "counter", "Calls to POS devices, by kind and outcome.");
  for (std::size_t k = 0; k < kDeviceCallKinds; ++k)
    for (std::size_t o = 0; o < kDeviceFailures; ++o) {
      // Read once, so that the zero test and the sample use the same number.
      const auto n = deviceCalls_[k][o].value();
      // Outcomes of a kind appear once they happen, except success, always present.
      if (n == 0 && o != 0) continue;
      w.sample("tavo_device_calls_total", label("kind", kCallKindNames[k]) + "," + label("outcome", kFailureNames[o]),
               n);
    }
  w.head("tavo_device_call_duration_seconds", "histogram", "Time of a call to a POS device, by kind.");
  for (std::size_t k = 0; k < kDeviceCallKinds; ++k)
    w.histogram("tavo_device_call_duration_seconds", label("kind", kCallKindNames[k]), deviceCallSeconds_[k]);
}

void DeviceMetrics::writeDevices(metrics::Writer& w) const {
  using metrics::label;
  // These zeros are written when no source has been set.
  std::pair<std::size_t, std::size_t> devices{0, 0};
  {
    std::lock_guard lock(sourceMu_);
    // The source runs with sourceMu_ held, so it must not call setDeviceCounts, which would lock
    // the same mutex again.
    if (deviceCounts_) devices = deviceCounts_();
  }
  w.head("tavo_devices_known", "gauge", "POS devices in the registry.");
  w.sample("tavo_devices_known", "", devices.first);
  w.head("tavo_devices_online", "gauge", "POS devices online at their last probe.");
  w.sample("tavo_devices_online", "", devices.second);
  w.head("tavo_device_probe_failures_total", "counter", "Failed probes of POS devices, by reason.");
  // Starts at 1 because 0 is success; unlike the call outcomes, reasons still at zero are written
  // too.
  for (std::size_t o = 1; o < kDeviceFailures; ++o)
    w.sample("tavo_device_probe_failures_total", label("reason", kFailureNames[o]), probeFailures_[o].value());
  w.head("tavo_device_refresh_last_success_timestamp_seconds", "gauge",
         "When the device list was last refreshed successfully (Unix time; 0: never).");
  w.sample("tavo_device_refresh_last_success_timestamp_seconds", "",
           std::to_string(lastRefresh_.load(std::memory_order_relaxed)));
}

}  // namespace tavo
