#pragma once
// The cache of the employee's bearer tokens at each POS device: one login per device and employee
// at a time (later callers wait on it together with their own cancellation), a 5-second pause
// after a failed login, no reuse shortly before a token lapses, and nothing made for one employee
// handed out after another has signed in.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "auth/login.hpp"
#include "core/clock.hpp"
#include "core/completion.hpp"
#include "core/error.hpp"
#include "devices/device.hpp"
#include "state/store.hpp"

namespace tavo {

// One cache entry; every field is guarded by DeviceTokens' tokenMu_.
struct DeviceToken {
  std::string token;                  // "Bearer ..."; empty after a failed login
  TimePoint expires{};                // the zero time: no known end
  std::shared_ptr<Completion> ready;  // set while a login for this entry is in flight
  std::optional<Error> err;           // the outcome of the last login
  TimePoint retryAfter{};             // end of the pause after a failed login
};

// When a token stops being handed out: the earlier of now + expireInSeconds less a tenth (at most
// 30 s) and the `exp` of a three-piece token's middle piece; the zero time when neither exists.
TimePoint tokenExpiration(const EmployeeLoginResult& result, TimePoint now);

// tenant|store id|device id|device address|employee version
std::string tokenCacheKey(const Binding& binding, const Device& device, std::int64_t employeeVersion);

Error employeeRequiredError();
Error employeeChangedError();  // 409 CREDENTIALS_CHANGED of the device token and records work

class DeviceTokens : public std::enable_shared_from_this<DeviceTokens> {
 public:
  static constexpr std::size_t maxEntries = 512;
  static constexpr std::chrono::seconds failurePause{5};

  // The POS account login for the device at hand with the saved credential.
  using Login = std::function<boost::asio::awaitable<Result<EmployeeLoginResult>>(const EmployeeCredential&)>;

  static std::shared_ptr<DeviceTokens> make(std::shared_ptr<StateStore> state, const Clock& clock) {
    return std::shared_ptr<DeviceTokens>(new DeviceTokens(std::move(state), clock));
  }

  // The bearer value for the device: a cached token other than rejectedToken, or the outcome of
  // a login (run here, or by the caller already logging in for the same key). The awaiting
  // coroutine's cancellation bounds both the wait and the login.
  boost::asio::awaitable<Result<std::string>> authorize(Binding binding, std::string rejectedToken, Device device,
                                                        Login login);

  // Runs change (a state update) under tokenMu_; if it succeeds, the whole cache is replaced by an
  // empty one before the lock is released. Returns change's result.
  Result<void> replaceAfter(const std::function<Result<void>()>& change);

  std::size_t size() const;
  // The entry of a key (a copy), for tests.
  std::optional<DeviceToken> entry(const std::string& key) const;

 private:
  DeviceTokens(std::shared_ptr<StateStore> state, const Clock& clock) : state_(std::move(state)), clock_(clock) {}
  // Records the login's outcome in the entry and wakes its waiters; under tokenMu_.
  Result<std::string> finish(const std::shared_ptr<DeviceToken>& entry, std::int64_t version,
                             Result<EmployeeLoginResult> outcome);
  friend struct LoginInFlight;

  std::shared_ptr<StateStore> state_;
  const Clock& clock_;
  mutable std::mutex tokenMu_;
  std::unordered_map<std::string, std::shared_ptr<DeviceToken>> deviceTokens_;
};

}  // namespace tavo
