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

#include "auth/tokens.hpp"
#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "devices/device.hpp"
#include "devices/netaddr.hpp"
#include "devices/registry.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "http/sessions.hpp"
#include "state/store.hpp"

namespace tavo {

class InstanceLock;
namespace http {
class AccessLog;
class RefusalLog;
}
class SecretProtector;

struct Config {
  std::string StatePath;
  std::string GatewayURL;
  std::string Interface;
  std::chrono::milliseconds RequestTimeout{0};
  std::string AccessLog;  // access log file; empty: none
};

// What New takes besides the configuration; tests replace these.
struct AppDeps {
  const Clock* clock = &systemClock();
  std::shared_ptr<SecretProtector> protector;  // null: this computer's protector
  // This computer's interface addresses, for the registry's address rules.
  InterfaceAddressSource interfaceAddresses = systemInterfaceAddresses;
  // Where the POS service of this computer is looked for; empty: 127.0.0.1:7506.
  std::optional<Device> localPOS;
  // The device refresh at start and every 30 s. Off only in tests that count a device's calls.
  bool backgroundRefresh = true;
  // The event loops serving connections; 0: the server's default (one per two cores).
  unsigned serverWorkers = 0;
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
  // The employee's POS tokens (the token cache and tokenMu).
  DeviceTokens& deviceTokens() { return *tokens_; }

  std::string discoveryError() const;
  void setDiscoveryError(std::string text);

  Registry& registry() { return *registry_; }
  // The POS service on this computer: 127.0.0.1:7506 and nothing else set.
  const Device& localPOS() const { return localPOS_; }

  // Device probing and refresh. The caller's cancellation (a request going away, the service
  // stopping) reaches every network call below.
  // Asks the device who it is and whether it is ready; never fails: the outcome is the record.
  boost::asio::awaitable<Device> probe(std::optional<Binding> binding, Device d);
  // Probes the devices, at most 8 at once, and stores every result in the registry.
  boost::asio::awaitable<void> probeDevices(std::vector<Device> devices, std::optional<Binding> binding);
  // Re-probes the devices carrying the display code and resolves it to the one online device.
  boost::asio::awaitable<Result<Device>> resolveAvailableDevice(std::string code, Binding binding);
  // The full refresh: the POS on this computer, the store's device list, multicast, re-probing.
  boost::asio::awaitable<Result<void>> Refresh();
  // One GET to the device's local service; the answer's `data` goes to decode.
  using DataDecoder = std::function<Result<void>(const boost::json::value& data)>;
  boost::asio::awaitable<Result<void>> posData(std::string path, DataDecoder decode, Device device);
  // The POS service on this computer, probed (and stored when online); not online when absent.
  boost::asio::awaitable<Device> discoverLocalPOS(Binding binding, Device local);
  // Loads the store's POS list from the source device and probes every listed device.
  boost::asio::awaitable<Result<void>> loadDeviceCatalogue(Binding binding, Device source);
  // Sets up one multicast discovery run bound to ctx; true when it came up whole.
  bool startDiscovery(std::shared_ptr<Context> ctx);

  // The employee's bearer value for the device ("Bearer ..."), from the cache or a fresh login at
  // the device. rejectedToken is the value the device just refused, or empty.
  boost::asio::awaitable<Result<std::string>> deviceAuthorization(Binding binding, std::string rejectedToken,
                                                                  Device device);

  // Decodes the `records` array of a records query's answer (an empty array for JSON null).
  using RecordsDecoder = std::function<Result<void>(const boost::json::array& records)>;
  // Takes the same `records` as the device wrote them ("[]" for JSON null), for records relayed
  // unexamined; called after decode.
  using RawRecordsDecoder = std::function<Result<void>(std::string_view recordsText)>;
  // One records query (query: a JSON object's text) to the device on the employee's behalf, with
  // one token replacement.
  boost::asio::awaitable<Result<void>> posRecordsQuery(Binding binding, std::int64_t employeeVersion, std::string url,
                                                       std::string query, Device device, RecordsDecoder decode,
                                                       RawRecordsDecoder decodeRaw = {});

  // The query gateway (its rules without the network are in src/gateway/).
  // Checks an OpenAPI query, forwards it to the named device and relays the answer.
  boost::asio::awaitable<void> proxy(http::Request& r, http::Response& w, const Binding& binding);
  // Adds memberCustomer and ticketTypeId to a retail order detail answer; the enriched bytes.
  boost::asio::awaitable<Result<std::string>> retailOrderTicketTypes(Binding binding, std::int64_t employeeVersion,
                                                                     std::string answer, Device device);
  struct MemberInvoiceTypes {
    std::vector<std::optional<std::string>> cifTypes;  // per invoice record: cifType.id, nullopt if no cifType
    std::optional<std::string> customer;               // raw JSON ("null" when missing); none without a link
  };
  // The member's master customer and its latest invoice information.
  boost::asio::awaitable<Result<MemberInvoiceTypes>> memberInvoiceTypes(Binding binding, std::int64_t employeeVersion,
                                                                        std::string memberID, Device device);
  // One records query to a form of the device's generic form-document service.
  boost::asio::awaitable<Result<void>> memberFormQuery(Binding binding, std::int64_t employeeVersion, std::string form,
                                                       std::string query, Device device, RecordsDecoder decode,
                                                       RawRecordsDecoder decodeRaw = {});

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
  boost::asio::awaitable<void> getLoginCountries(http::Request& r, http::Response& w, const State& s);
  boost::asio::awaitable<void> postLogin(http::Request& r, http::Response& w, const State& s);
  boost::asio::awaitable<void> getInterfaces(http::Request& r, http::Response& w, const State& s);
  boost::asio::awaitable<void> getDevices(http::Request& r, http::Response& w, const State& s);
  boost::asio::awaitable<void> postDevicesEcho(http::Request& r, http::Response& w, const State& s);
  boost::asio::awaitable<void> postDevicesRefresh(http::Request& r, http::Response& w, const State& s);

  Config config_;
  std::shared_ptr<stateStore> state_;
  std::unique_ptr<http::Client> client_;
  const Clock* clock_ = &systemClock();
  std::unique_ptr<InstanceLock> lock_;
  boost::asio::any_io_executor executor_;  // where discovery and probe tasks run
  std::unique_ptr<http::Sessions> sessions_;
  std::shared_ptr<DeviceTokens> tokens_;
  std::unique_ptr<http::AccessLog> accessLog_;
  std::unique_ptr<http::RefusalLog> refusals_;

  std::unique_ptr<Registry> registry_;
  bool backgroundRefresh_ = true;
  Device localPOS_ = [] {
    Device d;
    d.IP = "127.0.0.1";
    d.Port = 7506;
    return d;
  }();

  mutable std::shared_mutex discoveryMu_;
  std::string discoveryError_;
  std::function<Result<void>()> discover_;
};

}  // namespace tavo
