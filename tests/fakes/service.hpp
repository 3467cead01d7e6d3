#pragma once
// Runs the real service (runHTTP) on a loopback port in the background, with its own state folder,
// machine key and clock, and offers a small blocking HTTP client for the tests.
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "host/root.hpp"

namespace tavo::testing {

// A temporary folder removed with its content at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A state store in dir (state.json, machine key beside it); fails the test when it cannot open.
std::shared_ptr<StateStore> openTestStore(const TempDir& dir);
// The employee the fakes sign in: e1, E001, Li Lei, of tenant t1.
EmployeeCredential testEmployee();

struct HttpAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;  // first value, or empty
  std::vector<std::string> headerAll(std::string_view name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

// One request on a new connection to 127.0.0.1:port.
HttpAnswer httpCall(unsigned short port, const HttpCall& call);
// Sends raw bytes and reads until the peer closes (or timeout); returns what came back.
std::string rawExchange(unsigned short port, const std::string& bytes, std::chrono::milliseconds timeout);

class Service {
 public:
  struct Options {
    std::string statePath{};       // default: <dir>/data/state.json
    std::string gateway{};         // default: empty
    const Clock* clock = nullptr;  // default: the system clock
    std::string machineKey{};      // default: <dir>/key/machine.key
    // The multicast interface; the default names none that exists, so nothing is sent.
    std::string interface = "tavo-test-none";
    // The POS service of "this computer"; default 127.0.0.1:1, where nothing answers.
    std::optional<Device> localPOS{};
    // A store binding written before the service starts (so its first refresh sees it).
    std::optional<Binding> binding{};
    std::string accessLog{};  // default: none
    // The device refresh at start and every 30 s; off where a test counts a device's calls.
    bool backgroundRefresh = true;
    // The background refresh's period; default 30 s.
    std::optional<std::chrono::steady_clock::duration> refreshEvery{};
    std::vector<std::string> allowHosts{};  // -allow-host
    // The time limit of each call to a device or the gateway; zero: the service's default (10 s).
    std::chrono::milliseconds requestTimeout{0};
  };
  explicit Service(Options options);
  Service() : Service(Options{}) {}
  ~Service();

  // Whether it started; error() tells why not.
  bool running() const { return port_ != 0; }
  const std::optional<Error>& error() const { return error_; }
  unsigned short port() const { return port_; }
  ServiceRoot& root() { return *root_; }
  boost::asio::io_context& io() { return ioc_; }
  std::string statePath() const { return statePath_; }
  const TempDir& dir() const { return dir_; }

  HttpAnswer call(const HttpCall& c) const { return httpCall(port_, c); }
  HttpAnswer get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) const;

  // Cancels the service context and waits until runHTTP has returned; returns its result.
  Result<void> stop();

 private:
  TempDir dir_;
  std::string statePath_;
  boost::asio::io_context ioc_;
  std::vector<std::thread> threads_;
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<ServiceRoot> root_;
  unsigned short port_ = 0;
  std::optional<Error> error_;
  std::optional<Result<void>> result_;
  bool stopped_ = false;
};

// Writes a binding (tenant "t1", store "s1"/"S001"/"Store One") into the state file through the store.
void bindState(ServiceRoot& root);
// Saves an employee credential (as a login would) and returns the cookie header value of a new session.
std::string signInEmployee(ServiceRoot& root);

}  // namespace tavo::testing
