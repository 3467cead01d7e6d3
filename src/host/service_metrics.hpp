#pragma once
// The service's measurements: each folder's families, and the one registry that lists them at
// /metrics in a fixed order.
#include <memory>
#include <string>

#include "auth/auth_metrics.hpp"
#include "core/clock.hpp"
#include "core/metrics.hpp"
#include "devices/device_metrics.hpp"
#include "front/front_metrics.hpp"
#include "http/connection_metrics.hpp"

namespace tavo {

struct ServiceMetrics {
  explicit ServiceMetrics(const Clock& clock = systemClock(), std::string version = TAVO_VERSION);

  std::shared_ptr<FrontMetrics> front = std::make_shared<FrontMetrics>();
  std::shared_ptr<DeviceMetrics> devices;
  std::shared_ptr<AuthMetrics> auth;
  std::shared_ptr<http::ConnectionMetrics> connections = std::make_shared<http::ConnectionMetrics>();
  std::shared_ptr<metrics::Registry> registry;
};

}  // namespace tavo
