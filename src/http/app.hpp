#pragma once
// The application object: configuration, state, the outgoing client and the in-memory tables,
// and the HTTP handler of the whole service.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "http/sessions.hpp"
#include "state/store.hpp"

namespace tavo {

class InstanceLock;
class SecretProtector;

struct Config {
  std::string StatePath;
  std::string GatewayURL;
  std::string Interface;
  std::chrono::milliseconds RequestTimeout{0};
};

// What New takes besides the configuration; tests replace these.
struct AppDeps {
  const Clock* clock = &systemClock();
  std::shared_ptr<SecretProtector> protector;  // null: this computer's protector
  // Told the application and the listener's address once the service listens (tests use it).
  std::function<void(std::shared_ptr<class App>, std::string)> onListening;
};

// The answer a request needing the store binding gets while there is none.
Error notBoundError();
// The signed-in employee as the console shows it.
boost::json::object employeeSummary(const EmployeeCredential& e);

// Checks that text is a bare http(s) origin.
Result<void> checkGatewayOrigin(const std::string& text);

class App : public std::enable_shared_from_this<App> {
 public:
  // Builds the application: checks the gateway origin, takes the state file's instance lock, opens
  // the state (writing first-start defaults) and makes the client. Starts no tasks.
  static Result<std::shared_ptr<App>> New(Config config, boost::asio::any_io_executor executor, AppDeps deps = {});
  ~App();

  // Answers one request.
  boost::asio::awaitable<void> ServeHTTP(http::Request& r, http::Response& w);
  // Starts multicast discovery for the life of ctx.
  void StartDiscovery(std::shared_ptr<Context> ctx);

  const Config& config() const { return config_; }
  stateStore& state() { return *state_; }
  http::Client& client() { return *client_; }
  const Clock& clock() const { return *clock_; }

  http::Sessions& sessions() { return *sessions_; }

  std::string discoveryError() const;
  void setDiscoveryError(std::string text);

 private:
  App() = default;

  using Endpoint = boost::asio::awaitable<void> (App::*)(http::Request&, http::Response&, const State&);
  struct Route {
    std::string_view method;
    std::string_view path;
    Endpoint endpoint;
  };
  boost::asio::awaitable<void> serveRequest(http::Request& r, http::Response& w);
  static const std::vector<Route>& ungatedRoutes();
  static const std::vector<Route>& sessionRoutes();
  boost::asio::awaitable<void> basicGate(http::Request& r, http::Response& w, const State& s);

  // Console endpoints.
  boost::asio::awaitable<void> getStatus(http::Request& r, http::Response& w, const State& s);
  boost::asio::awaitable<void> getSettings(http::Request& r, http::Response& w, const State& s);
  boost::asio::awaitable<void> getBasicAuth(http::Request& r, http::Response& w, const State& s);
  boost::asio::awaitable<void> putBasicAuth(http::Request& r, http::Response& w, const State& s);
  boost::asio::awaitable<void> postLogout(http::Request& r, http::Response& w, const State& s);

  Config config_;
  std::shared_ptr<stateStore> state_;
  std::unique_ptr<http::Client> client_;
  const Clock* clock_ = &systemClock();
  std::unique_ptr<InstanceLock> lock_;
  std::unique_ptr<http::Sessions> sessions_;

  mutable std::shared_mutex discoveryMu_;
  std::string discoveryError_;
  std::function<Result<void>()> discover_;
};

}  // namespace tavo
