#pragma once
// The HTTP front of the whole service: security headers, the Origin check, the console's files,
// the route table with its gates (store binding, console session, OpenAPI Basic credentials), the
// console's endpoints and the OpenAPI endpoint. Each endpoint is a thin adapter: it reads the
// request, makes one call into a component and writes the envelope. The front owns the console
// sessions, the rate limiters and the access and refusal logs.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/sign_in.hpp"
#include "core/clock.hpp"
#include "core/metrics.hpp"
#include "front/front_metrics.hpp"
#include "devices/device_service.hpp"
#include "front/refusal_log.hpp"
#include "front/sessions.hpp"
#include "gateway/query_gateway.hpp"
#include "http/access_log.hpp"
#include "http/message.hpp"
#include "state/store.hpp"

namespace tavo {

// What the console's system page tells about this process, from the composition root.
struct SystemFacts {
  std::string version;
  TimePoint startedAt{};
  std::string statePath;
  std::string processLog;  // the process log file; empty: standard error
  std::string accessLog;   // the access log file; empty: none
};
namespace front {
// The HTTPS listener as the console shows it to integrators.
struct HTTPSInfo {
  unsigned port = 0;
  std::string fingerprint;  // SHA-256, hex pairs joined by colons
  std::string certificateFile;
  bool selfSigned = false;
  std::string validUntil;  // date, e.g. "2029-12-16"
};
}  // namespace front

class Front : public std::enable_shared_from_this<Front> {
 public:
  struct Parts {
    std::shared_ptr<StateStore> state;
    std::shared_ptr<DeviceService> devices;
    std::shared_ptr<EmployeeSignIn> signIn;
    std::shared_ptr<QueryGateway> gateway;
    std::unique_ptr<http::AccessLog> accessLog;  // null: none
    SystemFacts system{};
    std::shared_ptr<FrontMetrics> metrics;  // null: counted for nobody
    // Names the console answers to besides IP literals and localhost, in lower case
    // (front::consoleHostNames).
    std::vector<std::string> hostNames{};
    // What /metrics lists; null: the front's own families only.
    std::shared_ptr<const metrics::Registry> exposition{};
  };
  static std::shared_ptr<Front> make(Parts parts, const Clock& clock);

  // Answers one request.
  boost::asio::awaitable<void> serveHTTP(http::Request& r, http::Response& w);

  front::Sessions& sessions() { return sessions_; }
  // The addresses the service listens on, once it listens ("host:port").
  void setListenAddresses(std::vector<std::string> addresses);
  // Tells the console about the HTTPS listener; set before the first request is served.
  void setHTTPS(front::HTTPSInfo info) { https_ = std::move(info); }

 private:
  explicit Front(const Clock& clock) : clock_(&clock), sessions_(clock), refusals_(clock) {}

  using Endpoint = boost::asio::awaitable<void> (Front::*)(http::Request&, http::Response&, const State&);
  struct Route {
    std::string_view method;
    std::string_view path;
    Endpoint endpoint;
  };
  boost::asio::awaitable<void> serveRequest(http::Request& r, http::Response& w);
  static const std::vector<Route>& ungatedRoutes();
  static const std::vector<Route>& sessionRoutes();
  boost::asio::awaitable<void> basicGate(http::Request& r, http::Response& w, const State& s);

  // The OpenAPI query behind the Basic gate.
  boost::asio::awaitable<void> postQuery(http::Request& r, http::Response& w, const Binding& binding);

  // Console endpoints.
  // Needs no binding and no session; answered from the status answers made on this thread (it
  // reads the state by its version, without the store's lock).
  void getStatus(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> getSystem(http::Request& r, http::Response& w, const State& s);
  boost::asio::awaitable<void> getSettings(http::Request& r, http::Response& w, const State& s);
  boost::asio::awaitable<void> getBasicAuth(http::Request& r, http::Response& w, const State& s);
  boost::asio::awaitable<void> putBasicAuth(http::Request& r, http::Response& w, const State& s);
  boost::asio::awaitable<void> postLogout(http::Request& r, http::Response& w, const State& s);
  boost::asio::awaitable<void> getLoginCountries(http::Request& r, http::Response& w, const State& s);
  boost::asio::awaitable<void> postLogin(http::Request& r, http::Response& w, const State& s);
  boost::asio::awaitable<void> getInterfaces(http::Request& r, http::Response& w, const State& s);
  boost::asio::awaitable<void> getDevices(http::Request& r, http::Response& w, const State& s);
  boost::asio::awaitable<void> postDevicesEcho(http::Request& r, http::Response& w, const State& s);
  boost::asio::awaitable<void> getMetrics(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> postDevicesRefresh(http::Request& r, http::Response& w, const State& s);

  const Clock* clock_;
  std::shared_ptr<StateStore> state_;
  std::shared_ptr<DeviceService> devices_;
  std::shared_ptr<EmployeeSignIn> signIn_;
  std::shared_ptr<QueryGateway> gateway_;
  std::unique_ptr<http::AccessLog> accessLog_;
  std::shared_ptr<FrontMetrics> metrics_;
  std::shared_ptr<const metrics::Registry> exposition_;
  front::Sessions sessions_;
  front::RefusalLog refusals_;
  SystemFacts system_;
  std::vector<std::string> hostNames_;
  mutable std::mutex listenMu_;  // guards listen_
  std::vector<std::string> listen_;
  std::optional<front::HTTPSInfo> https_;
};

}  // namespace tavo
