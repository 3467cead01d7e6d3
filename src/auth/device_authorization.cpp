// App's device tokens: the cache does the bookkeeping, the login is the POS account login with
// the saved credential.
#include "auth/login.hpp"
#include "auth/tokens.hpp"
#include "http/app.hpp"

namespace tavo {

boost::asio::awaitable<Result<std::string>> App::deviceAuthorization(Binding binding, std::string rejectedToken,
                                                                     Device device) {
  auto self = shared_from_this();
  DeviceTokens::Login login = [self, binding, device](const EmployeeCredential& e) {
    employeeLoginInput input;
    input.username = e.loginId;
    input.password = e.password;
    return employeeLogin(self->client(), self->clock(), device.origin() + "/v1/user/credential/login", binding,
                         device.ID, std::move(input));
  };
  auto tokens = tokens_;
  co_return co_await tokens->authorize(std::move(binding), std::move(rejectedToken), std::move(device),
                                       std::move(login));
}

}  // namespace tavo
