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

#include "http/connection_metrics.hpp"

namespace tavo::http {

struct ServerSettings {
  // Reading the request head: from the connection (or the first byte after an idle wait) to its
  // blank line. Once the head is read it no longer applies: the handler is bounded by its own
  // deadlines.
  std::chrono::milliseconds headTimeout{5000};
  std::chrono::milliseconds requestTimeout{20000};   // reading the whole request, body included
  std::chrono::milliseconds bodyStallTimeout{5000};  // a body that sends nothing for this long is cut
  std::chrono::milliseconds writeTimeout{60000};     // writing the answer
  std::chrono::milliseconds idleTimeout{60000};      // waiting for the next request on a kept-alive connection
  // A plain connection reads its next request straight into a small buffer of its own, and gives
  // the buffer up once it has waited this long (the wait goes on without one).
  std::chrono::milliseconds idleBufferHold{1000};
  std::size_t maxHeadBytes = 16384;  // the whole head, however it is split into lines
  unsigned workers = 0;  // event loops serving connections; 0: one per two cores (1 to 8)
  // Request bodies held at once, across every connection and from one address, each counted
  // twice (as read, and as its handler decodes it). Room is taken as the bytes arrive, never for
  // what a head only declares. A body that does not fit waits up to bodyWait for room, then is
  // refused (the handler reads BodyStatus::busy).
  std::size_t bodyBudget = 32 * 1024 * 1024;
  std::size_t bodyBudgetPerAddress = 4 * 1024 * 1024;
  std::chrono::milliseconds bodyWait{2000};
  // Connections open at once from one address, and in all; 0 for the whole: as many as
  // connectionMemory allows (at the most an open connection is taken to cost), and never more
  // than the descriptor allowance less a reserve for the service's own files and outgoing calls.
  // At the cap the connection idle longest between requests is closed to make room; with none
  // idle, the new one is closed as soon as it is accepted.
  std::size_t maxConnectionsPerAddress = 256;
  std::size_t maxConnections = 0;
  std::size_t connectionMemory = 128 * 1024 * 1024;
  // TLS handshakes in progress at once, from one address and in all; one over is closed at once.
  // An integrator's connection pool opens its connections all at once (16 and more), so the bound
  // per address sits well above that; with the key exchange limited to X25519 and P-256 a
  // handshake costs well under a millisecond of CPU.
  std::size_t maxHandshakesPerAddress = 64;
  std::size_t maxHandshakes = 256;
  // Where the connections open are counted; null: nowhere.
  std::shared_ptr<ConnectionMetrics> metrics;
  // Set: every connection speaks TLS (the handshake falls under the head time-out of the first
  // request). A client that speaks plain HTTP instead is answered 400 in plain HTTP.
  std::shared_ptr<TLSContext> tls;
};

// Bytes of a chunked body's framing that may stand unparsed at once: a chunk-size line with its
// extensions, or the trailer section. Longer ones are refused.
inline constexpr std::size_t kMaxChunkLineBytes = 4096;

class WorkerPool;

using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;

class Server {
 public:
  // workers: the worker loops of another server to serve on as well (settings.workers is then
  // unused); null: loops of its own. The last server of a set of loops stops them.
  Server(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor acceptor, Handler handler,
         ServerSettings settings = {}, std::shared_ptr<WorkerPool> workers = nullptr);
  ~Server();
  std::shared_ptr<WorkerPool> workerLoops() const { return workers_; }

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
