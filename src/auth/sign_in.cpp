#include "auth/sign_in.hpp"

namespace tavo {

std::shared_ptr<EmployeeSignIn> EmployeeSignIn::make(std::shared_ptr<StateStore> state,
                                                     std::shared_ptr<http::Client> client, const Clock& clock,
                                                     std::string gatewayURL,
                                                     std::shared_ptr<DeviceAuthorization> authorization) {
  std::shared_ptr<EmployeeSignIn> s(new EmployeeSignIn());
  s->state_ = std::move(state);
  s->client_ = std::move(client);
  s->clock_ = &clock;
  s->gatewayURL_ = std::move(gatewayURL);
  s->authorization_ = std::move(authorization);
  return s;
}

boost::asio::awaitable<Result<std::vector<std::string>>> EmployeeSignIn::callingCodes(Binding binding) {
  auto self = shared_from_this();
  co_return co_await loginCountries(*client_, *clock_, gatewayURL_, std::move(binding));
}

boost::asio::awaitable<Result<EmployeeSignIn::SignedIn>> EmployeeSignIn::signIn(Binding binding,
                                                                                EmployeeLoginInput& input) {
  auto self = shared_from_this();
  if (auto v = normalizePhoneLogin(input); !v) co_return std::unexpected(v.error());
  auto result =
      co_await phoneEmployeeLogin(*client_, *clock_, gatewayURL_, binding, input.zone, input.phone, input.password);
  if (!result) co_return std::unexpected(result.error());

  SignedIn out;
  EmployeeCredential& credential = out.credential;
  credential.loginId = input.zone + "-" + input.phone;
  credential.password = input.password;
  credential.id = result->user.id;
  credential.code = result->user.code;
  credential.name = result->user.name;
  credential.zone = input.zone;
  credential.phone = input.phone;
  credential.user = result->user;
  // Under the token lock: the new version is committed and the old tokens dropped in one step, so
  // no token of the previous employee can be handed out under the new version.
  auto saved = authorization_->replaceAfter([&]() -> Result<void> {
    return state_->update([&](State& st) -> Result<void> {
      if (!st.binding || st.binding->tenant != binding.tenant || st.binding->store.id != binding.store.id)
        return std::unexpected(credentialsChangedError(CredentialChange::binding));
      st.employee = credential;
      st.employeeVersion += 1;
      out.employeeVersion = st.employeeVersion;
      return {};
    });
  });
  if (!saved) co_return std::unexpected(saved.error().wrap("save employee credential"));
  if (afterSignIn_) afterSignIn_();
  co_return out;
}

}  // namespace tavo
