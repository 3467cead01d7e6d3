#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <mutex>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <thread>

#include "core/log.hpp"
#include "core/memory.hpp"
#include "http/framing.hpp"
#include "http/server_admission.hpp"
#include "http/server_body.hpp"
#include "http/server_body_budget.hpp"
#include "http/server_connection.hpp"
#include "http/server_tls.hpp"
#include "http/server_workers.hpp"

namespace tavo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Unread bodies up to this size are drained so that the connection can be reused.
constexpr std::size_t kDrainLimit = 256 * 1024;
// What a connection reads its next request into while it waits for it.
constexpr std::size_t kIdleBufferBytes = 4096;
// About what a connection frees when it closes, towards trimming the heaps.
constexpr std::size_t kClosedPlainBytes = 8 * 1024;
constexpr std::size_t kClosedTLSBytes = 24 * 1024;

std::string_view bufferText(const beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.size()};
}

using HeadParser = bhttp::request_parser<bhttp::empty_body>;

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& i, tcp::acceptor a, Handler h, ServerSettings s, std::size_t loops)
      : ioc(i),
        acceptStrand(asio::make_strand(i)),
        acceptor(std::move(a)),
        handler(std::move(h)),
        settings(s),
        admission(std::make_shared<Admission>(settings)),
        bodyBudget(settings.bodyBudget, settings.bodyBudgetPerAddress, untrimmedBytes),
        tlsStart(settings.tls, settings.maxHandshakes, settings.maxHandshakesPerAddress) {
    for (std::size_t n = 0; n < loops; ++n) activity.push_back(std::make_unique<Activity>());
  }

  asio::io_context& ioc;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  tcp::acceptor acceptor;
  Handler handler;
  ServerSettings settings;
  std::atomic<bool> stopping{false};
  // What the heap trimming goes by, per worker loop so that loops never write the same cache line:
  // requests between their head and their answer, the latest time one that has ended began, bytes
  // of answers that went through since the heaps were last trimmed.
  struct alignas(64) Activity {
    std::atomic<int> active{0};
    std::atomic<steady::rep> last{0};
    std::atomic<std::size_t> untrimmed{0};
  };
  std::vector<std::unique_ptr<Activity>> activity;  // by loop index
  // Bytes of bodies read, and about what closed connections held, since the heaps were last trimmed.
  std::atomic<std::size_t> untrimmedBytes{0};
  asio::steady_timer trimTick{acceptStrand};  // used on acceptStrand only
  std::shared_ptr<Admission> admission;
  BodyBudget bodyBudget;
  TLSStart tlsStart;

  asio::awaitable<void> trimWhenQuiet();

  asio::awaitable<void> session(std::shared_ptr<ServerConnection> conn, Loop& loop, std::string remoteHost);
  // Waits for the first byte of the next request: the idle time-out between requests, the head
  // time-out before the first one (connected: when the connection was made; none after it).
  asio::awaitable<bool> awaitRequest(ServerConnection& conn, beast::flat_buffer& buf,
                                     std::optional<steady::time_point> connected);
  // Reads the request head into parser, refusing a broken or oversized one. False: the connection
  // is done.
  asio::awaitable<bool> readHead(ServerConnection& conn, beast::flat_buffer& buf, HeadParser& parser,
                                 steady::time_point headFrom, steady::time_point start);
  // Whether the connection may carry another request after this answer.
  bool keepAfter(const Response& res, const HeadParser& parser, const ConnBody& body, bool keepAlive) const;
  // Ends the connection after its last answer.
  asio::awaitable<void> closeAfter(ServerConnection& conn, const HeadParser& parser, const ConnBody& body,
                                   const beast::flat_buffer& buf);
  asio::awaitable<Result<void>> acceptLoop(WorkerPool& pool);

  // Undoes what the session did for its connection, however the session ends.
  struct ConnectionGone {
    Impl* self;
    std::shared_ptr<ServerConnection> c;
    Loop& loop;
    std::list<ServerConnection*>::iterator at;
    const std::string& address;
    ~ConnectionGone() {
      loop.conns.erase(at);
      // What a connection held is freed now, in pieces between what others still hold: after many
      // have closed, the heaps are worth trimming.
      self->untrimmedBytes += c->stream.secure() ? kClosedTLSBytes : kClosedPlainBytes;
      if (!c->closed) c->close();
      if (self->settings.metrics) self->settings.metrics->connectionClosed();
      self->admission->leave(c, address);
    }
  };
  // A request between its head and its answer. Whatever happens, the handler hears what became
  // of its answer.
  struct Answering {
    Activity& counted;
    Response& res;
    steady::time_point began;
    Delivery what{};
    Answering(Activity& a, Response& r, steady::time_point b) : counted(a), res(r), began(b) { ++counted.active; }
    ~Answering() {
      counted.untrimmed += res.body.size();
      counted.last = std::max(counted.last.load(), began.time_since_epoch().count());
      --counted.active;
      if (res.delivered) res.delivered(what);
    }
  };

  void stopAccepting() {
    asio::post(acceptStrand, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor.close(ec);
      self->trimTick.cancel();
    });
  }
  static void closeConn(const std::shared_ptr<ServerConnection>& c, bool onlyIdle) {
    asio::post(c->stream.get_executor(), [c, onlyIdle] {
      if (!onlyIdle || c->idle) c->close();
    });
  }
};

