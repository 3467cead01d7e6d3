/*
 * Starts the service inside the test process and talks to it over loopback with blocking calls.
 * The Service constructor turns its Options into configuration, optionally writes a binding into
 * the state file, launches runHTTP on two threads and blocks until the service either listens or
 * has ended. stop() cancels the context, and the completion handler then stops the io_context so
 * that the threads can be joined. The remaining helpers prepare state through the same store the
 * service uses.
 */
#include "fakes/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <future>
#include <random>
#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include "host/run_http.hpp"
#include "http/message.hpp"
#include "state/protect.hpp"
#include "state/store.hpp"

namespace tavo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = std::filesystem::temp_directory_path() / ("tavo-test-" + std::to_string(rd()));
    // False means the name is already taken, so another random number is tried.
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports failure without throwing, as a destructor must not throw.
  std::filesystem::remove_all(path_, ec);
}

std::string HttpAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (http::iequals(k, name)) return v;
  return {};
}

std::vector<std::string> HttpAnswer::headerAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (http::iequals(k, name)) out.push_back(v);
  return out;
}

HttpAnswer httpCall(unsigned short port, const HttpCall& call) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(30));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::string_body> req;
  req.method_string(call.method);
  req.target(call.target);
  req.version(11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  // set() replaces, so a caller's Host header overrides the one above, and of a repeated name only
  // the last value is sent.
  for (const auto& [k, v] : call.headers) req.set(k, v);
  req.body() = call.body;
  // Adds the Content-Length. A POST with an empty body still announces 0, while a GET without a
  // body carries no length.
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT") req.prepare_payload();
  bhttp::write(stream, req);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(64 * 1024 * 1024);
  // An answer to HEAD may announce a length although no body follows; without this the read would
  // wait for it.
  if (call.method == "HEAD") p.skip(true);
  bhttp::read(stream, buf, p);
  HttpAnswer a;
  a.status = p.get().result_int();
  for (const auto& f : p.get()) a.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  a.body = p.get().body();
  return a;
}

std::string rawExchange(unsigned short port, const std::string& bytes, std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Blocking reads ignore the stream's expiry, so the socket itself gets the time limit.
#if defined(_WIN32)
  DWORD ms = static_cast<DWORD>(timeout.count());
  ::setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  // The remainder is scaled to microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
  boost::system::error_code ec;
  // A write error does not end the exchange: the peer may have answered and closed before taking
  // every byte, and that answer is still collected below.
  asio::write(stream, asio::buffer(bytes), ec);
  std::string out;
  char chunk[4096];
  for (int i = 0; i < 100000; ++i) {
    std::size_t n = stream.read_some(asio::buffer(chunk), ec);
    out.append(chunk, n);
    if (ec) break;
  }
  return out;
}

