/*
 * Serves scripted HTTP answers over real loopback sockets, with one background thread running all
 * listeners and sessions. Each listener's accept loop starts a session per connection; a session
 * reads a request, asks the script for a Reply, sends its writes with the requested waits and then
 * ends the connection the way the Reply says. The test's thread and the sessions meet only in
 * Shared, whose mutex guards the script and the counters.
 */
#include "fakes/raw_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace tavo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Sessions and accept loops hold this by shared_ptr. io_ is declared before shared_ and so is
// destroyed after it; sessions still suspended are destroyed along with io_, and their ~Open must
// still find the mutex and the count.
struct RawPeer::Shared {
  mutable std::mutex mu;
  Script script;
  int connections = 0;
  int open = 0, maxOpen = 0;
  int written = 0;
  std::vector<std::string> paths;
};

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr int kMaxConnections = 10'000;
constexpr int kMaxRequestsPerConnection = 1'000;
constexpr auto kIdleLimit = std::chrono::seconds(30);
// 64 << 10 is 65,536 bytes and 64 << 20 is 67,108,864. A request over either limit fails the read,
// which ends the session without an answer.
constexpr std::uint32_t kHeadLimit = 64 << 10;
constexpr std::uint64_t kBodyLimit = 64 << 20;

// Waits until the caller hangs up (or the limit passes): reads and drops what it still sends.
asio::awaitable<void> untilHungUp(beast::tcp_stream& stream) {
  char drain[512];
  for (int i = 0; i < 10'000; ++i) {
    stream.expires_after(kIdleLimit);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(drain), tuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> session(std::shared_ptr<RawPeer::Shared> shared, beast::tcp_stream stream) {
  // Takes the connection out of the open count on every way out of the session, including
  // destruction while it is suspended.
  struct Open {
    RawPeer::Shared& shared;
    ~Open() {
      std::lock_guard lock(shared.mu);
      --shared.open;
    }
  } open{*shared};
  // Lives across requests, because a read may already have taken in the start of the next one.
  beast::flat_buffer buffer;
  for (int i = 0; i < kMaxRequestsPerConnection; ++i) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(kBodyLimit);
    stream.expires_after(kIdleLimit);
    auto [rec, rn] = co_await bhttp::async_read(stream, buffer, parser, tuple);
    if (rec) co_return;
    const auto& req = parser.get();
    RawPeer::Request seen{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
    for (const auto& f : req) seen.headers.emplace_back(f.name_string(), f.value());
    RawPeer::Reply reply;
    {
      // The script runs with the mutex held, so calls to it never overlap, even across listeners.
      // It must not call setScript() or the counters of this peer: the mutex is not recursive.
      std::lock_guard lock(shared->mu);
      shared->paths.push_back(seen.path);
      reply = shared->script(seen);
    }
    for (std::size_t w = 0; w < reply.writes.size(); ++w) {
      // With a delay of 50 ms, a pause of 20 ms and three writes, the waits are 50, 20 and 20 ms.
      // A Reply without writes waits for nothing.
      if (auto wait = w == 0 ? reply.delay : reply.pause; wait.count() > 0) {
        asio::steady_timer t(stream.get_executor(), wait);
        co_await t.async_wait(tuple);
      }
      stream.expires_after(kIdleLimit);
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(reply.writes[w]), tuple);
      if (wec) co_return;
    }
    {
      // Reached only when no write failed, and counted before the connection's ending is carried
      // out.
      std::lock_guard lock(shared->mu);
      ++shared->written;
    }
    boost::system::error_code ignored;
    switch (reply.end) {
      case RawPeer::End::keep:
        continue;
      case RawPeer::End::fin:
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // The receiving side stays open and is drained; closing a socket with unread input could
        // turn the orderly end into a reset.
        co_await untilHungUp(stream);
        co_return;
      case RawPeer::End::reset:
        // A linger time of zero makes close drop the connection with an RST instead of a FIN.
        stream.socket().set_option(tcp::socket::linger(true, 0), ignored);
        stream.socket().close(ignored);
        co_return;
      case RawPeer::End::stall:
        co_await untilHungUp(stream);
        co_return;
    }
  }
}

}  // namespace

RawPeer::RawPeer(Script script, int ports) : shared_(std::make_shared<Shared>()) {
  shared_->script = std::move(script);
  for (int p = 0; p < ports; ++p) {
    // Without SO_REUSEADDR: under Wine it lets two listeners be given the same free port.
    auto acceptor = std::make_shared<tcp::acceptor>(io_, tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0}, false);
    ports_.push_back(acceptor->local_endpoint().port());
    // The lambda is handed over uncalled, so co_spawn keeps it, and with it the captured acceptor,
    // alive as long as the coroutine runs.
    asio::co_spawn(
        io_,
        [acceptor, shared = shared_]() -> asio::awaitable<void> {
          for (int i = 0; i < kMaxConnections; ++i) {
            auto [ec, socket] = co_await acceptor->async_accept(tuple);
            if (ec) co_return;
            {
              std::lock_guard lock(shared->mu);
              ++shared->connections;
              shared->maxOpen = std::max(shared->maxOpen, ++shared->open);
            }
            asio::co_spawn(acceptor->get_executor(), session(shared, beast::tcp_stream(std::move(socket))),
                           asio::detached);
          }
        },
        asio::detached);
  }
  // Started last: the ports are already bound and recorded, and run() would return at once if it
  // had no work.
  thread_ = std::thread([this] { io_.run(); });
}

RawPeer::~RawPeer() {
  io_.stop();
  thread_.join();
}

std::string RawPeer::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

void RawPeer::setScript(Script script) {
  std::lock_guard lock(shared_->mu);
  shared_->script = std::move(script);
}

int RawPeer::connections() const {
  std::lock_guard lock(shared_->mu);
  return shared_->connections;
}

int RawPeer::maxOpen() const {
  std::lock_guard lock(shared_->mu);
  return shared_->maxOpen;
}

std::vector<std::string> RawPeer::paths() const {
  std::lock_guard lock(shared_->mu);
  return shared_->paths;
}

int RawPeer::repliesWritten() const {
  std::lock_guard lock(shared_->mu);
  return shared_->written;
}

std::string RawPeer::answer(unsigned status, std::string_view body, std::string_view type) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(type) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  return out;
}

std::string RawPeer::chunked(unsigned status, std::string_view body) {
  char size[32];
  // The chunk size is hexadecimal: a body of 26 bytes is announced as 1a.
  std::snprintf(size, sizeof size, "%zx", body.size());
  std::string out = "HTTP/1.1 " + std::to_string(status) +
                    " X\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A chunk of size 0 ends the body, so an empty body gets only that final chunk.
  if (!body.empty()) out.append(size).append("\r\n").append(body).append("\r\n");
  out.append("0\r\n\r\n");
  return out;
}

}  // namespace tavo::testing
