#pragma once
// The device service: the registry of the store's POS devices and everything that keeps it
// current (probing, resolution of display codes, the refresh and its loop, multicast discovery).
// It owns the registry and the discovery status with their guards.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "devices/device_metrics.hpp"
#include "devices/catalogue.hpp"
#include "devices/device.hpp"
#include "devices/health.hpp"
#include "devices/netaddr.hpp"
#include "devices/registry.hpp"
#include "http/client.hpp"
#include "state/store.hpp"

namespace tavo {

struct EnvelopeData;

// Where the store's device list comes from: a records query at one of the store's POS devices,
// which the query gateway makes on the employee's behalf.
class CatalogueSource {
 public:
  virtual ~CatalogueSource() = default;
  // The catalogue records the source device serves for the binding's store.
  virtual boost::asio::awaitable<Result<std::vector<CatalogueRecord>>> deviceCatalogue(Binding binding,
                                                                                       Device source) = 0;
};

// One interface multicast discovery listens on.
struct DiscoveryInterface {
  std::string name;
  std::string address;  // the interface's private IPv4 address the group was joined on
};

// What multicast discovery is doing, for the console's system page.
struct DiscoveryStatus {
  bool started = false;                       // set up at least once
  std::string interface;                      // the interface asked for by name; empty: every suitable one
  std::vector<DiscoveryInterface> listening;  // where it listens now; empty: nowhere
  std::string error;                          // as discoveryError()
};

class DeviceService : public std::enable_shared_from_this<DeviceService> {
 public:
  struct Settings {
    // The multicast interface by name; empty: every suitable one.
    std::string interface;
    // Where the POS service of this computer is looked for; none: 127.0.0.1:7506.
    std::optional<Device> localPOS;
    // The refresh at start, every refreshEvery and after each employee sign-in. Off only in tests
    // that count a device's calls.
    bool backgroundRefresh = true;
    std::chrono::steady_clock::duration refreshEvery = std::chrono::seconds(30);
    // This computer's interface addresses, for the registry's address rules.
    InterfaceAddressSource interfaceAddresses = systemInterfaceAddresses;
    // Where the device calls, probe failures and refreshes are counted; null: counted for nobody.
    // (Each registered device's own recent health is kept here, beside the registry.)
    std::shared_ptr<DeviceMetrics> metrics;
  };

  // executor: where discovery and probe tasks run.
  static std::shared_ptr<DeviceService> make(std::shared_ptr<StateStore> state, std::shared_ptr<http::Client> client,
                                             const Clock& clock, boost::asio::any_io_executor executor,
                                             Settings settings);

  // The store's device list is asked of this source (held weakly: the source may depend on this
  // service). Without one, a refresh only probes and discovers.
  void setCatalogueSource(std::weak_ptr<CatalogueSource> source);

  Registry& registry() { return *registry_; }
  DeviceMetrics& metrics() { return *metrics_; }
  // The recent health of the devices in the registry; shared with whoever else calls devices.
  DeviceHealthRecords& health() { return *health_; }
  std::shared_ptr<DeviceHealthRecords> sharedHealth() const { return health_; }
  // The POS service on this computer: 127.0.0.1:7506 and nothing else set.
  const Device& localPOS() const { return localPOS_; }
  // Why multicast discovery is not (wholly) working; empty when it is.
  std::string discoveryError() const;
  // Changes whenever discoveryError() does, and no two texts share it, of this service or another
  // (one count for the process): a reader keeps what it made from the text and tells by this,
  // without the lock, whether it still stands. Read before the text it goes with.
  std::uint64_t discoveryErrorVersion() const { return discoveryErrorVersion_.load(std::memory_order_acquire); }
  DiscoveryStatus discoveryStatus() const;
  // This computer's private IPv4 addresses (10/8, 172.16/12, 192.168/16): where integrators on
  // the store's network reach this service.
  std::vector<std::string> privateAddresses() const;

  // The caller's cancellation (a request going away, the service stopping) reaches every network
  // call below.
  // Asks the device who it is and whether it is ready; never fails: the outcome is the record.
  boost::asio::awaitable<Device> probe(std::optional<Binding> binding, Device d);
  // Probes the devices, at most 8 at once, and stores every result in the registry.
  boost::asio::awaitable<void> probeDevices(std::vector<Device> devices, std::optional<Binding> binding);
  // Re-probes the devices carrying the display code and resolves it to the one online device.
  boost::asio::awaitable<Result<Device>> resolveAvailableDevice(std::string code, Binding binding);
  // The full refresh: the POS on this computer, the store's device list, multicast, re-probing.
  boost::asio::awaitable<Result<void>> refresh();
  // Starts multicast discovery (and the background refresh) for the life of ctx.
  void startDiscovery(std::shared_ptr<Context> ctx);
  // Brings the background refresh forward to now, without waiting for it: after a sign-in the
  // store's device list can be loaded with the new employee's token. One refresh runs at a time: a
  // call during a refresh runs one more right after it; several calls meanwhile make one refresh.
  // Does nothing while the background refresh is not running.
  void refreshSoon();
  // How refreshSoon reaches the running refresh loop (set by startDiscovery); internal.
  struct RefreshWake;

 private:
  DeviceService() = default;
  friend struct ProbeWork;
  friend struct DiscoveryWork;

  // One GET of path to the device at origin (its "http://host:port"); the answer's `data`, with
  // the text members named in members (static names), goes to decode.
  using DataDecoder = std::function<Result<void>(const EnvelopeData& data)>;
  boost::asio::awaitable<Result<void>> posData(std::string path, std::span<const std::string_view> members,
                                               DataDecoder decode, std::string origin);
  // The POS service on this computer, probed (and stored when online); not online when absent.
  boost::asio::awaitable<Device> discoverLocalPOS(Binding binding, Device local);
  // Loads the store's POS list from the source device and probes every listed device.
  boost::asio::awaitable<Result<void>> loadDeviceCatalogue(Binding binding, Device source);
  // Sets up one multicast discovery run bound to ctx; true when it came up whole.
  bool startDiscoveryRun(std::shared_ptr<Context> ctx);

  std::shared_ptr<StateStore> state_;
  std::shared_ptr<http::Client> client_;
  const Clock* clock_ = &systemClock();
  boost::asio::any_io_executor executor_;
  std::string interface_;
  bool backgroundRefresh_ = true;
  std::chrono::steady_clock::duration refreshEvery_{};
  std::shared_ptr<DeviceHealthRecords> health_;
  std::unique_ptr<Registry> registry_;
  std::shared_ptr<DeviceMetrics> metrics_;
  Device localPOS_;

  InterfaceAddressSource interfaceAddresses_;

  mutable std::shared_mutex discoveryMu_;  // guards the five below
  bool discoveryStarted_ = false;
  std::vector<DiscoveryInterface> discoveryInterfaces_;
  std::string discoveryError_;
  std::atomic<std::uint64_t> discoveryErrorVersion_{nextDiscoveryErrorVersion()};  // moved on after each write
  static std::uint64_t nextDiscoveryErrorVersion();
  std::function<Result<void>()> discover_;
  std::weak_ptr<CatalogueSource> catalogue_;

  mutable std::mutex wakeMu_;
  std::shared_ptr<RefreshWake> wake_;
};

}  // namespace tavo
