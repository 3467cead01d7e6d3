#pragma once
#include <expected>
#include <string>
#include <utility>

namespace tavo {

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
  bool isApi() const { return status != 0; }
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

}  // namespace tavo
