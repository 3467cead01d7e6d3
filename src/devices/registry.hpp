#pragma once
// The in-memory list of the store's POS devices, keyed by address. Discovery and probing write
// into it; the console lists it; the query proxy resolves display codes through it.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "devices/device.hpp"
#include "devices/health.hpp"
#include "devices/netaddr.hpp"

namespace tavo {

class Registry {
 public:
  static constexpr std::size_t kMaxDevices = 512;
  // A listed device whose last success is older than this shows as offline.
  static constexpr std::chrono::seconds kStaleAfter{90};

  // health: the devices' health records, admitted and forgotten with the entries; null: none.
  explicit Registry(const Clock& clock = systemClock(),
                    InterfaceAddressSource interfaceAddresses = systemInterfaceAddresses,
                    std::shared_ptr<DeviceHealthRecords> health = nullptr);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores the device under its key after the merge rules (twins on this computer, what an
  // offline result does not know, the capacity bound). When the registry is full, a new device
  // takes the place of an entry never seen online or, if it is online itself, of the one offline
  // longest beyond the staleness window; a device that finds no such place is dropped silently.
  void put(Device d);
  // Every entry, offline when last seen more than 90 seconds ago, sorted by code then key.
  std::vector<Device> list() const;
  // The stored entry as it is, without the staleness rule.
  std::optional<Device> get(std::string_view key) const;
  // The one online device with exactly this display code, or 409 DEVICE_CODE_CONFLICT,
  // 503 DEVICE_OFFLINE, 404 DEVICE_NOT_FOUND.
  Result<Device> resolve(std::string_view code) const;

 private:
  // The entry that gives way to a new device in a full registry, or end() when none may.
  std::map<std::string, Device, std::less<>>::iterator displaced(bool online);

  const Clock& clock_;
  InterfaceAddressSource interfaceAddresses_;
  std::shared_ptr<DeviceHealthRecords> health_;
  mutable std::shared_mutex mu_;  // guards devices_ (and the health records' membership with it)
  std::map<std::string, Device, std::less<>> devices_;
};

// The devices as a JSON array (an empty registry gives []).
boost::json::array toJSON(const std::vector<Device>& devices);

}  // namespace tavo