asio::awaitable<void> Server::Impl::session(std::shared_ptr<ServerConnection> conn, Loop& loop,
                                            std::string remoteHost) {
  // Declared first so that it is destroyed last: gone below still needs this object.
  auto self = shared_from_this();
  loop.conns.push_front(conn.get());
  const ConnectionGone gone{this, conn, loop, loop.conns.begin(), remoteHost};
  beast::flat_buffer buf;
  // The first head must be complete 5 seconds after the connection was made, however late its
  // first byte came; later heads get 5 seconds from their first byte.
  const auto connected = steady::now();
  if (settings.tls) {
    conn->deadline = connected + settings.headTimeout;
    if (!co_await tlsStart.start(*conn, buf, remoteHost)) co_return;
  }
#if !defined(_WIN32)
  if (!settings.tls) {
    // So that an answer can be written at once where the socket takes it (TLS sets this itself).
    boost::system::error_code ignored;
    conn->stream.socket.non_blocking(true, ignored);
  }
#endif
  for (bool first = true;; first = false) {
    if (buf.size() == 0 && !co_await awaitRequest(*conn, buf, first ? std::optional(connected) : std::nullopt))
      co_return;
    conn->idle = false;
    conn->keptIdleSince = 0;
    const auto start = steady::now();
    HeadParser parser;
    if (!co_await readHead(*conn, buf, parser, first ? connected : start, start)) co_return;
    std::optional<Request> req = assembleRequest(parser.get());
    if (!req) {
      co_await refuse(*conn, 400, "400 Bad Request", parser.get()["X-Request-Id"]);
      co_return;
    }
    req->remoteHost = remoteHost;
    req->secure = conn->stream.secure();
    req->received = start;
    const bool head = parser.get().method() == bhttp::verb::head;
    const unsigned version = parser.get().version();
    const bool clientKeeps = parser.get().keep_alive();
    ConnBody body(bodyBudget, settings, *conn, remoteHost, buf, parser, start + settings.requestTimeout);
    if (!parser.is_done()) req->bodySource = &body;

    Response res;
    Answering answering{*activity[loop.index], res, start};
    co_await handler(*req, res);
    // A body the handler left unread is drained when small, otherwise the connection is closed.
    const bool drain = !parser.is_done() && !body.used();
    const bool keepAlive = keepAfter(res, parser, body, clientKeeps);
    if (!keepAlive) res.headers.set("Connection", "close");
    answering.what = co_await writeResponse(*conn, res, version, head, keepAlive);
    if (!answering.what.written) co_return;
    if (!keepAlive) {
      co_await closeAfter(*conn, parser, body, buf);
      co_return;
    }
    if (drain && (co_await body.read(kDrainLimit)).status != BodyStatus::ok) co_return;
  }
}

