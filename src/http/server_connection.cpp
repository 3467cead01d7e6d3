#include "http/server_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <array>

#include "http/access_log.hpp"
#include "http/server_head.hpp"
#include "http/transfer.hpp"

namespace tavo::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

namespace {

asio::awaitable<void> writeSimple(ServerConnection& conn, unsigned status, std::string_view text,
                                  std::string_view givenId) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  // Refusals made before the application sees the request carry an id too, so that a caller's
  // report can be matched with the operator's view.
  res.set("X-Request-Id", requestId(givenId));
  res.set(bhttp::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  conn.expiresAfter(conn.writeTimeout);
  co_await bhttp::async_write(conn.stream, res, tuple);
}

}  // namespace

std::string addressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

std::string remoteHostOf(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  return addressText(ep.address());
}

asio::awaitable<Delivery> writeResponse(ServerConnection& conn, Response& r, unsigned version, bool head,
                                        bool keepAlive) {
  const std::string out = responseHead(r, version, keepAlive);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(out), asio::const_buffer()};
  if (!head && !bodyless(r.status)) buffers[1] = asio::buffer(r.body);
  std::size_t n = 0;
#if !defined(_WIN32)
  if (!conn.stream.secure()) {
    // Most answers fit in the socket's send buffer: written at once (the socket does not block),
    // without a trip through the loop and with no deadline to set. The rest, if any, is written
    // as the socket takes it.
    boost::system::error_code ec;
    n = conn.stream.socket.write_some(buffers, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
      co_return Delivery{false, n > out.size() ? n - out.size() : 0};
    if (ec) n = 0;
    if (n == asio::buffer_size(buffers)) co_return Delivery{!conn.closed, n > out.size() ? n - out.size() : 0};
  }
#endif
  std::array<asio::const_buffer, 2> left = buffers;
  const auto skip = [&left](std::size_t count) {
    for (auto& b : left) {
      const std::size_t cut = std::min(count, b.size());
      b += cut;
      count -= cut;
    }
  };
  if (conn.stream.secure()) {
    // The same over TLS: the records are made and handed to the socket now; what it does not take
    // (or what is left to encrypt) is written by the operation below, which sends it first.
    boost::system::error_code ec;
    std::size_t delivered = 0;
    const std::size_t taken = conn.stream.tls->write_now(buffers, delivered, ec);
    if (ec) co_return Delivery{false, delivered > out.size() ? delivered - out.size() : 0};
    if (taken == asio::buffer_size(buffers) && delivered == taken)
      co_return Delivery{!conn.closed, taken > out.size() ? taken - out.size() : 0};
    skip(taken);
    conn.expiresAfter(conn.writeTimeout);
    // Every byte left, the held-back records first (TLS writes all it is given).
    auto [writeError, more] = co_await conn.stream.async_write_some(left, tuple);
    n = writeError ? delivered + more : taken + more;
    co_return Delivery{!writeError && !conn.closed, n > out.size() ? n - out.size() : 0};
  }
  skip(n);
  conn.expiresAfter(conn.writeTimeout);
  auto [ec, more] = co_await asio::async_write(conn.stream, left, AllThatIsLeft(), tuple);
  n += more;
  const std::size_t bodyBytes = n > out.size() ? n - out.size() : 0;
  co_return Delivery{!ec && !conn.closed, bodyBytes};
}

asio::awaitable<void> refuse(ServerConnection& conn, unsigned status, std::string_view text, std::string_view givenId) {
  co_await writeSimple(conn, status, text, givenId);
  co_await lingeringClose(conn);
}

// Closing a socket with unread input makes the peer's system reset the connection, which can destroy
// our answer before the client reads it. So the sending side is shut first and what the client is
// still sending is read and dropped for a short while.
asio::awaitable<void> lingeringClose(ServerConnection& conn) {
  co_await closeTLS(conn);
  boost::system::error_code ec;
  conn.stream.shutdown(tcp::socket::shutdown_send, ec);
  conn.expiresAfter(std::chrono::milliseconds(500));
  char sink[16384];
  // Read below TLS: the bytes are dropped unread either way.
  for (int i = 0; i < 1024 && !ec; ++i) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await conn.stream.socket.async_read_some(asio::buffer(sink), tuple);
  }
}

// Ends TLS with close_notify, so that the client can tell the end of the answer from a cut
// connection. The client's own close_notify (or its close) is waited for a short while at most.
asio::awaitable<void> closeTLS(ServerConnection& conn) {
  if (!conn.stream.tls || conn.closed) co_return;
  conn.expiresAfter(std::chrono::milliseconds(500));
  co_await conn.stream.tls->async_shutdown(tuple);
}

}  // namespace tavo::http
