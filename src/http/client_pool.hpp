#pragma once
// The client's kept-alive connections: a connection as the client holds it, and the idle ones of
// one event loop.
#include <boost/asio/execution_context.hpp>
#include <boost/beast/core.hpp>
#if !defined(_WIN32)
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#endif
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tavo::http {

#if defined(_WIN32)
// Only plain connections are pooled on Windows; https goes through WinHTTP, which pools its own.
struct NoTlsStream {};
using TlsStream = NoTlsStream;
#else
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
#endif

struct PooledConnection {
  std::variant<boost::beast::tcp_stream, TlsStream> stream;
  boost::beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idleSince;
  std::shared_ptr<void> tlsOwner;  // keeps the client's TLS settings alive while the stream lives

  explicit PooledConnection(boost::beast::tcp_stream s) : stream(std::move(s)) {}
#if !defined(_WIN32)
  PooledConnection(boost::beast::tcp_stream s, boost::asio::ssl::context& ctx)
      : stream(std::in_place_type<boost::beast::ssl_stream<boost::beast::tcp_stream>>, std::move(s), ctx) {}
#endif

  boost::beast::tcp_stream& tcpStream();
  void close();
  // Bytes left over after an answer, or sent while the connection lay idle, would be read as the
  // answer to the next request: the peer broke the framing, and the connection cannot be reused.
  // (Over TLS the peer may rightly send records while idle, such as session tickets; there only
  // the buffer counts.)
  bool strayBytes() const { return buffer.size() > 0 || (plain() && pendingBytes() > 0); }

 private:
  bool plain() const { return std::holds_alternative<boost::beast::tcp_stream>(stream); }
  std::size_t pendingBytes() const;
};

// The idle kept-alive connections made on one event loop. It is a service of that loop's execution
// context, so it ends with the loop, before the loop's reactor: a connection never outlives the
// loop its socket belongs to, and a request reuses a connection without leaving its own thread.
class IdlePool : public boost::asio::execution_context::service {
 public:
  using key_type = IdlePool;
  static inline boost::asio::execution_context::id id;

  explicit IdlePool(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

  std::unique_ptr<PooledConnection> take(std::uint64_t client, const std::string& key);
  // Keeps the connection unless the loop already keeps `cap` idle ones to the host for the client;
  // one not kept is closed by its destructor.
  void put(std::uint64_t client, const std::string& key, std::unique_ptr<PooledConnection> c, std::size_t cap);

 private:
  void shutdown() override;

  // Looked up by a client's id and a host's key without copying the key.
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.first != b.first) return a.first < b.first;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };
  std::mutex mu_;
  std::map<std::pair<std::uint64_t, std::string>, std::deque<std::unique_ptr<PooledConnection>>, KeyLess> idle_;
};

}  // namespace tavo::http
