/*
 * Writes every answer as one JSON envelope, so a success and a refusal share the same members, and
 * reads request headers as views.
 */
#include "reply.hpp"

#include "jsonio.hpp"

namespace tavo::possim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

std::string envelope(bool success, int code, std::string_view message, const json::value& data) {
  std::string out = success ? "{\"success\":true,\"code\":" : "{\"success\":false,\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  appendJsonString(out, message);
  out += ",\"data\":";
  appendJson(out, data);
  out += "}";
  return out;
}

Reply ok(const json::value& data) { return {200, codeOK, envelope(true, codeOK, "ok", data), {}}; }

Reply refuse(unsigned status, int code, std::string message) {
  // The envelope is built before message is moved into note, so the client and the log get the
  // same text.
  Reply r{status, code, envelope(false, code, message, nullptr), {}};
  r.note = std::move(message);
  return r;
}

std::string_view header(const http::request<http::string_body>& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return {};
  auto v = it->value();
  // The view points into req and must not outlive it.
  return {v.data(), v.size()};
}

}  // namespace tavo::possim
