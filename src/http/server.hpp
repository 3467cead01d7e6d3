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

namespace tavo::http {

struct ServerSettings {
  std::chrono::milliseconds headTimeout{5000};      // reading the request head
  std::chrono::milliseconds requestTimeout{20000};  // reading the whole request, body included
  std::chrono::milliseconds writeTimeout{60000};    // writing the answer
  std::chrono::milliseconds idleTimeout{60000};     // waiting for the next request on a kept-alive connection
  std::size_t maxHeadBytes = 16384;
  unsigned workers = 0;  // event loops serving connections; 0: one per two cores (1 to 8)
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
