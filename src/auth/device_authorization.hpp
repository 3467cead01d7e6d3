#pragma once
// Device authorisation: the employee's bearer tokens at each POS device, with the POS account
// login behind them, and the one signed POST that every query made on the employee's behalf goes
// through (send, renew a refused token once, check that the employee has not changed).
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "auth/tokens.hpp"
#include "core/clock.hpp"
#include "auth/auth_metrics.hpp"
#include "core/error.hpp"
#include "devices/device.hpp"
#include "devices/health.hpp"
#include "http/client.hpp"
#include "state/store.hpp"

namespace tavo {

// Why a post on the employee's behalf failed. Each caller answers the kinds it tells apart with
// its own error and passes the others' errors on.
enum class PostFailureKind {
  authorization,    // no token for the device (no employee, a failed or pausing login): its error
  employeeChanged,  // another employee signed in meanwhile: 409 CREDENTIALS_CHANGED
  request,          // the request could not be built: a plain error
  unreachable,      // no answer arrived (refused, timed out, cut off): a plain error telling why
  tokenRefused,     // the device refused the renewed token too: 502 POS_AUTH_REJECTED
};

struct PostFailure {
  PostFailureKind kind = PostFailureKind::request;
  Error error;
};

template <class T>
using PostResult = std::expected<T, PostFailure>;

// How a post reads the device's answer.
struct PostSettings {
  std::size_t maxBody = 0;        // a longer answer comes back flagged bodyTooLarge
  bool reportBrokenBody = false;  // see Client::send
};

class DeviceAuthorization : public std::enable_shared_from_this<DeviceAuthorization> {
 public:
  // metrics: where the calls to devices, POS logins and token renewals are counted; null: nowhere.
  // health: the registered devices' health, where each call also counts; null: nowhere.
  static std::shared_ptr<DeviceAuthorization> make(std::shared_ptr<StateStore> state,
                                                   std::shared_ptr<http::Client> client, const Clock& clock,
                                                   std::shared_ptr<AuthMetrics> metrics = nullptr,
                                                   std::shared_ptr<DeviceHealthRecords> health = nullptr);

  // The employee's bearer value for the device ("Bearer ..."), from the cache or a fresh login at
  // the device. rejectedToken is the value the device just refused, or empty.
  boost::asio::awaitable<Result<std::string>> deviceAuthorization(Binding binding, std::string rejectedToken,
                                                                  Device device);

  // Whether an answer refuses the bearer token. Called once per answer; the last call is about the
  // answer that post returns.
  using RefusedTest = std::function<bool(const http::ClientResponse& answer)>;
  // One signed POST of body to url (at the device) for the employee signed in under
  // employeeVersion: with the employee's token, replaced once when the device refuses it, and
  // never sent once another employee has signed in. The answer is the device's last one.
  boost::asio::awaitable<PostResult<http::ClientResponse>> post(Binding binding, std::int64_t employeeVersion,
                                                                Device device, std::string url, std::string body,
                                                                PostSettings settings, RefusedTest refused);

  // Runs change (a state update) under the token lock and, if it succeeds, drops every token in
  // the same step: an employee sign-in.
  Result<void> replaceAfter(const std::function<Result<void>()>& change) { return tokens_->replaceAfter(change); }
  DeviceTokens& tokens() { return *tokens_; }

 private:
  DeviceAuthorization() = default;

  std::shared_ptr<StateStore> state_;
  std::shared_ptr<http::Client> client_;
  const Clock* clock_ = &systemClock();
  std::shared_ptr<DeviceTokens> tokens_;
  std::shared_ptr<AuthMetrics> metrics_;
  std::shared_ptr<DeviceHealthRecords> health_;
};

// 502 POS_AUTH_REJECTED: the device refused the employee's token twice in a row.
Error tokenRefusedTwiceError();

}  // namespace tavo