asio::awaitable<bool> Server::Impl::awaitRequest(ServerConnection& conn, beast::flat_buffer& buf,
                                                 std::optional<steady::time_point> connected) {
  conn.idle = true;
  if (stopping || conn.closed) co_return false;
  const auto now = steady::now();
  if (connected) {
    conn.deadline = *connected + settings.headTimeout;
  } else {
    conn.deadline = now + settings.idleTimeout;
    conn.keptIdleSince = now.time_since_epoch().count();
  }
#if !defined(_WIN32)
  const bool heldRead = true;
#else
  const bool heldRead = false;
#endif
  if (heldRead) {
    // A kept-alive connection reads its next request straight into the buffer it already has: a
    // wait for readability first would cost a system call per request (the reactor re-arms the
    // socket for it). Over TLS the read tries the socket first and waits only when it is empty.
    // One that stays idle gives the buffer up: the loop's tick cancels the read once it has waited
    // idleBufferHold, and the connection then waits without one, below. A TLS read cancelled in
    // its wait leaves OpenSSL as a read that wants more input does (a record begun stays in
    // OpenSSL's own buffer), and the next read goes on from there.
    if (buf.capacity() > kIdleBufferBytes) buf.shrink_to_fit();
    conn.idleBufferUntil = now + settings.idleBufferHold;
    conn.idleBufferTaken = false;
    auto [ec, n] = co_await conn.stream.async_read_some(buf.prepare(kIdleBufferBytes), tuple);
    const bool released = conn.idleBufferTaken;
    conn.idleBufferUntil = steady::time_point::max();
    conn.idleBufferTaken = false;
    if (!ec) {
      buf.commit(n);
      co_return true;
    }
    if (!released || ec != asio::error::operation_aborted || stopping || conn.closed) co_return false;
  }
  // An idle connection keeps no buffer of its own: it waits until the socket has something to
  // read, unless TLS holds bytes already (then it is read at once). A plain connection on Windows
  // keeps the read it has always made (TLS waits there anyway).
  buf.shrink_to_fit();
  const bool wait = (heldRead || conn.stream.secure()) && !conn.stream.buffered();
  if (wait) {
    auto [waitError] = co_await conn.stream.socket.async_wait(tcp::socket::wait_read, tuple);
    if (waitError) co_return false;
  }
  auto [ec, n] = co_await conn.stream.async_read_some(buf.prepare(kIdleBufferBytes), tuple);
  if (ec) co_return false;
  buf.commit(n);
  co_return true;
}

asio::awaitable<bool> Server::Impl::readHead(ServerConnection& conn, beast::flat_buffer& buf, HeadParser& parser,
                                             steady::time_point headFrom, steady::time_point start) {
  parser.header_limit(static_cast<std::uint32_t>(settings.maxHeadBytes));
  parser.body_limit(boost::none);
  conn.deadline = std::min(headFrom + settings.headTimeout, start + settings.requestTimeout);
  // The head is checked line by line as it arrives, so that a broken one is refused at once
  // rather than after the head time-out, and the parser below only sees heads that are sound.
  HeadCheck check = checkHead(bufferText(buf));
  while (check.verdict == HeadCheck::Verdict::incomplete && buf.size() < settings.maxHeadBytes) {
    auto [readError, got] = co_await conn.stream.async_read_some(buf.prepare(4096), tuple);
    if (readError) co_return false;
    buf.commit(got);
    check = checkHead(bufferText(buf));
  }
  if (check.verdict == HeadCheck::Verdict::bad) {
    co_await refuse(conn, 400, "400 Bad Request");
    co_return false;
  }
  // The limit holds for the whole head, however many lines it is made of.
  if (check.verdict == HeadCheck::Verdict::incomplete || check.size > settings.maxHeadBytes) {
    co_await refuse(conn, 431, "431 Request Header Fields Too Large");
    co_return false;
  }
  // The whole head is in the buffer now: it is parsed where it lies, without another trip through
  // the loop.
  beast::error_code ec;
  const std::size_t used = parser.put(buf.data(), ec);
  if (ec || !parser.is_header_done()) {
    co_await refuse(conn, ec == bhttp::error::header_limit ? 431 : 400,
                    ec == bhttp::error::header_limit ? "431 Request Header Fields Too Large" : "400 Bad Request");
    co_return false;
  }
  buf.consume(used);
  // The head time-out ends with the head: a body has its own deadlines, the handler its own.
  conn.deadline = steady::time_point::max();
  co_return true;
}

