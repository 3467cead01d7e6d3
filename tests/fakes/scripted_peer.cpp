#include "fakes/scripted_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/server.hpp"

namespace tavo::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string ScriptedPeer::Seen::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (http::iequals(k, name)) return v;
  return {};
}

ScriptedPeer::ScriptedPeer(Script script) : script_(std::move(script)) {
  tcp::acceptor acceptor(ioc_, {asio::ip::make_address("127.0.0.1"), 0}, false);  // see RawPeer
  port_ = acceptor.local_endpoint().port();
  http::ServerSettings settings;
  settings.workers = 1;
  server_ = std::make_unique<http::Server>(
      ioc_, std::move(acceptor),
      [this](http::Request& r, http::Response& w) -> asio::awaitable<void> {
        auto body = co_await r.readBody(64 << 20);
        Seen s{r.method, r.path, body.data, r.headers.items()};
        Answer a;
        {
          std::lock_guard lock(mu_);
          seen_.push_back(s);
          a = script_(s);
        }
        if (a.delay.count() > 0) {
          asio::steady_timer t(co_await asio::this_coro::executor, a.delay);
          co_await t.async_wait(asio::use_awaitable);
        }
        w.status = a.status;
        w.headers.set("Content-Type", "application/json");
        w.body = std::move(a.body);
      },
      settings);
  asio::co_spawn(ioc_, server_->serve(), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

ScriptedPeer::~ScriptedPeer() {
  server_->closeAll();
  ioc_.stop();
  thread_.join();
  server_.reset();
}

std::string ScriptedPeer::origin() const { return "http://" + key(); }
std::string ScriptedPeer::key() const { return "127.0.0.1:" + std::to_string(port_); }

void ScriptedPeer::setScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<ScriptedPeer::Seen> ScriptedPeer::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::size_t ScriptedPeer::count(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& s : seen_) n += s.path == path;
  return n;
}

CutOffPeer::CutOffPeer()
    : RawPeer([](const RawPeer::Request&) {
        return Reply{
            {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"success\":tr"},
            {},
            End::fin};
      }) {}

}  // namespace tavo::testing
