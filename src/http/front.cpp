// The single entry of every HTTP request: security headers, the Origin check, the console's files,
// and the route table with its gates.
#include <boost/url/parse.hpp>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "gateway/openapi_document.hpp"
#include "http/access_log.hpp"
#include "http/refusal_log.hpp"
#include "http/app.hpp"
#include "http/gates.hpp"
#include "http/respond.hpp"
#include "http/static_files.hpp"

namespace tavo {

namespace {

// Sent on every answer, as one block of header lines written by the server as it stands.
constexpr std::string_view kSecurityHeaders =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: same-origin\r\n"
    "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'\r\n";

void setSecurityHeaders(http::Response& w) { w.fixedHeaders = kSecurityHeaders; }

// Built on the first call and shared by later ones; callers get a reference to the static object.
const Error& notFoundError() {
  static const Error e = Error::api(404, "NOT_FOUND", "接口不存在或请求方法不正确");
  return e;
}

}  // namespace

Error notBoundError() {
  return Error::api(503, "STORE_NOT_BOUND", "服务尚未绑定门店，请先在本机运行 tavo-openapi-bind 绑定门店");
}

// Matched by exact method and path, so a HEAD request does not match a GET entry. serveRequest
// scans this table before its binding and session checks, so an endpoint added here runs without
// either.
const std::vector<App::Route>& App::ungatedRoutes() {
  static const std::vector<Route> routes{
      {"GET", "/api/status", &App::getStatus},
      // Need the store binding (checked by the endpoints) but no session.
      {"GET", "/api/login/countries", &App::getLoginCountries},
      {"POST", "/api/login", &App::postLogin},
  };
  return routes;
}

// Reached only after the binding and session checks in serveRequest, so these endpoints can rely
// on s.binding being set.
const std::vector<App::Route>& App::sessionRoutes() {
  static const std::vector<Route> routes{
      {"POST", "/api/logout", &App::postLogout},
      {"GET", "/api/devices", &App::getDevices},
      {"POST", "/api/devices/echo", &App::postDevicesEcho},
      {"POST", "/api/devices/refresh", &App::postDevicesRefresh},
      {"GET", "/api/settings", &App::getSettings},
      {"GET", "/api/basic-auth", &App::getBasicAuth},
      {"PUT", "/api/basic-auth", &App::putBasicAuth},
      {"GET", "/api/interfaces", &App::getInterfaces},
  };
  return routes;
}

// Wraps serveRequest so that a std::exception still ends in an answer, a request id and, when
// enabled, an access log entry. The steps after the try block run for both outcomes.
boost::asio::awaitable<void> App::ServeHTTP(http::Request& r, http::Response& w) {
  const auto started = std::chrono::steady_clock::now();
  const std::string requestId = http::requestId(r.headers.get("X-Request-Id"));
  std::optional<std::string> failure;
  try {
    co_await serveRequest(r, w);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    // Nothing should throw here; if something does, the caller still gets an envelope and the
    // process keeps serving.
    logLine("answering " + r.method + " " + r.rawPath + " failed: " + *failure);
    // Discards whatever the failed endpoint had already put in the response, fixed headers
    // included, which is why the security headers are set again. close is set after the reset, or
    // it would be lost.
    w = http::Response{};
    w.close = true;
    setSecurityHeaders(w);
    fail(w, localStorageError());
  }
  // Set last because the reset above would drop it. The same id goes into the log entry, which
  // lets a caller's answer be matched to its line.
  w.headers.set("X-Request-Id", requestId);
  if (accessLog_) {
    http::AccessEntry e;
    e.time = std::time(nullptr);
    e.client = r.remoteHost;
    e.method = r.method;
    e.path = r.rawPath;
    e.status = w.status;
    // A HEAD answer may have a body filled in here, as the index page does, but none is sent, so
    // it counts as 0 bytes.
    e.bytes = r.method == "HEAD" ? 0 : w.body.size();
    e.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (r.path.starts_with("/openapi/")) e.deviceCode = r.headers.get("x-device-code");
    e.requestId = requestId;
    accessLog_->write(e);
  }
}

// The order of checks decides the answer: cross-site writes, console files, ungated routes, the
// store binding, the /openapi/ gate, the session, then the session routes. Moving a block changes
// which requests can reach it.
boost::asio::awaitable<void> App::serveRequest(http::Request& r, http::Response& w) {
  setSecurityHeaders(w);
  if (crossSiteWrite(r)) {
    fail(w, Error::api(403, "ORIGIN_DENIED", "不允许跨站请求"));
    co_return;
  }

  const std::string& path = r.path;
  // Served before the binding and session checks, so the console can load before anyone has signed
  // in.
  if (path == "/" || path.starts_with("/assets/")) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.status = 405;
      co_return;
    }
    if (path == "/") {
      const std::string_view* index = http::webFile("index.html");
      w.status = 200;
      w.headers.set("Content-Type", "text/html; charset=utf-8");
      w.body = index ? std::string(*index) : std::string();
      co_return;
    }
    // Passes the name below the prefix: "/assets/app.js" becomes "app.js".
    http::serveWebFile(r, w, std::string_view(path).substr(std::string_view("/assets/").size()));
    co_return;
  }

  // The shared pointer stays in the coroutine frame and keeps this State alive across every
  // co_await below. The gates and the endpoint therefore judge one request by the same snapshot.
  const std::shared_ptr<const State> view = state_->View();
  const State& snapshot = *view;
  for (const auto& route : ungatedRoutes()) {
    if (r.method == route.method && path == route.path) {
      co_await (this->*route.endpoint)(r, w, snapshot);
      co_return;
    }
  }
  // basicGate dereferences the binding without testing it, so this check must stay ahead of that
  // call.
  if (!snapshot.binding) {
    fail(w, notBoundError());
    co_return;
  }
  if (path.size() >= 9 && path.starts_with("/openapi/")) {
    co_await basicGate(r, w, snapshot);
    co_return;
  }
  // Runs before the route lookup, so without a session an unknown path gets 401, not 404. A known
  // ungated path with the wrong method also falls through to here.
  if (!sessions_->authenticated(r, snapshot.employee.has_value(), snapshot.employeeVersion)) {
    fail(w, Error::api(401, "AUTH_REQUIRED", "请先使用员工账号登录"));
    co_return;
  }
  for (const auto& route : sessionRoutes()) {
    if (r.method == route.method && path == route.path) {
      co_await (this->*route.endpoint)(r, w, snapshot);
      co_return;
    }
  }
  fail(w, notFoundError());
}

