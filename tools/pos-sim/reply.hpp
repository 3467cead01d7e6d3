#pragma once
// What the simulated services answer (the envelope and its codes) and how they read a request.
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::possim {

// Answer codes of the simulated services (the envelope's `code`).
constexpr int codeOK = 0;
constexpr int codeBadRequest = 40000;
constexpr int codeBadCredentials = 40001;
constexpr int codeTokenRefused = 40002;  // refused token, answered with HTTP 200
constexpr int codeBadSignature = 40003;
constexpr int codeWrongContext = 40004;  // tenant / device / store headers or path
constexpr int codeUnauthorized = 40100;  // refused token, answered with HTTP 401
constexpr int codeNotFound = 40400;
constexpr int codeUnknownTenant = 40401;
constexpr int codeUnsupported = 50001;

struct Reply {
  unsigned status = 200;
  int code = 0;
  std::string body;
  std::string note;  // for the log; never a secret
};

std::string envelope(bool success, int code, std::string_view message, const boost::json::value& data);
Reply ok(const boost::json::value& data);
Reply refuse(unsigned status, int code, std::string message);

std::string_view header(const boost::beast::http::request<boost::beast::http::string_body>& req, std::string_view name);

// Body members for the login requests.
struct BodyReader {
  const boost::json::object& obj;
  std::string missing;  // first member that is absent or of the wrong type

  std::string text(std::string_view key, bool required = true) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->value().is_string()) {
      if ((required || it != obj.end()) && missing.empty()) missing = std::string(key);
      return {};
    }
    return std::string(it->value().get_string());
  }
  std::optional<std::int64_t> integer(std::string_view key) {
    auto it = obj.find(key);
    if (it != obj.end() && it->value().is_int64()) return it->value().get_int64();
    if (it != obj.end() && it->value().is_uint64() && it->value().get_uint64() <= INT64_MAX)
      return static_cast<std::int64_t>(it->value().get_uint64());
    if (missing.empty()) missing = std::string(key);
    return std::nullopt;
  }
};

}  // namespace tavo::possim