Service::Service(Options options) {
  statePath_ = options.statePath.empty() ? dir_.file("data/state.json") : options.statePath;
  Config config;
  config.statePath = statePath_;
  config.gatewayURL = options.gateway;
  config.interface = options.interface;
  config.accessLog = options.accessLog;
  config.allowHosts = options.allowHosts;
  if (options.requestTimeout.count() > 0) config.requestTimeout = options.requestTimeout;
  ServiceDeps deps;
  deps.backgroundRefresh = options.backgroundRefresh;
  if (options.refreshEvery) deps.refreshEvery = *options.refreshEvery;
  deps.serverWorkers = 2;  // requests on two loops at once, whatever the machine's core count
  if (options.localPOS) {
    deps.localPOS = options.localPOS;
  } else {
    deps.localPOS = Device{};
    deps.localPOS->ip = "127.0.0.1";
    deps.localPOS->port = 1;
  }
  if (options.clock) deps.clock = options.clock;
  deps.protector = machineProtector(options.machineKey.empty() ? dir_.file("key/machine.key") : options.machineKey);
  // The store lives only in this block, so it is released before runHTTP is started on the same
  // file. It uses the same protector as the service.
  if (options.binding) {
    auto store = StateStore::open(statePath_, deps.protector);
    if (!store) throw std::runtime_error(store.error().text());
    auto bound = (*store)->update([&](State& s) -> Result<void> {
      s.binding = options.binding;
      // A binding without a device id gets this state's own serial number.
      if (s.binding->deviceId.empty()) s.binding->deviceId = s.deviceSN;
      return {};
    });
    if (!bound) throw std::runtime_error(bound.error().text());
  }
  std::promise<void> ready;
  auto readyFuture = ready.get_future();
  auto readyOnce = std::make_shared<std::once_flag>();
  // signal is called when listening starts and again when runHTTP ends, but a promise can be set
  // only once. The shared flag also keeps the later call away from ready, which is gone once the
  // constructor has returned.
  auto signal = [&ready, readyOnce] { std::call_once(*readyOnce, [&] { ready.set_value(); }); };
  deps.onListening = [this, signal](std::shared_ptr<ServiceRoot> root, std::string local) {
    root_ = std::move(root);
    port_ = static_cast<unsigned short>(std::stoi(local.substr(local.rfind(':') + 1)));
    signal();
  };
  ctx_ = Context::make();
  asio::co_spawn(ioc_, runHTTP(ctx_, "127.0.0.1:0", nullptr, config, deps),
                 [this, signal](std::exception_ptr ep, Result<void> r) {
                   // An exception is folded into the result, so error_ and stop() report it like
                   // any other failure.
                   if (ep) {
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       r = unexpectedPlain(std::string("exception: ") + e.what());
                     }
                   }
                   if (!r) error_ = r.error();
                   result_ = r;
                   signal();
                   ioc_.stop();
                 });
  // Started after co_spawn, since run() returns at once on a context without work.
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  // Also returns when the start failed; port_ is then still 0, which is what running() tests.
  readyFuture.wait();
}

Result<void> Service::stop() {
  if (!stopped_) {
    stopped_ = true;
    ctx_->cancel();
    // Joining makes result_ safe to read afterwards. It also means stop() must not be called from
    // one of these threads, which would be waiting for itself.
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  return result_ ? *result_ : unexpectedPlain("no result");
}

// Joins the threads before any member is destroyed; dir_, declared first, removes its folder last.
Service::~Service() { stop(); }

HttpAnswer Service::get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers) const {
  return call(HttpCall{"GET", target, std::move(headers), {}});
}

void bindState(ServiceRoot& root) {
  auto r = root.state().update([](State& s) -> Result<void> {
    s.binding = Binding{"t1", Store{"s1", "S001", "Store One"}, s.deviceSN, "remote-1"};
    return {};
  });
  if (!r) throw std::runtime_error(r.error().text());
}

std::shared_ptr<StateStore> openTestStore(const TempDir& dir) {
  auto opened = StateStore::open(dir.file("state.json"), machineProtector(dir.file("machine.key")));
  // A failed EXPECT lets the test continue, so callers have to check for the null pointer
  // themselves.
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
  return opened ? *opened : nullptr;
}

EmployeeCredential testEmployee() {
  EmployeeCredential e;
  e.loginId = "13800000000";
  e.password = "employee-secret";
  e.id = "e1";
  e.code = "E001";
  e.name = "Li Lei";
  e.user = EmployeeUser{"e1", "E001", "Li Lei", "t1", "", "", ""};
  return e;
}

std::string signInEmployee(ServiceRoot& root) {
  auto r = root.state().update([](State& s) -> Result<void> {
    s.employee = testEmployee();
    // The cookie below is made for this new version; sessions made for an earlier one stop
    // counting as signed in.
    s.employeeVersion += 1;
    return {};
  });
  if (!r) throw std::runtime_error(r.error().text());
  http::Response w;
  root.front().sessions().loginCookie(w, root.state().snapshot().employeeVersion);
  std::string cookie(w.headers.get("Set-Cookie"));
  // Keeps only the name=value pair; the attributes after the first semicolon do not belong in a
  // Cookie header.
  return cookie.substr(0, cookie.find(';'));
}

}  // namespace tavo::testing
