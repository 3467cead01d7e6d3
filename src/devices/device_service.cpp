/*
 * Builds the device service and answers questions about its discovery status. The factory fills
 * the members in turn and gives the registry the same health records the service hands out.
 * Discovery fields are read here under a shared lock on discoveryMu_; writers take it exclusively.
 */
#include "devices/device_service.hpp"

namespace tavo {

std::shared_ptr<DeviceService> DeviceService::make(std::shared_ptr<StateStore> state,
                                                   std::shared_ptr<http::Client> client, const Clock& clock,
                                                   boost::asio::any_io_executor executor, Settings settings) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<DeviceService> s(new DeviceService());
  s->state_ = std::move(state);
  s->client_ = std::move(client);
  // Kept as a plain pointer: the clock must outlive the service.
  s->clock_ = &clock;
  s->executor_ = std::move(executor);
  s->interface_ = std::move(settings.interface);
  s->backgroundRefresh_ = settings.backgroundRefresh;
  s->refreshEvery_ = settings.refreshEvery;
  // Copied here because the registry takes the original by move two lines below.
  s->interfaceAddresses_ = settings.interfaceAddresses;
  s->health_ = std::make_shared<DeviceHealthRecords>(clock);
  s->registry_ = std::make_unique<Registry>(clock, std::move(settings.interfaceAddresses), s->health_);
  s->metrics_ = settings.metrics ? std::move(settings.metrics) : std::make_shared<DeviceMetrics>(clock);
  if (settings.localPOS) {
    s->localPOS_ = *settings.localPOS;
  } else {
    s->localPOS_.ip = "127.0.0.1";
    s->localPOS_.port = 7506;
  }
  return s;
}

void DeviceService::setCatalogueSource(std::weak_ptr<CatalogueSource> source) {
  std::unique_lock lock(discoveryMu_);
  catalogue_ = std::move(source);
}

std::uint64_t DeviceService::nextDiscoveryErrorVersion() {
  static std::atomic<std::uint64_t> count{0};
  // Counts up before returning, so the first version is 1.
  return ++count;
}

std::string DeviceService::discoveryError() const {
  std::shared_lock lock(discoveryMu_);
  return discoveryError_;
}

DiscoveryStatus DeviceService::discoveryStatus() const {
  std::shared_lock lock(discoveryMu_);
  return DiscoveryStatus{discoveryStarted_, interface_, discoveryInterfaces_, discoveryError_};
}

std::vector<std::string> DeviceService::privateAddresses() const { return privateIPv4Addresses(interfaceAddresses_); }

}  // namespace tavo
