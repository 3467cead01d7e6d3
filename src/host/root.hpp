#pragma once
// The composition root: builds the service's components from the configuration, each from its
// own dependencies, and holds them for the life of the service.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/device_authorization.hpp"
#include "auth/sign_in.hpp"
#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "host/service_metrics.hpp"
#include "devices/device.hpp"
#include "devices/device_service.hpp"
#include "devices/netaddr.hpp"
#include "front/front.hpp"
#include "gateway/query_gateway.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "state/store.hpp"

namespace tavo {

class InstanceLock;
class SecretProtector;

struct Config {
  std::string statePath;
  std::string gatewayURL;
  std::string interface;
  std::chrono::milliseconds requestTimeout{0};
  std::string accessLog;   // access log file; empty: none
  std::string processLog;  // where the process log goes; empty: standard error
  unsigned workers = 0;    // event loops serving connections; 0: the server's default
  // HTTPS listener ("host:port"); empty: none. With it, listen may be "off" (no plain HTTP).
  std::string httpsListen;
  std::string tlsCert, tlsKey;  // the operator's certificate and key; empty: self-signed
  // Host names the console answers to besides IP addresses, localhost and this computer's name.
  std::vector<std::string> allowHosts;
};

class ServiceRoot;

// What New takes besides the configuration; tests replace these.
struct ServiceDeps {
  const Clock* clock = &systemClock();
  std::shared_ptr<SecretProtector> protector;  // null: this computer's protector
  // This computer's interface addresses, for the registry's address rules.
  InterfaceAddressSource interfaceAddresses = systemInterfaceAddresses;
  // Where the POS service of this computer is looked for; empty: 127.0.0.1:7506.
  std::optional<Device> localPOS;
  // The device refresh at start, every refreshEvery and after each sign-in. Off only in tests that
  // count a device's calls.
  bool backgroundRefresh = true;
  std::chrono::steady_clock::duration refreshEvery = std::chrono::seconds(30);
  // The event loops serving connections; 0: the server's default (one per two cores).
  unsigned serverWorkers = 0;
  // Told the service and the listener's address once the service listens (tests use it).
  std::function<void(std::shared_ptr<ServiceRoot>, std::string)> onListening;
};

// Checks that text is a bare http(s) origin.
Result<void> checkGatewayOrigin(const std::string& text);

class ServiceRoot {
 public:
  // Checks the gateway origin, takes the state file's instance lock, opens the state (writing
  // first-start defaults) and builds the components. Starts no tasks.
  static Result<std::shared_ptr<ServiceRoot>> create(Config config, boost::asio::any_io_executor executor,
                                                     ServiceDeps deps = {});
  ~ServiceRoot();

  // Answers one request.
  boost::asio::awaitable<void> serveHTTP(http::Request& r, http::Response& w) { return front_->serveHTTP(r, w); }
  // Starts multicast discovery for the life of ctx.
  void startDiscovery(std::shared_ptr<Context> ctx) { devices_->startDiscovery(std::move(ctx)); }

  const Config& config() const { return config_; }
  const Clock& clock() const { return *clock_; }
  StateStore& state() { return *state_; }
  DeviceService& devices() { return *devices_; }
  DeviceAuthorization& authorization() { return *authorization_; }
  EmployeeSignIn& signIn() { return *signIn_; }
  QueryGateway& gateway() { return *gateway_; }
  Front& front() { return *front_; }
  ServiceMetrics& metrics() { return *metrics_; }

 private:
  ServiceRoot() = default;

  Config config_;
  const Clock* clock_ = &systemClock();
  std::unique_ptr<InstanceLock> lock_;
  std::shared_ptr<StateStore> state_;
  std::shared_ptr<http::Client> client_;
  std::shared_ptr<DeviceService> devices_;
  std::shared_ptr<DeviceAuthorization> authorization_;
  std::shared_ptr<EmployeeSignIn> signIn_;
  std::shared_ptr<QueryGateway> gateway_;
  std::shared_ptr<Front> front_;
  std::shared_ptr<ServiceMetrics> metrics_;
};

}  // namespace tavo
