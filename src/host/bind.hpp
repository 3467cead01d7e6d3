#pragma once
// Binding this installation to its store: what the installer writes into the state file before
// the service serves the console and the OpenAPI.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Where -from-pos looks when given no address: the POS service on this computer.
inline constexpr std::string_view kLocalPOSAddress = "127.0.0.1:7506";

// What a POS's status answer says about the store it belongs to.
struct POSIdentity {
  std::string tenant;
  std::string storeId;
  std::string deviceId;  // becomes the binding's remote device id
};

// Asks the POS at address ("host:port") for its signed status answer. Fails with a line for the
// installer when the POS cannot be reached, gives no usable answer, or leaves out a value.
Result<POSIdentity> readPOSIdentity(const std::string& address,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Asks a person one question on the terminal and returns the answer line; nullopt at the end of
// the input.
using Prompt = std::function<std::optional<std::string>(std::string_view question)>;

// The binding from a POS's identity and what the installer gave: the POS's tenant, store id and
// device id, and the store code and name from the options or, where an option is empty and ask is
// set (a terminal), from the installer's answers. An option that contradicts the POS fails.
Result<BindRequest> bindingFromPOS(const POSIdentity& pos, BindRequest given, const Prompt& ask);

// The arguments with the value of an option whose value may be left out ("-from-pos" alone, at
// the end or before another option) filled in with the fallback, so that the option parser sees
// "-name value".
std::vector<std::string> withOptionalValue(std::vector<std::string> args, std::string_view name,
                                           std::string_view fallback);

}  // namespace tavo