asio::awaitable<void> Server::Impl::closeAfter(ServerConnection& conn, const HeadParser& parser, const ConnBody& body,
                                               const beast::flat_buffer& buf) {
  // Input still unread (a body, or requests sent behind this one) would make the close a reset
  // that can destroy the answer before the client reads it.
  boost::system::error_code pendingError;
  if (!parser.is_done() || body.broken() || buf.size() > 0 || conn.stream.available(pendingError) > 0)
    co_await lingeringClose(conn);
  else
    co_await closeTLS(conn);
}

bool Server::Impl::keepAfter(const Response& res, const HeadParser& parser, const ConnBody& body,
                             bool keepAlive) const {
  if (res.close || stopping || body.broken()) return false;
  if (!parser.is_done() && !body.used()) {
    auto cl = parser.content_length();
    if (!cl || *cl > kDrainLimit) return false;
  }
  return keepAlive;
}

namespace {
// One loop per two cores. The service shares its computer with the store's own programs, often the
// POS that serves the checkout, and must leave them cores even under a burst of queries; a
// connection's work is light. Measured with a POS on the same two cores, one loop even answers
// about 30% more queries than two: the POS gets the core it needs to answer.
unsigned defaultWorkers() { return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u); }
}  // namespace

#if defined(_WIN32)
namespace {
// Worker loops kept until a stopped acceptor's loop ends (see ~Server).
class KeptWorkerLoops : public asio::execution_context::service {
 public:
  using key_type = KeptWorkerLoops;
  static inline asio::execution_context::id id;
  explicit KeptWorkerLoops(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void keep(std::shared_ptr<WorkerPool> pool) {
    std::lock_guard lock(mu_);
    pools_.push_back(std::move(pool));
  }

 private:
  // Dropped as the loop's services are destroyed, after every operation of the loop is gone.
  void shutdown() override {}
  std::mutex mu_;
  std::vector<std::shared_ptr<WorkerPool>> pools_;
};
}  // namespace
#endif

Server::Server(asio::io_context& ioc, tcp::acceptor acceptor, Handler handler, ServerSettings settings,
               std::shared_ptr<WorkerPool> workers)
    : workers_(workers ? std::move(workers)
                       : std::make_shared<WorkerPool>(settings.workers ? settings.workers : defaultWorkers())),
      impl_(std::make_shared<Impl>(ioc, std::move(acceptor), std::move(handler), settings, workers_->size())) {}

Server::~Server() {
  asio::io_context& ioc = impl_->ioc;
  impl_.reset();
  if (workers_.use_count() > 1) {
    // Another server still serves on these loops; it stops them.
    workers_.reset();
    return;
  }
  workers_->stop();
#if defined(_WIN32)
  // The worker loops must outlive the accept that may still hold one of their sockets: one that
  // is completing right now (this server may be ending inside that completion), or one that a
  // stopped acceptor's loop will only drop as it ends.
  if (ioc.stopped())
    asio::use_service<KeptWorkerLoops>(ioc).keep(std::move(workers_));
  else
    asio::post(ioc, [pool = std::move(workers_)] {});
#else
  (void)ioc;
#endif
  workers_.reset();
}

asio::awaitable<Result<void>> Server::serve() {
  asio::co_spawn(impl_->acceptStrand, impl_->trimWhenQuiet(), asio::detached);
  // The accept loop runs on the acceptor's strand, where stopAccepting closes it.
  co_return co_await asio::co_spawn(impl_->acceptStrand, impl_->acceptLoop(*workers_), asio::use_awaitable);
}

// A burst of large bodies or answers leaves the heaps grown; once the service has been quiet for a
// moment, their free pages go back to the system. A steady flow of requests keeps it from running.
asio::awaitable<void> Server::Impl::trimWhenQuiet() {
  constexpr std::size_t kWorthTrimming = 4 * 1024 * 1024;
  constexpr auto kQuiet = std::chrono::seconds(1);
  auto self = shared_from_this();
  while (!stopping) {
    trimTick.expires_after(std::chrono::milliseconds(500));
    auto [ec] = co_await trimTick.async_wait(tuple);
    if (ec) co_return;
    std::size_t untrimmed = untrimmedBytes;
    int active = 0;
    steady::rep last = 0;
    for (const auto& a : activity) {
      untrimmed += a->untrimmed;
      active += a->active;
      last = std::max(last, a->last.load());
    }
    const auto quietSince = steady::time_point(steady::duration(last));
    if (untrimmed < kWorthTrimming || active > 0 || steady::now() - quietSince < kQuiet) continue;
    untrimmedBytes = 0;
    for (const auto& a : activity) a->untrimmed = 0;
    memory::releaseFree();
  }
}

asio::awaitable<Result<void>> Server::Impl::acceptLoop(WorkerPool& pool) {
  auto impl = shared_from_this();
  int backoffMs = 0;
  for (;;) {
    // Accepted on the acceptor's own loop, then handed to a worker loop by its descriptor, so that
    // no operation of one loop ever holds an object of another.
#if defined(_WIN32)
    // A Windows socket stays tied to the completion port of the loop it was made on (handing it
    // over needs a call Windows only has from 8.1 on, and Wine lacks): accept straight into the
    // worker loop's socket instead.
    Loop& nextLoop = pool.next();
    auto [ec, accepted] = co_await impl->acceptor.async_accept(nextLoop.io, tuple);
#else
    auto [ec, accepted] = co_await impl->acceptor.async_accept(tuple);
#endif
    if (ec) {
      if (impl->stopping) co_return Result<void>{};
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted || ec == asio::error::no_memory) {
        // Temporary shortage: wait a little and accept again.
        backoffMs = backoffMs ? std::min(backoffMs * 2, 1000) : 5;
        asio::steady_timer t(impl->ioc, std::chrono::milliseconds(backoffMs));
        co_await t.async_wait(tuple);
        continue;
      }
      co_return unexpectedPlain("accept: " + ec.message());
    }
    backoffMs = 0;
#if defined(_WIN32)
    Loop& loop = nextLoop;
    boost::system::error_code ignored;
    tcp::socket socket = std::move(accepted);
#else
    Loop& loop = pool.next();
    boost::system::error_code ignored;
    tcp::socket socket(loop.io);
    {
      auto protocol = accepted.local_endpoint(ignored).protocol();
      boost::system::error_code moveError;
      auto handle = accepted.release(moveError);
      if (moveError) continue;
      socket.assign(protocol, handle, moveError);
      if (moveError) {
        ::close(handle);
        continue;
      }
    }
#endif
    socket.set_option(tcp::no_delay(true), ignored);
    std::string address = remoteHostOf(socket);
    auto conn = std::make_shared<ServerConnection>(std::move(socket), impl->settings.writeTimeout);
    const Admitted admitted = impl->admission->admit(conn, address, impl->stopping);
    if (admitted == Admitted::stopping) continue;
    if (admitted != Admitted::yes) {
      // Closed on its own loop, where its socket lives.
      asio::post(loop.io, [conn] { conn->close(); });
      impl->admission->logRefusal(address, admitted);
      continue;
    }
    if (impl->settings.metrics) impl->settings.metrics->connectionOpened();
    asio::co_spawn(loop.io, impl->session(conn, loop, std::move(address)), [](std::exception_ptr ep) {
      // A connection that fails in an unexpected way is dropped; the server goes on.
      if (ep) {
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          logLine(std::string("connection dropped: ") + e.what());
        } catch (...) {
          logLine("connection dropped");
        }
      }
    });
  }
}

asio::awaitable<bool> Server::shutdown(steady::time_point deadline) {
  auto impl = impl_;
  impl->stopping = true;
  impl->stopAccepting();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (impl->admission->forEach([](const auto& c) { Impl::closeConn(c, true); }) == 0) co_return true;
    if (steady::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(tuple);
  }
}

void Server::closeAll() {
  impl_->stopping = true;
  impl_->stopAccepting();
  impl_->admission->forEach([](const auto& c) { Impl::closeConn(c, false); });
}

std::size_t Server::connectionCount() const { return impl_->admission->count(); }

}  // namespace tavo::http
