#include "host/root.hpp"

#include <boost/asio/ip/host_name.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>

#include "core/ascii.hpp"
#include "core/random.hpp"
#include "front/gates.hpp"
#include "state/instance_lock.hpp"
#include "state/protect.hpp"

namespace tavo {

Result<void> checkGatewayOrigin(const std::string& text) {
  auto bad = [] { return unexpectedPlain("gateway must be an HTTP(S) origin"); };
  auto u = boost::urls::parse_uri(text);
  if (!u) return bad();
  const std::string scheme = ascii::lowerCase(u->scheme());
  if (scheme != "http" && scheme != "https") return bad();
  if (!u->has_authority() || u->encoded_host().empty()) return bad();
  if (u->has_userinfo()) return bad();
  if (u->has_query() || u->has_fragment()) return bad();
  auto path = u->encoded_path();
  if (!path.empty() && path != "/") return bad();
  return {};
}

Result<std::shared_ptr<ServiceRoot>> ServiceRoot::create(Config config, boost::asio::any_io_executor executor,
                                                         ServiceDeps deps) {
  if (config.statePath.empty()) config.statePath = "data/state.json";
  if (!config.gatewayURL.empty())
    if (auto r = checkGatewayOrigin(config.gatewayURL); !r) return std::unexpected(r.error());

  std::shared_ptr<ServiceRoot> root(new ServiceRoot());
  auto lock = InstanceLock::acquire(config.statePath);
  if (!lock) return std::unexpected(lock.error());
  root->lock_ = std::move(*lock);

  auto protector = deps.protector ? deps.protector : machineProtector();
  auto store = StateStore::open(config.statePath, protector);
  if (!store) return std::unexpected(store.error());
  root->state_ = std::move(*store);

  State s = root->state_->snapshot();
  if (s.password.empty() || s.basicUsername.empty()) {
    auto r = root->state_->update([](State& st) -> Result<void> {
      if (st.password.empty()) st.password = randomID().substr(0, 24);
      if (st.basicUsername.empty()) st.basicUsername = "admin";
      return {};
    });
    if (!r) return std::unexpected(r.error());
  }

  if (config.requestTimeout <= std::chrono::milliseconds::zero()) config.requestTimeout = std::chrono::seconds(10);
  root->config_ = config;
  const Clock& clock = deps.clock ? *deps.clock : systemClock();
  root->clock_ = &clock;
  std::unique_ptr<http::AccessLog> accessLog;
  if (!config.accessLog.empty()) {
    auto log =
        http::AccessLog::open(config.accessLog, http::AccessLog::kMaxFileBytes, http::AccessLog::kOldFiles, clock);
    if (!log) return std::unexpected(log.error());
    accessLog = std::move(*log);
  }

  root->metrics_ = std::make_shared<ServiceMetrics>(clock);
  root->client_ = std::make_shared<http::Client>(executor, config.requestTimeout);
  DeviceService::Settings devices;
  devices.interface = config.interface;
  devices.localPOS = deps.localPOS;
  devices.backgroundRefresh = deps.backgroundRefresh;
  devices.refreshEvery = deps.refreshEvery;
  devices.interfaceAddresses = deps.interfaceAddresses;
  devices.metrics = root->metrics_->devices;
  root->devices_ = DeviceService::make(root->state_, root->client_, clock, executor, std::move(devices));
  root->authorization_ = DeviceAuthorization::make(root->state_, root->client_, clock, root->metrics_->auth,
                                                   root->devices_->sharedHealth());
  root->signIn_ = EmployeeSignIn::make(root->state_, root->client_, clock, config.gatewayURL, root->authorization_);
  // The store's device list needs an employee's POS token: load it as soon as one has signed in,
  // not at the next periodic refresh.
  std::weak_ptr<DeviceService> devicesForSignIn = root->devices_;
  root->signIn_->setAfterSignIn([devicesForSignIn] {
    if (auto devices = devicesForSignIn.lock()) devices->refreshSoon();
  });
  root->gateway_ = QueryGateway::make(root->state_, root->devices_, root->authorization_, clock, config.requestTimeout);
  // The device service asks the gateway for the store's device list; it holds it weakly.
  root->devices_->setCatalogueSource(root->gateway_);
  SystemFacts facts{TAVO_VERSION, clock.now(), config.statePath, config.processLog, config.accessLog};
  boost::system::error_code nameError;
  const std::string computerName = boost::asio::ip::host_name(nameError);
  root->front_ = Front::make(
      Front::Parts{root->state_, root->devices_, root->signIn_, root->gateway_, std::move(accessLog), std::move(facts),
                   root->metrics_->front, front::consoleHostNames(nameError ? "" : computerName, config.allowHosts),
                   root->metrics_->registry},
      clock);
  // Read at each scrape; held weakly, the registry lives as long as the device service.
  std::weak_ptr<DeviceService> devicesForMetrics = root->devices_;
  root->metrics_->devices->setDeviceCounts([devicesForMetrics]() -> std::pair<std::size_t, std::size_t> {
    auto devices = devicesForMetrics.lock();
    if (!devices) return {0, 0};
    const auto list = devices->registry().list();
    const auto online = std::count_if(list.begin(), list.end(), [](const Device& d) { return d.online; });
    return {list.size(), static_cast<std::size_t>(online)};
  });
  return root;
}

// Defined here because the header only forward-declares InstanceLock, and unique_ptr needs the
// complete type to delete it.
ServiceRoot::~ServiceRoot() = default;

}  // namespace tavo
