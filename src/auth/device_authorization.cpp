#include "auth/device_authorization.hpp"

#include "auth/login.hpp"
#include "peer/pos_client.hpp"

namespace tavo {

Error tokenRefusedTwiceError() {
  return Error::api(ErrorCode::posAuthRejected, "POS 拒绝员工认证，请重新登录员工账号");
}

std::shared_ptr<DeviceAuthorization> DeviceAuthorization::make(std::shared_ptr<StateStore> state,
                                                               std::shared_ptr<http::Client> client, const Clock& clock,
                                                               std::shared_ptr<AuthMetrics> metrics,
                                                               std::shared_ptr<DeviceHealthRecords> health) {
  std::shared_ptr<DeviceAuthorization> a(new DeviceAuthorization());
  a->tokens_ = DeviceTokens::make(state, clock);
  a->state_ = std::move(state);
  a->client_ = std::move(client);
  a->clock_ = &clock;
  a->metrics_ = metrics ? std::move(metrics) : std::make_shared<AuthMetrics>();
  a->health_ = health ? std::move(health) : std::make_shared<DeviceHealthRecords>(clock);
  return a;
}

namespace {

// Why a POS account login failed: no answer, a refusal of the account, or an answer not understood.
DeviceFailure loginFailure(const Error& e) {
  switch (e.kind()) {
    case ErrorCode::employeeLoginRejected:
    case ErrorCode::employeeContextMismatch:
      return DeviceFailure::refused;
    case ErrorCode::employeeLoginInvalidResponse:
      return DeviceFailure::invalidAnswer;
    default:
      return DeviceFailure::unreachable;  // no answer: a plain failure or the login unavailable
  }
}

// The POS account login at the device, counted.
boost::asio::awaitable<Result<EmployeeLoginResult>> countedLogin(
    std::shared_ptr<http::Client> client, const Clock& clock, std::shared_ptr<AuthMetrics> metrics,
    std::shared_ptr<DeviceHealthRecords> health, Binding binding, Device device, EmployeeLoginInput input) {
  const auto started = std::chrono::steady_clock::now();
  std::string url = device.origin() + "/v1/user/credential/login";
  auto r = co_await employeeLogin(*client, clock, std::move(url), binding, device.id, std::move(input));
  const auto took = std::chrono::steady_clock::now() - started;
  const DeviceFailure outcome = r ? DeviceFailure::none : loginFailure(r.error());
  metrics->deviceCall(DeviceCallKind::login, outcome, took);
  health->call(device.key(), device.id, outcome, took);
  metrics->posLogin(r.has_value());
  co_return r;
}

}  // namespace

boost::asio::awaitable<Result<std::string>> DeviceAuthorization::deviceAuthorization(Binding binding,
                                                                                     std::string rejectedToken,
                                                                                     Device device) {
  auto self = shared_from_this();
  // The cache does the bookkeeping; the login is the POS account login with the saved credential.
  DeviceTokens::Login login = [self, binding, device](const EmployeeCredential& e) {
    EmployeeLoginInput input;
    input.username = e.loginId;
    input.password = e.password;
    return countedLogin(self->client_, *self->clock_, self->metrics_, self->health_, binding, device,
                        std::move(input));
  };
  auto tokens = tokens_;
  co_return co_await tokens->authorize(std::move(binding), std::move(rejectedToken), std::move(device),
                                       std::move(login));
}

boost::asio::awaitable<PostResult<http::ClientResponse>> DeviceAuthorization::post(
    Binding binding, std::int64_t employeeVersion, Device device, std::string url, std::string body,
    PostSettings settings, RefusedTest refused) {
  auto self = shared_from_this();
  auto failed = [](PostFailureKind kind, Error e) { return std::unexpected(PostFailure{kind, std::move(e)}); };
  auto changed = [&] { return state_->view()->employeeVersion != employeeVersion; };

  std::string noRejectedToken;
  auto token = co_await deviceAuthorization(binding, std::move(noRejectedToken), device);
  if (!token) co_return failed(PostFailureKind::authorization, token.error());

  for (int attempt = 0;; ++attempt) {
    if (changed()) co_return failed(PostFailureKind::employeeChanged, employeeChangedError());
    auto request = posRequest("POST", url, {}, PosHeaders{binding.tenant, device.id, *token}, *clock_);
    if (!request) co_return failed(PostFailureKind::request, request.error());
    // The body (up to the decoder's 1 MiB) stays here for a second attempt; the request borrows it.
    request->borrowedBody = body;
    const auto started = std::chrono::steady_clock::now();
    auto answer = co_await posSend(*client_, std::move(*request), settings.maxBody, settings.reportBrokenBody);
    const auto took = std::chrono::steady_clock::now() - started;
    if (!answer) {
      metrics_->deviceCall(DeviceCallKind::query, DeviceFailure::unreachable, took);
      health_->call(device.key(), device.id, DeviceFailure::unreachable, took);
      co_return failed(PostFailureKind::unreachable, answer.error());
    }
    const bool tokenRefused = refused(*answer);
    const DeviceFailure outcome = tokenRefused                                     ? DeviceFailure::refused
                                  : answer->bodyBroken && answer->bodyTimedOut     ? DeviceFailure::unreachable
                                  : answer->bodyBroken                             ? DeviceFailure::invalidAnswer
                                  : answer->status >= 200 && answer->status <= 299 ? DeviceFailure::none
                                                                                   : DeviceFailure::httpError;
    metrics_->deviceCall(DeviceCallKind::query, outcome, took);
    health_->call(device.key(), device.id, outcome, took);
    if (!tokenRefused) co_return std::move(*answer);
    if (attempt == 1) co_return failed(PostFailureKind::tokenRefused, tokenRefusedTwiceError());
    if (changed()) co_return failed(PostFailureKind::employeeChanged, employeeChangedError());
    std::string refusedToken = *token;
    metrics_->tokenRenewal();
    token = co_await deviceAuthorization(binding, std::move(refusedToken), device);
    if (!token) co_return failed(PostFailureKind::authorization, token.error());
  }
}

}  // namespace tavo
