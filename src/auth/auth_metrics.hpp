#pragma once
// The families device authorisation counts: POS logins and token renewals. Its calls to devices
// (logins and queries) go to the device service's call family.
#include <array>
#include <chrono>
#include <memory>

#include "core/metrics.hpp"
#include "devices/device_metrics.hpp"

namespace tavo {

class AuthMetrics {
 public:
  // deviceCalls: where the logins and queries are counted as device calls; null: a family of its own.
  explicit AuthMetrics(std::shared_ptr<DeviceMetrics> deviceCalls = nullptr)
      : deviceCalls_(deviceCalls ? std::move(deviceCalls) : std::make_shared<DeviceMetrics>()) {}
  AuthMetrics(const AuthMetrics&) = delete;
  AuthMetrics& operator=(const AuthMetrics&) = delete;

  void deviceCall(DeviceCallKind kind, DeviceFailure failure, std::chrono::nanoseconds duration) {
    deviceCalls_->deviceCall(kind, failure, duration);
  }
  void posLogin(bool ok) { posLogins_[ok ? 1 : 0].add(); }
  void tokenRenewal() { tokenRenewals_.add(); }

  void writePosLogins(metrics::Writer& w) const;
  void writeTokenRenewals(metrics::Writer& w) const;

 private:
  std::shared_ptr<DeviceMetrics> deviceCalls_;
  std::array<metrics::Counter, 2> posLogins_;  // failed, ok
  metrics::Counter tokenRenewals_;
};

}  // namespace tavo
