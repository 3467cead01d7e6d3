#pragma once
// Binding this installation to its store: what the installer writes into the state file before
// the service serves the console and the OpenAPI.
#include <memory>
#include <string>

#include "core/error.hpp"

namespace tavo {

class SecretProtector;

struct BindRequest {
  std::string tenant;
  std::string storeId;
  std::string storeCode;
  std::string storeName;
  std::string remoteDeviceId;
};

struct BindOutcome {
  std::string deviceId;
  bool employeeCleared = false;  // the store changed, so the saved employee was removed
};

// Longest value accepted for each field, in bytes.
inline constexpr std::size_t kMaxBindValue = 256;

// Checks the values (surrounding white space removed; not empty, at most kMaxBindValue bytes, no
// control characters) and writes the binding through the state store, under the instance lock, so
// that it refuses while a service runs on the same file. The file is made as on a first start
// when it does not exist. Binding to another tenant or store removes the saved employee and raises
// employeeVersion, which ends the old store's console sessions and device tokens.
Result<BindOutcome> bindStore(const std::string& statePath, BindRequest request,
                              std::shared_ptr<SecretProtector> protector);

}  // namespace tavo
