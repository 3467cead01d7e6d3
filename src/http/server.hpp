#pragma once
// The HTTP/1.1 server: one coroutine per connection on one of a few single-threaded loops, fixed time-outs, a head size
// limit, bodies read only when the handler asks, and graceful shutdown.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "core/error.hpp"
#include "http/message.hpp"
#include "http/tls.hpp"

#include "core/metrics.hpp"

namespace tavo::http {

struct ServerSettings {
  std::chrono::milliseconds headTimeout{5000};      // reading the request head
  std::chrono::milliseconds requestTimeout{20000};  // reading the whole request, body included
  std::chrono::milliseconds writeTimeout{60000};    // writing the answer
  std::chrono::milliseconds idleTimeout{60000};     // waiting for the next request on a kept-alive connection
  std::size_t maxHeadBytes = 16384;
  unsigned workers = 0;  // event loops serving connections; 0: one per two cores (1 to 8)
  // Request bodies held at once, across every connection, each counted twice (as read, and as
  // its handler decodes it). A body that does not fit waits up to bodyWait for room, then is
  // refused (the handler reads BodyStatus::busy).
  std::size_t bodyBudget = 32 * 1024 * 1024;
  std::chrono::milliseconds bodyWait{2000};
  // Connections open at once from one address, and in all; 0 for the whole: the descriptor
  // allowance less a reserve for the service's own files and outgoing calls. A connection over
  // either is closed as soon as it is accepted.
  std::size_t maxConnectionsPerAddress = 256;
  std::size_t maxConnections = 0;
  // Where the connections open are counted; null: nowhere.
  std::shared_ptr<Metrics> metrics;
  // Set: every connection speaks TLS (the handshake falls under the head time-out of the first
  // request). A client that speaks plain HTTP instead is answered 400 in plain HTTP.
  std::shared_ptr<TLSContext> tls;
};

class WorkerPool;

using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;

class Server {
 public:
  Server(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor acceptor, Handler handler,
         ServerSettings settings = {});
  ~Server();

  // Accepts and serves until shutdown or closeAll; fails if accepting fails for another reason.
  boost::asio::awaitable<Result<void>> serve();
  // Graceful: stop accepting, close idle connections, let requests in progress finish, then close
  // their connections. Completes when no connection is left, or returns false at the deadline.
  boost::asio::awaitable<bool> shutdown(std::chrono::steady_clock::time_point deadline);
  // Drops every connection at once.
  void closeAll();
  std::size_t connectionCount() const;

  struct Impl;

 private:
  std::shared_ptr<WorkerPool> workers_;  // shared on Windows: see KeptWorkerLoops
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavo::http
