#pragma once
// The family the HTTP server counts: the connections open.
#include <algorithm>
#include <cstdint>
#include <string>

#include "core/metrics.hpp"

namespace tavo::http {

class ConnectionMetrics {
 public:
  void connectionOpened() { open_.add(1); }
  void connectionClosed() { open_.add(-1); }

  void write(metrics::Writer& w) const {
    w.head("tavo_http_connections_open", "gauge", "HTTP connections open.");
    w.sample("tavo_http_connections_open", "", std::to_string(std::max<std::int64_t>(0, open_.value())));
  }

 private:
  metrics::UpDown open_;
};

}  // namespace tavo::http
