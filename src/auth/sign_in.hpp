#pragma once
// The employee sign-in: the cloud's calling codes, and the phone login that saves the employee's
// credential, raising the employee version and dropping every POS token in one step.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/device_authorization.hpp"
#include "auth/login.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "http/client.hpp"
#include "state/store.hpp"

namespace tavo {

class EmployeeSignIn : public std::enable_shared_from_this<EmployeeSignIn> {
 public:
  // gatewayURL: the cloud gateway's origin (empty: none configured).
  static std::shared_ptr<EmployeeSignIn> make(std::shared_ptr<StateStore> state, std::shared_ptr<http::Client> client,
                                              const Clock& clock, std::string gatewayURL,
                                              std::shared_ptr<DeviceAuthorization> authorization);

  // The cloud's calling codes, "+" and digits, sorted by value.
  boost::asio::awaitable<Result<std::vector<std::string>>> callingCodes(Binding binding);

  struct SignedIn {
    EmployeeCredential credential;
    std::int64_t employeeVersion = 0;  // the version the sign-in committed
  };
  // Normalises the form in place (the caller's log shows it as checked), logs in at the cloud and
  // saves the credential, unless the store binding changed meanwhile.
  boost::asio::awaitable<Result<SignedIn>> signIn(Binding binding, EmployeeLoginInput& input);

  // Called after every saved sign-in, before it answers; must not block (the composition root
  // brings the device refresh forward with it). Set before serving starts.
  void setAfterSignIn(std::function<void()> after) { afterSignIn_ = std::move(after); }

 private:
  EmployeeSignIn() = default;

  std::shared_ptr<StateStore> state_;
  std::shared_ptr<http::Client> client_;
  const Clock* clock_ = &systemClock();
  std::string gatewayURL_;
  std::shared_ptr<DeviceAuthorization> authorization_;
  std::function<void()> afterSignIn_;
};

}  // namespace tavo
