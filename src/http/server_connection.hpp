#pragma once
// A server connection: its byte stream (plain or TLS), the deadline its loop's tick enforces, and
// the ways it writes and ends.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "http/tls_stream.hpp"

namespace tavo::http {

// An IPv4 client of a dual-stack listener is named by its IPv4 address.
std::string addressText(const boost::asio::ip::address& a);
std::string remoteHostOf(const boost::asio::ip::tcp::socket& s);

// A connection's byte stream: the socket itself, or TLS over it once the handshake is done. The
// choice is made per operation so that one coroutine serves both kinds of listener.
struct ConnStream {
  using tcp = boost::asio::ip::tcp;
  using executor_type = tcp::socket::executor_type;
  explicit ConnStream(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::unique_ptr<TLSStream> tls;
  bool secure() const { return tls != nullptr; }
  // Whether a read may return at once without the socket having anything (TLS holds bytes).
  bool buffered() const { return tls && tls->buffered(); }

  executor_type get_executor() { return socket.get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls) return tls->async_read_some(b, std::move(handler));
          socket.async_read_some(b, std::move(handler));
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls) return tls->async_write_some(b, std::move(handler));
          socket.async_write_some(b, std::move(handler));
        },
        token, buffers);
  }
  // Socket-level operations: they act on the connection underneath TLS as well.
  void shutdown(tcp::socket::shutdown_type what, boost::system::error_code& ec) { socket.shutdown(what, ec); }
  void close(boost::system::error_code& ec) { socket.close(ec); }
  std::size_t available(boost::system::error_code& ec) const { return socket.available(ec); }
};

struct ServerConnection {
  using steady = std::chrono::steady_clock;
  ServerConnection(boost::asio::ip::tcp::socket s, std::chrono::milliseconds w)
      : stream(std::move(s)), writeTimeout(w) {}
  ConnStream stream;
  const std::chrono::milliseconds writeTimeout;  // for every answer written
  // The connection is closed by its loop's tick once this has passed.
  steady::time_point deadline = steady::time_point::max();
  std::atomic<bool> idle{true};
  std::atomic<bool> closed{false};
  // Set while it waits for its next request after an answer: since when (steady ticks), 0 when not.
  std::atomic<steady::rep> keptIdleSince{0};
  std::atomic<bool> evicted{false};  // chosen to make room for a new connection
  // A connection waiting for its next request with a buffer: when its loop's tick takes the
  // buffer back by cancelling the read (max: none held), and whether it did. Loop thread only.
  steady::time_point idleBufferUntil = steady::time_point::max();
  bool idleBufferTaken = false;
  void expiresAfter(steady::duration d) { deadline = steady::now() + d; }
  void close() {
    closed = true;
    boost::system::error_code ec;
    stream.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    stream.close(ec);
  }
};

// Writes r: its head and body in one gather write. head: the request was HEAD (no body is sent).
boost::asio::awaitable<Delivery> writeResponse(ServerConnection& conn, Response& r, unsigned version, bool head,
                                               bool keepAlive);
// Every refusal of the server's own: a plain-text answer, then a lingering close. givenId: the
// request's X-Request-Id when its head could be read (echoed if well formed).
boost::asio::awaitable<void> refuse(ServerConnection& conn, unsigned status, std::string_view text,
                                    std::string_view givenId = {});
boost::asio::awaitable<void> lingeringClose(ServerConnection& conn);
boost::asio::awaitable<void> closeTLS(ServerConnection& conn);

}  // namespace tavo::http
