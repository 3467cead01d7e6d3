#include "host/bind.hpp"

#include "core/random.hpp"
#include "state/instance_lock.hpp"
#include "state/protect.hpp"
#include "state/store.hpp"

namespace tavo {

namespace {

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

Result<void> check(const char* option, std::string& value) {
  value = trimmed(value);
  if (value.empty()) return unexpectedPlain(std::string("-") + option + " must not be empty");
  if (value.size() > kMaxBindValue)
    return unexpectedPlain(std::string("-") + option + " is longer than " + std::to_string(kMaxBindValue) + " bytes");
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f)
      return unexpectedPlain(std::string("-") + option + " must not contain control characters");
  return {};
}

}  // namespace

Result<BindOutcome> bindStore(const std::string& statePath, BindRequest r, std::shared_ptr<SecretProtector> protector) {
  for (auto [option, value] : {std::pair{"tenant", &r.tenant},
                               {"store-id", &r.storeId},
                               {"store-code", &r.storeCode},
                               {"store-name", &r.storeName},
                               {"remote-device-id", &r.remoteDeviceId}})
    if (auto ok = check(option, *value); !ok) return std::unexpected(ok.error());

  auto lock = InstanceLock::acquire(statePath);
  if (!lock) return std::unexpected(lock.error());
  auto store = StateStore::open(statePath, std::move(protector));
  if (!store) return std::unexpected(store.error());

  BindOutcome outcome;
  auto updated = (*store)->update([&](State& s) -> Result<void> {
    // A file made just now gets the same defaults the service gives a first start.
    if (s.password.empty()) s.password = randomID().substr(0, 24);
    if (s.basicUsername.empty()) s.basicUsername = "admin";
    bool otherStore = s.binding && (s.binding->tenant != r.tenant || s.binding->store.id != r.storeId);
    if (otherStore && s.employee) {
      s.employee.reset();
      s.employeeVersion += 1;
      outcome.employeeCleared = true;
    }
    s.binding = Binding{r.tenant, Store{r.storeId, r.storeCode, r.storeName}, s.deviceSN, r.remoteDeviceId};
    outcome.deviceId = s.deviceSN;
    return {};
  });
  if (!updated) return std::unexpected(updated.error());
  return outcome;
}

}  // namespace tavo
