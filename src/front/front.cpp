// The single entry of every HTTP request: security headers, the Origin check, the console's files,
// and the route table with its gates.
#include <boost/url/parse.hpp>

#include "front/front.hpp"

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "front/gates.hpp"
#include "front/respond.hpp"
#include "front/static_files.hpp"
#include "gateway/openapi_document.hpp"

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

// The route family a path belongs to, for the request metrics.
RouteFamily routeFamily(std::string_view path) {
  // The exact paths come before the prefixes: /api/status also starts with /api/ and would
  // otherwise count as console. Whatever matches nothing, such as / or an unknown path, counts as
  // statics.
  if (path == "/api/status") return RouteFamily::status;
  if (path == "/metrics") return RouteFamily::metrics;
  if (path.starts_with("/openapi/")) return RouteFamily::openapi;
  if (path.starts_with("/api/")) return RouteFamily::console;
  return RouteFamily::statics;
}

const Error& hostNotAllowedError() {
  static const Error e = Error::api(ErrorCode::hostNotAllowed,
                                    "控制台不接受此主机名，请用本机 IP 地址或 localhost 访问，或以 -allow-host "
                                    "选项（环境变量 TAVO_ALLOW_HOST）添加此名称");
  return e;
}

const Error& notFoundError() {
  static const Error e = Error::api(ErrorCode::notFound, "接口不存在或请求方法不正确");
  return e;
}

}  // namespace

std::shared_ptr<Front> Front::make(Parts parts, const Clock& clock) {
  std::shared_ptr<Front> f(new Front(clock));
  f->state_ = std::move(parts.state);
  f->devices_ = std::move(parts.devices);
  f->signIn_ = std::move(parts.signIn);
  f->gateway_ = std::move(parts.gateway);
  f->accessLog_ = std::move(parts.accessLog);
  f->system_ = std::move(parts.system);
  f->hostNames_ = std::move(parts.hostNames);
  f->metrics_ = parts.metrics ? std::move(parts.metrics) : std::make_shared<FrontMetrics>();
  if (parts.exposition) {
    f->exposition_ = std::move(parts.exposition);
  } else {
    auto own = std::make_shared<metrics::Registry>();
    own->add([counted = f->metrics_](metrics::Writer& w) { counted->writeAll(w); });
    f->exposition_ = std::move(own);
  }
  return f;
}

const std::vector<Front::Route>& Front::ungatedRoutes() {
  static const std::vector<Route> routes{
      // (GET /api/status, which needs neither a binding nor a session, is answered before these.)
      // Need the store binding (checked by the endpoints) but no session.
      {"GET", "/api/login/countries", &Front::getLoginCountries},
      {"POST", "/api/login", &Front::postLogin},
  };
  return routes;
}

// Reached only with a store binding and a valid session, so these endpoints do not check for a
// session again.
const std::vector<Front::Route>& Front::sessionRoutes() {
  static const std::vector<Route> routes{
      {"POST", "/api/logout", &Front::postLogout},
      {"GET", "/api/devices", &Front::getDevices},
      {"POST", "/api/devices/echo", &Front::postDevicesEcho},
      {"POST", "/api/devices/refresh", &Front::postDevicesRefresh},
      {"GET", "/api/settings", &Front::getSettings},
      {"GET", "/api/system", &Front::getSystem},
      {"GET", "/api/basic-auth", &Front::getBasicAuth},
      {"PUT", "/api/basic-auth", &Front::putBasicAuth},
      {"GET", "/api/interfaces", &Front::getInterfaces},
  };
  return routes;
}

boost::asio::awaitable<void> Front::serveHTTP(http::Request& r, http::Response& w) {
  // From the server's own reading of the clock when there is one: one call of the clock less.
  const auto started =
      r.received != std::chrono::steady_clock::time_point{} ? r.received : std::chrono::steady_clock::now();
  std::string requestId = http::requestId(r.headers.get("X-Request-Id"));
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
    w = http::Response{};
    w.close = true;
    setSecurityHeaders(w);
    fail(w, localStorageError());
  }
  if (accessLog_)
    w.headers.set("X-Request-Id", std::string_view(requestId));
  else
    w.headers.set("X-Request-Id", std::move(requestId));
  metrics_->request(routeFamily(r.path), w.status, std::chrono::steady_clock::now() - started);
  if (accessLog_) {
    // Written once the server knows what became of the answer: 499 (as nginx logs it) when the
    // connection ended before the whole answer was written, with the body bytes that were.
    struct Line {
      std::time_t time;
      std::string client, method, path, deviceCode, requestId;
      unsigned status;
      bool head;
    };
    auto line = std::make_shared<Line>(Line{std::chrono::system_clock::to_time_t(clock_->now()), r.remoteHost,
                                            r.method, r.rawPath,
                                            r.path.starts_with("/openapi/") ? std::string(r.headers.get("x-device-code"))
                                                                            : std::string(),
                                            requestId, w.status, r.method == "HEAD"});
    w.delivered = [log = accessLog_.get(), line, started](const http::Delivery& d) {
      http::AccessEntry e;
      e.time = line->time;
      e.client = line->client;
      e.method = line->method;
      e.path = line->path;
      e.status = d.written ? line->status : 499;
      e.bytes = line->head ? 0 : d.bodyBytes;
      e.duration =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      e.deviceCode = line->deviceCode;
      e.requestId = line->requestId;
      log->write(e);
    };
  }
}

