#pragma once
// Employee sign-in: the cloud gateway's phone login and token refresh, its calling-code list, and
// the account login at a POS device. All of them are one kind of signed exchange
// (credentialRequest) answered with the platform's envelope {success, code, message, data}.
// Cancelling the awaiting coroutine cancels the exchange.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "http/client.hpp"
#include "state/state.hpp"

namespace tavo {

// Fixed values the peers expect.
inline constexpr std::string_view kLoginAppId = "kavrit-pos";

// The identity and token of a token refresh or a POS account login.
struct EmployeeLoginResult {
  EmployeeUser user;
  std::string orgId;  // `org`.`id`
  std::string token;  // the full "Bearer ..." value
  std::int64_t expireInSeconds = 0;
};

// The body of POST /api/login (and the input of a POS account login).
struct EmployeeLoginInput {
  std::string username;
  std::string zone;
  std::string phone;
  std::string password;
  std::string requestId;
  std::string authCode;
};

// The errors of the sign-in exchanges.
Error gatewayNotConfiguredError();
Error loginUnavailableError();
Error loginInvalidResponseError();
Error loginRejectedError(std::string_view peerMessage);
// Whether an error is the peer's refusal of the credentials (loginRejectedError), as opposed to
// the exchange failing.
bool isLoginRejected(const Error& e);
Error contextMismatchError();
Error invalidPhoneCredentialsError();

// At least 7 characters, "Bearer " exactly, and something other than white space after it.
bool validBearer(std::string_view text);
// The shared context check of a refresh and a POS account login.
Result<void> validateEmployeeResult(const Binding& binding, const EmployeeLoginResult& result);

// The gateway origin with its path set to path; GATEWAY_NOT_CONFIGURED when there is none usable.
Result<std::string> cloudURL(std::string_view gatewayOrigin, std::string_view path);

// One signed POST with the headers Tenant and (when deviceId is not empty) Deviceid. On success
// the envelope's `data` is handed to decodeData; a failure there is an invalid answer.
using DataDecoder = std::function<Result<void>(const boost::json::value& data)>;
boost::asio::awaitable<Result<void>> credentialRequest(http::Client& client, const Clock& clock, std::string url,
                                                       Binding binding, std::string body, std::string deviceId,
                                                       DataDecoder decodeData);

// The cloud's phone login and token refresh. zone carries its "+".
boost::asio::awaitable<Result<EmployeeLoginResult>> phoneEmployeeLogin(http::Client& client, const Clock& clock,
                                                                       std::string gatewayOrigin, Binding binding,
                                                                       std::string zone, std::string phone,
                                                                       std::string password);

// The account login at a POS device (loginURL: the device's /v1/user/credential/login). Uses the
// input's username, password, requestId (a fresh random id when empty) and authCode.
boost::asio::awaitable<Result<EmployeeLoginResult>> employeeLogin(http::Client& client, const Clock& clock,
                                                                  std::string loginURL, Binding binding,
                                                                  std::string deviceId, EmployeeLoginInput input);

// The cloud's calling codes, "+" and digits, sorted by value.
boost::asio::awaitable<Result<std::vector<std::string>>> loginCountries(http::Client& client, const Clock& clock,
                                                                        std::string gatewayOrigin, Binding binding);
// The kept calling codes of the list's `zone` values: a JSON text is read as its text, anything
// else as its JSON characters; trimmed, one "+" removed, kept when 1 to 5 digits without a
// leading zero; duplicates once; "+" in front; sorted by value.
std::vector<std::string> callingCodesOf(const std::vector<boost::json::value>& zones);

// Normalises and checks the sign-in form: zone without "+" and trimmed, phone trimmed. Fails with
// INVALID_PHONE_CREDENTIALS.
Result<void> normalizePhoneLogin(EmployeeLoginInput& input);

// A phone number as the log may show it: the calling code and the last four digits, the rest as
// "*" ("+86 *******1234"). Short numbers, and anything that is not plain digits, are masked whole.
std::string maskedPhone(std::string_view zone, std::string_view phone);

// Reads the members of a peer's EmployeeLoginResult (names without regard to case, a member of
// the wrong type fails; JSON null leaves the result empty).
Result<EmployeeLoginResult> readEmployeeLoginResult(const boost::json::value& data);

}  // namespace tavo
