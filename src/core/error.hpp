#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tavo {

// The codes of the service's API errors. Callers tell errors apart by these, never by their text.
// `other` stands for a plain failure and for a code from outside this list (a stored one).
enum class ErrorCode {
  other,
  authRequired,
  basicRequired,
  credentialsChanged,
  deviceAuthBusy,
  deviceCodeChanged,
  deviceCodeConflict,
  deviceCodeRequired,
  deviceNotFound,
  deviceOffline,
  discoveryUnavailable,
  employeeContextMismatch,
  employeeLoginInvalidResponse,
  employeeLoginRejected,
  employeeLoginUnavailable,
  employeeRequired,
  gatewayNotConfigured,
  hostNotAllowed,
  invalidBasicUsername,
  invalidBody,
  invalidPassword,
  invalidPhoneCredentials,
  invalidQuery,
  localStorageError,
  notFound,
  originDenied,
  posAuthRejected,
  posDeviceLookupFailed,
  posHttpError,
  posInvalidResponse,
  posMemberLookupFailed,
  posNotReady,
  posResponseTooLarge,
  posTimeout,
  posUnavailable,
  rateLimited,
  serverBusy,
  storeNotBound,
};

// Each code's text on the wire and the status it is answered with unless a caller says otherwise.
struct ErrorCodeEntry {
  ErrorCode code;
  std::string_view text;
  int status;
};
inline constexpr ErrorCodeEntry kErrorCodes[] = {
    {ErrorCode::authRequired, "AUTH_REQUIRED", 401},
    {ErrorCode::basicRequired, "BASIC_REQUIRED", 401},
    {ErrorCode::credentialsChanged, "CREDENTIALS_CHANGED", 409},
    {ErrorCode::deviceAuthBusy, "DEVICE_AUTH_BUSY", 503},
    {ErrorCode::deviceCodeChanged, "DEVICE_CODE_CHANGED", 409},
    {ErrorCode::deviceCodeConflict, "DEVICE_CODE_CONFLICT", 409},
    {ErrorCode::deviceCodeRequired, "DEVICE_CODE_REQUIRED", 400},
    {ErrorCode::deviceNotFound, "DEVICE_NOT_FOUND", 404},
    {ErrorCode::deviceOffline, "DEVICE_OFFLINE", 503},
    {ErrorCode::discoveryUnavailable, "DISCOVERY_UNAVAILABLE", 503},
    {ErrorCode::employeeContextMismatch, "EMPLOYEE_CONTEXT_MISMATCH", 403},
    {ErrorCode::employeeLoginInvalidResponse, "EMPLOYEE_LOGIN_INVALID_RESPONSE", 502},
    {ErrorCode::employeeLoginRejected, "EMPLOYEE_LOGIN_REJECTED", 401},
    {ErrorCode::employeeLoginUnavailable, "EMPLOYEE_LOGIN_UNAVAILABLE", 503},
    {ErrorCode::employeeRequired, "EMPLOYEE_REQUIRED", 503},
    {ErrorCode::gatewayNotConfigured, "GATEWAY_NOT_CONFIGURED", 503},
    {ErrorCode::hostNotAllowed, "HOST_NOT_ALLOWED", 421},
    {ErrorCode::invalidBasicUsername, "INVALID_BASIC_USERNAME", 400},
    {ErrorCode::invalidBody, "INVALID_BODY", 400},
    {ErrorCode::invalidPassword, "INVALID_PASSWORD", 400},
    {ErrorCode::invalidPhoneCredentials, "INVALID_PHONE_CREDENTIALS", 400},
    {ErrorCode::invalidQuery, "INVALID_QUERY", 400},
    {ErrorCode::localStorageError, "LOCAL_STORAGE_ERROR", 500},
    {ErrorCode::notFound, "NOT_FOUND", 404},
    {ErrorCode::originDenied, "ORIGIN_DENIED", 403},
    {ErrorCode::posAuthRejected, "POS_AUTH_REJECTED", 502},
    {ErrorCode::posDeviceLookupFailed, "POS_DEVICE_LOOKUP_FAILED", 502},
    {ErrorCode::posHttpError, "POS_HTTP_ERROR", 502},
    {ErrorCode::posInvalidResponse, "POS_INVALID_RESPONSE", 502},
    {ErrorCode::posMemberLookupFailed, "POS_MEMBER_LOOKUP_FAILED", 502},
    {ErrorCode::posNotReady, "POS_NOT_READY", 502},
    {ErrorCode::posResponseTooLarge, "POS_RESPONSE_TOO_LARGE", 502},
    {ErrorCode::posTimeout, "POS_TIMEOUT", 504},
    {ErrorCode::posUnavailable, "POS_UNAVAILABLE", 503},
    {ErrorCode::rateLimited, "RATE_LIMITED", 429},
    {ErrorCode::serverBusy, "SERVER_BUSY", 503},
    {ErrorCode::storeNotBound, "STORE_NOT_BOUND", 503},
};

constexpr const ErrorCodeEntry& errorCodeEntry(ErrorCode code) {
  for (const auto& e : kErrorCodes)
    if (e.code == code) return e;
  return kErrorCodes[0];  // not reached: every code but other has its row
}
constexpr ErrorCode errorCodeOf(std::string_view text) {
  for (const auto& e : kErrorCodes)
    if (e.text == text) return e.code;
  return ErrorCode::other;
}

// A failure. With a non-zero status it is an API error that reaches the caller with its own
// status, code and message; with status 0 it is a plain failure (file system, network, ...)
// whose message is only for the log, and which the HTTP front answers as a storage error.
struct Error {
  int status = 0;
  std::string code;
  std::string message;

  static Error plain(std::string text) { return Error{0, {}, std::move(text)}; }
  static Error api(int status, std::string code, std::string message) {
    return Error{status, std::move(code), std::move(message)};
  }
  static Error api(ErrorCode code, std::string message) {
    const auto& e = errorCodeEntry(code);
    return Error{e.status, std::string(e.text), std::move(message)};
  }
  static Error api(ErrorCode code, int status, std::string message) {
    return Error{status, std::string(errorCodeEntry(code).text), std::move(message)};
  }
  bool isApi() const { return status != 0; }
  ErrorCode kind() const { return isApi() ? errorCodeOf(code) : ErrorCode::other; }
  bool is(ErrorCode c) const { return kind() == c; }
  // The error text, as a log line or a wrapping error shows it.
  const std::string& text() const { return message; }
  // A plain failure with context in front of the text; API errors pass through unchanged.
  Error wrap(std::string_view context) const {
    if (isApi()) return *this;
    return plain(std::string(context) + ": " + message);
  }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> unexpectedPlain(std::string text) {
  return std::unexpected(Error::plain(std::move(text)));
}
inline std::unexpected<Error> unexpectedApi(int status, std::string code, std::string message) {
  return std::unexpected(Error::api(status, std::move(code), std::move(message)));
}
inline std::unexpected<Error> unexpectedApi(ErrorCode code, std::string message) {
  return std::unexpected(Error::api(code, std::move(message)));
}
inline std::unexpected<Error> unexpectedApi(ErrorCode code, int status, std::string message) {
  return std::unexpected(Error::api(code, status, std::move(message)));
}

}  // namespace tavo
