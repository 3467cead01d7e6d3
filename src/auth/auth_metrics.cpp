#include "auth/auth_metrics.hpp"

namespace tavo {

void AuthMetrics::writePosLogins(metrics::Writer& w) const {
  using metrics::label;
  w.head("tavo_pos_logins_total", "counter", "POS account logins at devices, by result.");
  w.sample("tavo_pos_logins_total", label("result", "ok"), posLogins_[1].value());
  w.sample("tavo_pos_logins_total", label("result", "failed"), posLogins_[0].value());
}

void AuthMetrics::writeTokenRenewals(metrics::Writer& w) const {
  w.head("tavo_token_renewals_total", "counter", "Device tokens renewed after a device refused them.");
  w.sample("tavo_token_renewals_total", "", tokenRenewals_.value());
}

}  // namespace tavo