boost::asio::awaitable<void> App::basicGate(http::Request& r, http::Response& w, const State& s) {
  auto given = basicCredentials(r);
  // An empty configured name means "admin". The conditional yields a temporary string, whose life
  // the const reference extends to the end of the coroutine.
  const std::string& expectedUser = s.basicUsername.empty() ? std::string("admin") : s.basicUsername;
  bool right = false;
  if (given && given->user == expectedUser) right = http::sameSecret(given->password, s.password);
  // The limiter is told the outcome of each attempt, missing credentials counting as wrong. Its
  // verdict comes before right is acted on, so a correct password also gets 429 when it refuses.
  if (!sessions_->allowPassword(r, right)) {
    refusals_->refused("password limiter refused", r.remoteHost, r.rawPath);
    fail(w, Error::api(429, "RATE_LIMITED", "密码尝试过于频繁，请一分钟后重试"));
    co_return;
  }
  // The document is answered here without going through the proxy, but only with correct
  // credentials. Other methods on the same path go on to the proxy.
  if (right && r.path == gateway::kOpenAPIDocumentPath && (r.method == "GET" || r.method == "HEAD")) {
    w.headers.set("Content-Type", "application/json; charset=utf-8");
    w.body = gateway::openAPIDocumentText();
    co_return;
  }
  if (!right) {
    refusals_->refused("refused OpenAPI Basic credentials", r.remoteHost, r.rawPath);
    w.headers.set("WWW-Authenticate", "Basic realm=\"tavo-openapi\", charset=\"UTF-8\"");
    fail(w, Error::api(401, "BASIC_REQUIRED", "OpenAPI 需要 Basic 认证"));
    co_return;
  }
  co_await proxy(r, w, *s.binding);
}

}  // namespace tavo
