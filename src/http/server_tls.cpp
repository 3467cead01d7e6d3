#include "http/server_tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace tavo::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<bool> TLSStart::start(ServerConnection& conn, boost::beast::flat_buffer& buf,
                                      const std::string& remoteHost) {
  auto [ec, n] = co_await conn.stream.socket.async_read_some(buf.prepare(4096), tuple);
  if (ec) {
    if (conn.closed) failed(remoteHost, "timed out before the client spoke");
    co_return false;
  }
  buf.commit(n);
  // Every TLS connection opens with a handshake record (content type 22). Anything else is most
  // likely plain HTTP sent to the wrong port: the client is told where to go, in plain HTTP.
  if (static_cast<const unsigned char*>(buf.data().data())[0] != 0x16) {
    boost::system::error_code localError;
    const auto local = conn.stream.socket.local_endpoint(localError);
    std::string where = "https://";
    if (!localError) {
      const auto a = local.address();
      const std::string host = addressText(a);
      where += (a.is_v6() && !a.to_v6().is_v4_mapped() ? "[" + host + "]" : host) + ":" + std::to_string(local.port());
    }
    buf.consume(buf.size());
    co_await refuse(conn, 400, "400 Bad Request: this port speaks HTTPS; use " + where + "/\n");
    co_return false;
  }
  // A handshake costs the server far more than the client: only so many at once.
  if (!enter(remoteHost)) {
    failed(remoteHost, "too many handshakes in progress");
    co_return false;
  }
  struct Done {
    TLSStart* self;
    const std::string& address;
    ~Done() { self->leave(address); }
  } done{this, remoteHost};
  conn.stream.tls = TLSStream::make(conn.stream.socket, tls_->native());
  if (!conn.stream.tls) {
    failed(remoteHost, "cannot set up TLS for the connection");
    co_return false;
  }
  auto [handshakeError, used] = co_await conn.stream.tls->async_handshake(buf.data(), tuple);
  if (handshakeError) {
    // The reason only: never the bytes the client sent.
    failed(remoteHost, conn.closed ? std::string("timed out") : handshakeError.message());
    co_return false;
  }
  // The handshake takes everything read so far (a client sends nothing else before it ends).
  if (used != buf.size()) co_return false;
  buf.consume(buf.size());
  co_return true;
}

bool TLSStart::enter(const std::string& address) {
  std::lock_guard lock(mu_);
  auto& fromAddress = byAddress_[address];
  const bool room = handshakes_ < max_ && fromAddress < maxPerAddress_;
  if (room) {
    ++handshakes_;
    ++fromAddress;
  } else if (fromAddress == 0) {
    byAddress_.erase(address);
  }
  return room;
}

void TLSStart::leave(const std::string& address) {
  std::lock_guard lock(mu_);
  --handshakes_;
  if (auto it = byAddress_.find(address); it != byAddress_.end() && --it->second == 0) byAddress_.erase(it);
}

void TLSStart::failed(const std::string& address, const std::string& why) {
  // At most one line a minute for each address: a scanner or a client that does not trust the
  // certificate would otherwise fill the log.
  const auto now = steady::now();
  {
    std::lock_guard lock(mu_);
    if (loggedAt_.size() > 4096)
      std::erase_if(loggedAt_, [&](const auto& e) { return now - e.second >= std::chrono::minutes(1); });
    auto [it, fresh] = loggedAt_.try_emplace(address, now);
    if (!fresh) {
      if (now - it->second < std::chrono::minutes(1)) return;
      it->second = now;
    }
  }
  logLine("TLS handshake from " + address + " failed: " + why);
}

}  // namespace tavo::http
