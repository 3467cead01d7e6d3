/*
 * Holds the idle connections of one event loop in stacks by client and host, and reaches the TCP
 * socket under a connection, with or without TLS.
 */
#include "http/client_pool.hpp"

namespace tavo::http {

boost::beast::tcp_stream& PooledConnection::tcpStream() {
#if defined(_WIN32)
  return std::get<boost::beast::tcp_stream>(stream);
#else
  if (auto* p = std::get_if<boost::beast::tcp_stream>(&stream)) return *p;
  return boost::beast::get_lowest_layer(std::get<1>(stream));
#endif
}

// Closes the TCP socket directly, so a TLS peer gets no closing message; an error from closing is
// dropped.
void PooledConnection::close() {
  boost::system::error_code ec;
  tcpStream().socket().close(ec);
}

std::size_t PooledConnection::pendingBytes() const {
  boost::system::error_code ec;
  // Throws on a TLS stream, so strayBytes() asks plain() first.
  const auto n = std::get<boost::beast::tcp_stream>(stream).socket().available(ec);
  return ec ? 1 : n;  // a socket that cannot tell is not trusted either
}

std::unique_ptr<PooledConnection> IdlePool::take(std::uint64_t client, const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(std::pair<std::uint64_t, std::string_view>(client, key));
  if (it == idle_.end() || it->second.empty()) return nullptr;
  // The connection kept last is taken first, as the likeliest to be still fresh.
  auto c = std::move(it->second.back());
  it->second.pop_back();
  return c;
}

void IdlePool::put(std::uint64_t client, const std::string& key, std::unique_ptr<PooledConnection> c,
                   std::size_t cap) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(std::pair<std::uint64_t, std::string_view>(client, key));
  if (it == idle_.end()) it = idle_.emplace(std::pair(client, key), std::deque<std::unique_ptr<PooledConnection>>()).first;
  if (it->second.size() >= cap) return;
  it->second.push_back(std::move(c));
}

void IdlePool::shutdown() {
  std::lock_guard lock(mu_);
  // Asio shuts down all services of a context before destroying any, so these sockets close while
  // their reactor still exists.
  idle_.clear();
}

}  // namespace tavo::http
