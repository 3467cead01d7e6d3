/*
 * Builds the application object in one pass and guards the discovery error text it shares between
 * threads. New works on its own copy of the configuration, filling in defaults before storing it,
 * and returns at the first failing step, so a caller gets either a complete App or an error. The
 * clock is set before the sessions, tokens, registry and logs that are built on it.
 */
#include "http/app.hpp"

#include <boost/url/parse.hpp>

#include "core/random.hpp"
#include "http/access_log.hpp"
#include "http/refusal_log.hpp"
#include "http/respond.hpp"
#include "state/instance_lock.hpp"
#include "state/protect.hpp"

namespace tavo {

Result<void> checkGatewayOrigin(const std::string& text) {
  auto bad = [] { return unexpectedPlain("gateway must be an HTTP(S) origin"); };
  auto u = boost::urls::parse_uri(text);
  if (!u) return bad();
  std::string scheme(u->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return bad();
  if (!u->has_authority() || u->encoded_host().empty()) return bad();
  if (u->has_userinfo()) return bad();
  if (u->has_query() || u->has_fragment()) return bad();
  auto path = u->encoded_path();
  if (!path.empty() && path != "/") return bad();
  return {};
}

Result<std::shared_ptr<App>> App::New(Config config, boost::asio::any_io_executor executor, AppDeps deps) {
  if (config.StatePath.empty()) config.StatePath = "data/state.json";
  if (!config.GatewayURL.empty())
    if (auto r = checkGatewayOrigin(config.GatewayURL); !r) return std::unexpected(r.error());

  std::shared_ptr<App> app(new App());
  // The lock comes before the state is opened, so a start that fails to get it never touches the
  // store.
  auto lock = InstanceLock::acquire(config.StatePath);
  if (!lock) return std::unexpected(lock.error());
  app->lock_ = std::move(*lock);

  auto protector = deps.protector ? deps.protector : machineProtector();
  auto store = stateStore::open(config.StatePath, protector);
  if (!store) return std::unexpected(store.error());
  app->state_ = std::move(*store);

  State s = app->state_->Snapshot();
  if (s.password.empty() || s.basicUsername.empty()) {
    // Each field is tested again inside the update, so a missing user name does not replace an
    // existing password.
    auto r = app->state_->Update([](State& st) -> Result<void> {
      if (st.password.empty()) st.password = randomID().substr(0, 24);
      if (st.basicUsername.empty()) st.basicUsername = "admin";
      return {};
    });
    if (!r) return std::unexpected(r.error());
  }

  // Zero, the default, and negative values become 10 seconds; this must precede both the stored
  // copy and the client.
  if (config.RequestTimeout <= std::chrono::milliseconds::zero()) config.RequestTimeout = std::chrono::seconds(10);
  app->config_ = config;
  app->clock_ = deps.clock ? deps.clock : &systemClock();
  app->client_ = std::make_unique<http::Client>(executor, config.RequestTimeout);
  app->executor_ = executor;
  if (deps.localPOS) app->localPOS_ = *deps.localPOS;
  app->backgroundRefresh_ = deps.backgroundRefresh;
  app->sessions_ = std::make_unique<http::Sessions>(*app->clock_);
  app->tokens_ = DeviceTokens::make(app->state_, *app->clock_);
  app->registry_ = std::make_unique<Registry>(*app->clock_, deps.interfaceAddresses);
  app->refusals_ = std::make_unique<http::RefusalLog>(*app->clock_);
  // An empty path leaves accessLog_ null; a log that cannot be opened fails the start.
  if (!config.AccessLog.empty()) {
    auto log = http::AccessLog::open(config.AccessLog);
    if (!log) return std::unexpected(log.error());
    app->accessLog_ = std::move(*log);
  }
  return app;
}

App::~App() = default;

// Returns a copy, so the text stays valid after the lock is released.
std::string App::discoveryError() const {
  std::shared_lock lock(discoveryMu_);
  return discoveryError_;
}

void App::setDiscoveryError(std::string text) {
  std::unique_lock lock(discoveryMu_);
  discoveryError_ = std::move(text);
}

}  // namespace tavo