boost::asio::awaitable<void> Front::serveRequest(http::Request& r, http::Response& w) {
  setSecurityHeaders(w);
  // Against DNS rebinding: a page of another site that has made its name resolve to this computer
  // would otherwise read the console's answers as its own.
  if (front::consolePath(r.path) && !front::hostNamesThisComputer(r, hostNames_)) {
    std::string_view host = r.headers.get("Host");
    refusals_.refused("refused a console request for a host name this computer does not answer to", r.remoteHost,
                      r.rawPath + " (Host " + std::string(host.substr(0, 100)) + ")");
    fail(w, hostNotAllowedError());
    co_return;
  }
  if (front::crossSiteWrite(r)) {
    fail(w, Error::api(ErrorCode::originDenied, "不允许跨站请求"));
    co_return;
  }

  const std::string& path = r.path;
  if (path == "/" || path.starts_with("/assets/")) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.status = 405;
      co_return;
    }
    if (path == "/") {
      front::serveIndex(r, w);
      co_return;
    }
    front::serveWebFile(r, w, std::string_view(path).substr(std::string_view("/assets/").size()));
    co_return;
  }

  if (r.method == "GET" && path == "/api/status") {
    getStatus(r, w);
    co_return;
  }
  const std::shared_ptr<const State> view = state_->view();
  const State& snapshot = *view;
  // The metrics need the OpenAPI credentials (set at first start) but no store binding.
  if (path == "/metrics") {
    co_await basicGate(r, w, snapshot);
    co_return;
  }
  for (const auto& route : ungatedRoutes()) {
    if (r.method == route.method && path == route.path) {
      co_await (this->*route.endpoint)(r, w, snapshot);
      co_return;
    }
  }
  if (!snapshot.binding) {
    fail(w, notBoundError());
    co_return;
  }
  if (path.size() >= 9 && path.starts_with("/openapi/")) {
    co_await basicGate(r, w, snapshot);
    co_return;
  }
  if (!sessions_.authenticated(r, snapshot.employee.has_value(), snapshot.employeeVersion)) {
    fail(w, Error::api(ErrorCode::authRequired, "请先使用员工账号登录"));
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

boost::asio::awaitable<void> Front::basicGate(http::Request& r, http::Response& w, const State& s) {
  auto given = front::basicCredentials(r);
  const std::string& expectedUser = s.basicUsername.empty() ? std::string("admin") : s.basicUsername;
  bool right = false;
  if (given && given->user == expectedUser) right = front::sameSecret(given->password, s.password);
  if (auto admitted = sessions_.allowPassword(r, right); !admitted) {
    refusals_.refused("password limiter refused", r.remoteHost, r.rawPath);
    metrics_->limiterRefusal(LimiterKind::password);
    fail(w, Error::api(ErrorCode::rateLimited, "密码尝试过于频繁，请一分钟后重试"));
    w.headers.set("Retry-After", std::to_string(admitted.retryAfter.count()));
    co_return;
  }
  if (right && r.path == gateway::kOpenAPIDocumentPath && (r.method == "GET" || r.method == "HEAD")) {
    const auto language = gateway::documentLanguage(r.rawQuery, r.headers.get("Accept-Language"));
    w.headers.set("Content-Type", "application/json; charset=utf-8");
    w.headers.set("Content-Language", language == gateway::DocumentLanguage::english ? "en" : "zh-CN");
    w.headers.set("Vary", "Accept-Language");
    w.body = gateway::openAPIDocumentText(language);
    co_return;
  }
  if (!right) {
    refusals_.refused("refused OpenAPI Basic credentials", r.remoteHost, r.rawPath);
    w.headers.set("WWW-Authenticate", "Basic realm=\"tavo-openapi\", charset=\"UTF-8\"");
    fail(w, Error::api(ErrorCode::basicRequired, "OpenAPI 需要 Basic 认证"));
    co_return;
  }
  if (r.path == "/metrics") {
    co_await getMetrics(r, w);
    co_return;
  }
  if (!s.binding) {
    fail(w, notBoundError());
    co_return;
  }
  co_await postQuery(r, w, *s.binding);
}

boost::asio::awaitable<void> Front::getMetrics(http::Request& r, http::Response& w) {
  if (r.method != "GET" && r.method != "HEAD") {
    fail(w, notFoundError());
    co_return;
  }
  w.status = 200;
  w.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.body = exposition_->exposition();
  co_return;
}

}  // namespace tavo
