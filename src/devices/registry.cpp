#include "devices/registry.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <mutex>

#include "core/log.hpp"

namespace tavo {

Registry::Registry(const Clock& clock, InterfaceAddressSource interfaceAddresses,
                   std::shared_ptr<DeviceHealthRecords> health)
    : clock_(clock), interfaceAddresses_(std::move(interfaceAddresses)), health_(std::move(health)) {}

void Registry::put(Device d) {
  const std::string k = d.key();
  std::unique_lock lock(mu_);

  // One POS service on this computer is reachable through the loopback address and through
  // each of the computer's own addresses; keep one entry for it, preferring an online one.
  if (!d.id.empty()) {
    std::vector<std::string> twins;
    for (const auto& [ek, e] : devices_) {
      if (ek != k && e.id == d.id && e.tenant == d.tenant && e.storeId == d.storeId && e.port == d.port)
        twins.push_back(ek);
    }
    if (!twins.empty()) {
      // The interface list is read at most once per call, and only when it can matter.
      std::optional<Result<std::vector<boost::asio::ip::address>>> listed;
      InterfaceAddressSource once = [&]() -> Result<std::vector<boost::asio::ip::address>> {
        if (!listed)
          listed = interfaceAddresses_ ? interfaceAddresses_() : Result<std::vector<boost::asio::ip::address>>{};
        return *listed;
      };
      if (hostIP(d.ip, once))
        std::erase_if(twins, [&](const std::string& ek) { return !hostIP(devices_.at(ek).ip, once); });
      else
        twins.clear();
      if (!twins.empty()) {
        if (!d.online) {
          for (const auto& ek : twins)
            if (devices_.at(ek).online) return;
        } else {
          for (const auto& ek : twins) {
            devices_.erase(ek);
            if (health_) health_->forget(ek);
          }
        }
      }
    }
  }

  auto it = devices_.find(k);
  if (it != devices_.end() && it->second.id == d.id && !d.online) {
    // An offline result does not know the identity or the last success; keep the stored ones.
    const Device& stored = it->second;
    if (d.code.empty()) {
      d.code = stored.code;
      d.tenant = stored.tenant;
      d.storeId = stored.storeId;
    }
    if (d.lastSeen == kZeroTime) d.lastSeen = stored.lastSeen;
  }

  std::string change;
  if (it != devices_.end() && it->second.online != d.online) {
    const std::string who = "device " + k + (d.code.empty() ? std::string() : " (display code " + d.code + ")");
    change = d.online ? who + " is back online" : who + " went offline: " + (d.error.empty() ? "no answer" : d.error);
  }
  if (it == devices_.end() && devices_.size() >= kMaxDevices) {
    // The bound keeps a flood of announcements from growing the list without end, but must not
    // keep the store's own devices out once the flood has filled it.
    auto gone = displaced(d.online);
    if (gone == devices_.end()) return;
    if (health_) health_->forget(gone->first);
    devices_.erase(gone);
  }
  if (health_) health_->admit(k, d.id);
  if (it == devices_.end()) {
    devices_.emplace(k, std::move(d));
  } else {
    it->second = std::move(d);
  }
  lock.unlock();
  if (!change.empty()) {
    // The code and the error text come from the device: keep them on one line.
    for (char& c : change)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    logLine(change);
  }
}

std::map<std::string, Device, std::less<>>::iterator Registry::displaced(bool online) {
  // An entry never seen online gives way first (the one checked longest ago); to a device that is
  // online, also the one offline longest beyond the staleness window. A device seen online within
  // the window is never displaced.
  const TimePoint now = clock_.now();
  auto never = devices_.end();
  auto stale = devices_.end();
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    const Device& e = it->second;
    if (e.lastSeen == kZeroTime && !e.online) {
      if (never == devices_.end() || e.checkedAt < never->second.checkedAt) never = it;
    } else if (e.lastSeen != kZeroTime && now - e.lastSeen > kStaleAfter) {
      if (stale == devices_.end() || e.lastSeen < stale->second.lastSeen) stale = it;
    }
  }
  if (never != devices_.end()) return never;
  return online ? stale : devices_.end();
}

std::vector<Device> Registry::list() const {
  std::vector<Device> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(devices_.size());
    for (const auto& [k, d] : devices_) out.push_back(d);
  }
  const TimePoint now = clock_.now();
  for (auto& d : out)
    if (d.lastSeen == kZeroTime || now - d.lastSeen > kStaleAfter) d.online = false;
  // The map walks in key order; a stable sort by code leaves equal codes in key order.
  std::stable_sort(out.begin(), out.end(), [](const Device& a, const Device& b) { return a.code < b.code; });
  return out;
}

std::optional<Device> Registry::get(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = devices_.find(key);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

Result<Device> Registry::resolve(std::string_view code) const {
  bool known = false;
  std::optional<Device> found;
  for (auto& d : list()) {
    if (d.code != code) continue;
    known = true;
    if (!d.online) continue;
    if (found) return unexpectedApi(ErrorCode::deviceCodeConflict, "显示编号对应多台在线设备，请检查 POS 编号");
    found = std::move(d);
  }
  if (found) return *found;
  if (known) return unexpectedApi(ErrorCode::deviceOffline, "设备离线，请刷新设备列表");
  return unexpectedApi(ErrorCode::deviceNotFound, "未发现该显示编号的 POS 设备");
}

boost::json::array toJSON(const std::vector<Device>& devices) {
  boost::json::array a;
  a.reserve(devices.size());
  for (const auto& d : devices) a.emplace_back(toJSON(d));
  return a;
}

}  // namespace tavo
