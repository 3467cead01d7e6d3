#include "host/service_metrics.hpp"

namespace tavo {

ServiceMetrics::ServiceMetrics(const Clock& clock, std::string version)
    : devices(std::make_shared<DeviceMetrics>(clock)),
      auth(std::make_shared<AuthMetrics>(devices)),
      registry(std::make_shared<metrics::Registry>(std::move(version))) {
  // In the exposition's order; each part holds the families it writes.
  registry->add([front = front](metrics::Writer& w) {
    front->writeRequests(w);
    front->writeQueries(w);
  });
  registry->add([devices = devices](metrics::Writer& w) {
    devices->writeCalls(w);
    devices->writeDevices(w);
  });
  registry->add([front = front, auth = auth](metrics::Writer& w) {
    front->writeSignIns(w);
    auth->writePosLogins(w);
    auth->writeTokenRenewals(w);
    front->writeLimiterRefusals(w);
    front->writeRelayedBytes(w);
  });
  registry->add([connections = connections](metrics::Writer& w) { connections->write(w); });
}

}  // namespace tavo
