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
#include <boost/url/parse.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <atomic>
#include <ctime>
#include <mutex>
#include <optional>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <list>
#include <map>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "core/memory.hpp"
#include "http/access_log.hpp"
#include "http/framing.hpp"
#include "http/server_connection.hpp"
#include "http/server_head.hpp"
#include "http/server_workers.hpp"
#include "http/transfer.hpp"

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

std::string_view bufferText(const beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.size()};
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& i, tcp::acceptor a, Handler h, ServerSettings s)
      : ioc(i), acceptStrand(asio::make_strand(i)), acceptor(std::move(a)), handler(std::move(h)), settings(s) {}

  asio::io_context& ioc;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  tcp::acceptor acceptor;
  Handler handler;
  ServerSettings settings;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::set<std::shared_ptr<ServerConnection>> conns;
  std::map<std::string, std::size_t, std::less<>> perAddress;  // open connections by address, under mu
  std::size_t connectionCap = 0;                               // settings.maxConnections, resolved
  std::size_t addressCap = 0;                                  // settings.maxConnectionsPerAddress, resolved
  std::size_t evicting = 0;  // connections chosen to make room that have not gone yet, under mu

  // Bytes of request bodies held now, in all and by address (see ServerSettings::bodyBudget), under mu.
  std::size_t bodyBytes = 0;
  std::map<std::string, std::size_t, std::less<>> bodyByAddress;
  // TLS handshakes in progress, in all and by address, under mu.
  std::size_t handshakes = 0;
  std::map<std::string, std::size_t, std::less<>> handshakesByAddress;
  // Requests between their head and their answer; the time the last one began or ended; bytes
  // of bodies and answers that went through since the heaps were last trimmed.
  std::atomic<int> activeRequests{0};
  std::atomic<steady::rep> lastActivity{0};
  std::atomic<std::size_t> untrimmedBytes{0};
  // When a refusal of too many connections was last logged (steady ticks).
  std::atomic<steady::rep> refusalLoggedAt{0};
  std::atomic<std::size_t> refusalsUnlogged{0};
  asio::steady_timer trimTick{acceptStrand};  // used on acceptStrand only
  // When a failed TLS handshake was last logged, by address (under mu).
  std::map<std::string, steady::time_point, std::less<>> handshakeLoggedAt;

  // Room for n more bytes of a body that holds mine already. A body that is alone (in all, or from
  // its address) may grow past the budget: one body larger than the whole budget is still served.
  bool takeBody(const std::string& address, std::size_t mine, std::size_t n) {
    std::lock_guard lock(mu);
    const auto it = bodyByAddress.find(address);
    const std::size_t fromAddress = it == bodyByAddress.end() ? 0 : it->second;
    const std::size_t share = std::min(settings.bodyBudgetPerAddress, settings.bodyBudget);
    if ((bodyBytes > mine && bodyBytes + n > settings.bodyBudget) || (fromAddress > mine && fromAddress + n > share))
      return false;
    bodyBytes += n;
    bodyByAddress[address] += n;
    untrimmedBytes += n;
    return true;
  }
  void giveBody(const std::string& address, std::size_t n) {
    std::lock_guard lock(mu);
    bodyBytes -= n;
    if (auto it = bodyByAddress.find(address); it != bodyByAddress.end() && (it->second -= n) == 0)
      bodyByAddress.erase(it);
  }
  void activity(int change) {
    activeRequests += change;
    lastActivity = steady::now().time_since_epoch().count();
  }
  enum class Cap { total, perAddress };
  void refuseConnection(const std::string& address, Cap which);
  // At the total cap: picks the connection idle longest between requests and has it closed. False
  // when none is idle. Under mu.
  bool makeRoom();
  asio::awaitable<void> trimWhenQuiet();

  asio::awaitable<void> session(std::shared_ptr<ServerConnection> conn, Loop& loop, std::string remoteHost);
  asio::awaitable<Result<void>> acceptLoop(WorkerPool& pool);
  asio::awaitable<Delivery> writeResponse(ServerConnection& conn, Response& res, unsigned version, bool head,
                                          bool keepAlive);
  // givenId: the request's X-Request-Id when its head could be read (echoed if well formed).
  asio::awaitable<void> writeSimple(ServerConnection& conn, unsigned status, std::string_view text,
                                    std::string_view givenId = {});
  // Every refusal of the server's own: the answer, then a lingering close.
  asio::awaitable<void> refuse(ServerConnection& conn, unsigned status, std::string_view text,
                               std::string_view givenId = {});
  asio::awaitable<void> lingeringClose(ServerConnection& conn);
  asio::awaitable<void> closeTLS(ServerConnection& conn);
  // Reads the first bytes of a connection to a TLS listener and does the handshake. False: the
  // connection is done (answered in plain HTTP, or the handshake failed).
  asio::awaitable<bool> startTLS(ServerConnection& conn, beast::flat_buffer& buf, const std::string& remoteHost);
  void handshakeFailed(const std::string& address, const std::string& why);

  void stopAccepting() {
    asio::post(acceptStrand, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor.close(ec);
      self->trimTick.cancel();
    });
  }
  void closeConn(const std::shared_ptr<ServerConnection>& c, bool onlyIdle) {
    asio::post(c->stream.get_executor(), [c, onlyIdle] {
      if (!onlyIdle || c->idle) c->close();
    });
  }
};

// The body of one request, read from the connection when the handler asks for it. Its bytes
// count against the server's body budget as they arrive, until the request has been answered.
class ConnBody final : public BodySource {
 public:
  ConnBody(Server::Impl& server, ServerConnection& c, const std::string& address, beast::flat_buffer& b,
           bhttp::request_parser<bhttp::empty_body>& p, steady::time_point deadline)
      : server_(server), conn_(c), address_(address), buf_(b), head_(p), deadline_(deadline) {}
  ~ConnBody() override {
    if (held_) server_.giveBody(address_, held_);
  }

  asio::awaitable<Body> read(std::size_t limit) override {
    // The parser checks a declared length against its limit only while reading the head, so a
    // body read later is checked here.
    const auto declared = head_.content_length();
    if (declared && *declared > limit) {
      broken_ = true;
      co_return Body{BodyStatus::tooLarge, {}};
    }
    parser_.emplace(std::move(head_));
    auto& parser = *parser_;
    parser.body_limit(limit);
    parser.eager(true);
    parser.on_chunk_header(onChunkHeader_);
    Body out = co_await readAll(parser);
    conn_.deadline = steady::time_point::max();  // the handler's own deadlines apply from here
    if (out.status != BodyStatus::ok) {
      broken_ = true;
      co_return Body{out.status, {}};
    }
    co_return Body{BodyStatus::ok, std::move(parser.get().body())};
  }
  bool used() const { return parser_.has_value() || broken_; }
  bool broken() const { return broken_; }

 private:
  using BodyParser = bhttp::request_parser<bhttp::string_body>;

  // Parses what has arrived and reads more until the body is complete. Nothing sits unparsed but
  // one chunk-size line or trailer section that has not ended, and that is held to its own cap.
  asio::awaitable<Body> readAll(BodyParser& parser) {
    constexpr std::size_t kReadSize = 64 * 1024;
    const auto stall = server_.settings.bodyStallTimeout;
    for (;;) {
      // Every body is counted twice: handlers keep what they decode of it (a copy of its values)
      // beside it until they answer.
      if (!co_await hold(2 * (parser.get().body().size() + buf_.size()))) co_return Body{BodyStatus::busy, {}};
      boost::system::error_code ec;
      while (buf_.size() > 0 && !parser.is_done()) {
        bufferEnd_ = static_cast<const char*>(buf_.data().data()) + buf_.size();
        const std::size_t used = parser.put(buf_.data(), ec);
        buf_.consume(used);
        if (ec == bhttp::error::need_more) {
          ec = {};
          break;
        }
        if (ec || used == 0) break;
      }
      if (ec == bhttp::error::body_limit) co_return Body{BodyStatus::tooLarge, {}};
      if (ec || chunkLineTooLong_) co_return Body{BodyStatus::failed, {}};
      if (parser.is_done()) co_return Body{};
      if (buf_.size() > kMaxChunkLineBytes) co_return Body{BodyStatus::failed, {}};
      conn_.deadline = std::min(deadline_, steady::now() + stall);
      auto [readError, n] = co_await conn_.stream.async_read_some(buf_.prepare(kReadSize), tuple);
      if (readError) co_return Body{BodyStatus::failed, {}};
      buf_.commit(n);
    }
  }

  // Takes room until n bytes are held, waiting a little for other requests to give theirs back.
  asio::awaitable<bool> hold(std::size_t n) {
    if (n <= held_) co_return true;
    asio::steady_timer pause(conn_.stream.get_executor());
    while (!server_.takeBody(address_, held_, n - held_)) {
      if (giveUpAt_ == steady::time_point{}) giveUpAt_ = steady::now() + server_.settings.bodyWait;
      if (steady::now() >= giveUpAt_ || conn_.closed) co_return false;
      // Waiting for room is no stall of the client's.
      conn_.deadline = std::min(deadline_, giveUpAt_ + server_.settings.bodyStallTimeout);
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(tuple);
    }
    held_ = n;
    co_return true;
  }

  Server::Impl& server_;
  ServerConnection& conn_;
  const std::string& address_;
  beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::empty_body>& head_;
  steady::time_point deadline_;  // the whole request's
  steady::time_point giveUpAt_{};
  bool chunkLineTooLong_ = false;
  const char* bufferEnd_ = nullptr;  // of the bytes the parser is given
  // Declared before the parser, which keeps a reference to it. The parser has the last chunk's
  // whole trailer section in hand when it calls this, and only then makes fields of it: one made
  // of many short lines would cost far more than its bytes.
  std::function<void(std::uint64_t, std::string_view, boost::system::error_code&)> onChunkHeader_ =
      [this](std::uint64_t size, std::string_view extensions, boost::system::error_code& ec) {
        std::size_t trailer = 0;
        if (size == 0) {
          const std::string_view rest(extensions.data() + extensions.size(),
                                      static_cast<std::size_t>(bufferEnd_ - (extensions.data() + extensions.size())));
          const auto lineEnd = rest.find("\r\n");
          const auto end = rest.find("\r\n\r\n", lineEnd);
          if (lineEnd != std::string_view::npos && end != std::string_view::npos) trailer = end + 2 - lineEnd;
        }
        if (extensions.size() > kMaxChunkLineBytes || trailer > kMaxChunkLineBytes) {
          chunkLineTooLong_ = true;
          ec = bhttp::error::bad_chunk_extension;
        }
      };
  std::optional<BodyParser> parser_;
  std::size_t held_ = 0;
  bool broken_ = false;
};

asio::awaitable<void> Server::Impl::writeSimple(ServerConnection& conn, unsigned status, std::string_view text,
                                                std::string_view givenId) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  // Refusals made before the application sees the request carry an id too, so that a caller's
  // report can be matched with the operator's view.
  res.set("X-Request-Id", requestId(givenId));
  res.set(bhttp::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  conn.expiresAfter(settings.writeTimeout);
  co_await bhttp::async_write(conn.stream, res, tuple);
}

asio::awaitable<void> Server::Impl::refuse(ServerConnection& conn, unsigned status, std::string_view text,
                                           std::string_view givenId) {
  co_await writeSimple(conn, status, text, givenId);
  co_await lingeringClose(conn);
}

// Closing a socket with unread input makes the peer's system reset the connection, which can destroy
// our answer before the client reads it. So the sending side is shut first and what the client is
// still sending is read and dropped for a short while.
asio::awaitable<void> Server::Impl::lingeringClose(ServerConnection& conn) {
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
asio::awaitable<void> Server::Impl::closeTLS(ServerConnection& conn) {
  if (!conn.stream.tls || conn.closed) co_return;
  conn.expiresAfter(std::chrono::milliseconds(500));
  co_await conn.stream.tls->async_shutdown(tuple);
}

asio::awaitable<bool> Server::Impl::startTLS(ServerConnection& conn, beast::flat_buffer& buf,
                                             const std::string& remoteHost) {
  // The connection's deadline (the first head's) is already set and covers the handshake.
  auto [ec, n] = co_await conn.stream.socket.async_read_some(buf.prepare(4096), tuple);
  if (ec) {
    if (conn.closed) handshakeFailed(remoteHost, "timed out before the client spoke");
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
  bool room = false;
  {
    std::lock_guard lock(mu);
    auto& fromAddress = handshakesByAddress[remoteHost];
    room = handshakes < settings.maxHandshakes && fromAddress < settings.maxHandshakesPerAddress;
    if (room) {
      ++handshakes;
      ++fromAddress;
    } else if (fromAddress == 0) {
      handshakesByAddress.erase(remoteHost);
    }
  }
  if (!room) {
    handshakeFailed(remoteHost, "too many handshakes in progress");
    co_return false;
  }
  struct HandshakeDone {
    Impl* self;
    const std::string& address;
    ~HandshakeDone() {
      std::lock_guard lock(self->mu);
      --self->handshakes;
      if (auto it = self->handshakesByAddress.find(address); it != self->handshakesByAddress.end() && --it->second == 0)
        self->handshakesByAddress.erase(it);
    }
  } handshakeDone{this, remoteHost};
  conn.stream.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(conn.stream.socket, settings.tls->native());
  auto [handshakeError, used] =
      co_await conn.stream.tls->async_handshake(asio::ssl::stream_base::server, buf.data(), tuple);
  if (handshakeError) {
    // The reason only: never the bytes the client sent.
    handshakeFailed(remoteHost, conn.closed ? std::string("timed out") : handshakeError.message());
    co_return false;
  }
  // The handshake takes everything read so far (a client sends nothing else before it ends).
  if (used != buf.size()) co_return false;
  buf.consume(buf.size());
  co_return true;
}

void Server::Impl::handshakeFailed(const std::string& address, const std::string& why) {
  // At most one line a minute for each address: a scanner or a client that does not trust the
  // certificate would otherwise fill the log.
  const auto now = steady::now();
  {
    std::lock_guard lock(mu);
    if (handshakeLoggedAt.size() > 4096)
      std::erase_if(handshakeLoggedAt, [&](const auto& e) { return now - e.second >= std::chrono::minutes(1); });
    auto [it, fresh] = handshakeLoggedAt.try_emplace(address, now);
    if (!fresh) {
      if (now - it->second < std::chrono::minutes(1)) return;
      it->second = now;
    }
  }
  logLine("TLS handshake from " + address + " failed: " + why);
}

asio::awaitable<Delivery> Server::Impl::writeResponse(ServerConnection& conn, Response& r, unsigned version,
                                                      bool head, bool keepAlive) {
  // The head is written by hand into one buffer and sent together with the body in one gather
  // write: the general-purpose serializer costs more than the rest of a small request.
  const bool noBody = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  std::string out;
  out.reserve(256 + r.headers.items().size() * 64);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += bhttp::obsolete_reason(static_cast<bhttp::status>(r.status));
  out += "\r\n";
  out += r.fixedHeaders;
  bool hasDate = false;
  for (const auto& [k, v] : r.headers.items()) {
    if (!headerSafe(k) || !headerSafe(v)) continue;  // never let a value split the answer
    if (iequals(k, "Content-Length") || iequals(k, "Connection")) continue;
    hasDate = hasDate || iequals(k, "Date");
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!hasDate) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  if (!noBody) {
    out += "Content-Length: ";
    out += std::to_string(r.body.size());
    out += "\r\n";
  }
  if (!keepAlive)
    out += "Connection: close\r\n";
  else if (version == 10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  conn.expiresAfter(settings.writeTimeout);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(out), asio::const_buffer()};
  if (!head && !noBody) buffers[1] = asio::buffer(r.body);
  auto [ec, n] = co_await asio::async_write(conn.stream, buffers, AllThatIsLeft(), tuple);
  const std::size_t bodyBytes = n > out.size() ? n - out.size() : 0;
  co_return Delivery{!ec && !conn.closed, bodyBytes};
}

asio::awaitable<void> Server::Impl::session(std::shared_ptr<ServerConnection> conn, Loop& loop,
                                            std::string remoteHost) {
  // Declared first so that it is destroyed last: Remove below still needs this object.
  auto self = shared_from_this();
  loop.conns.push_front(conn.get());
  struct Remove {
    Impl* self;
    std::shared_ptr<ServerConnection> c;
    Loop& loop;
    std::list<ServerConnection*>::iterator at;
    const std::string& address;
    ~Remove() {
      loop.conns.erase(at);
      if (!c->closed) c->close();
      if (self->settings.metrics) self->settings.metrics->connectionClosed();
      std::lock_guard lock(self->mu);
      if (c->evicted) --self->evicting;
      self->conns.erase(c);
      if (auto it = self->perAddress.find(address); it != self->perAddress.end() && --it->second == 0)
        self->perAddress.erase(it);
    }
  } remove{this, conn, loop, loop.conns.begin(), remoteHost};
  beast::flat_buffer buf;
  bool first = true;
  // The first head must be complete 5 seconds after the connection was made, however late its
  // first byte came; later heads get 5 seconds from their first byte.
  const auto connected = steady::now();
  if (settings.tls) {
    conn->deadline = connected + settings.headTimeout;
    if (!co_await startTLS(*conn, buf, remoteHost)) co_return;
  }
  const bool secure = conn->stream.secure();

  for (;;) {
    // Wait for the first byte of the next request: the idle time-out between requests, the head
    // time-out before the first one.
    if (buf.size() == 0) {
      conn->idle = true;
      if (stopping || conn->closed) co_return;
      if (first) {
        conn->deadline = connected + settings.headTimeout;
      } else {
        conn->expiresAfter(settings.idleTimeout);
        conn->keptIdleSince = steady::now().time_since_epoch().count();
      }
      // An idle connection keeps no buffer of its own: a plain one waits until the socket has
      // something to read (TLS may hold decrypted bytes already, and is read at once). Windows
      // keeps the read it has always made (a wait there is a read of nothing, untried under Wine).
      buf.shrink_to_fit();
#if !defined(_WIN32)
      if (!secure) {
        auto [waitError] = co_await conn->stream.socket.async_wait(tcp::socket::wait_read, tuple);
        if (waitError) co_return;
      }
#endif
      auto [ec, n] = co_await conn->stream.async_read_some(buf.prepare(4096), tuple);
      if (ec) co_return;
      buf.commit(n);
    }
    conn->idle = false;
    conn->keptIdleSince = 0;
    const auto start = steady::now();
    const auto headFrom = first ? connected : start;
    first = false;

    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(settings.maxHeadBytes));
    parser.body_limit(boost::none);
    conn->deadline = std::min(headFrom + settings.headTimeout, start + settings.requestTimeout);
    // The head is checked line by line as it arrives, so that a broken one is refused at once
    // rather than after the head time-out, and the parser below only sees heads that are sound.
    HeadCheck check = checkHead(bufferText(buf));
    while (check.verdict == HeadCheck::Verdict::incomplete && buf.size() < settings.maxHeadBytes) {
      auto [readError, got] = co_await conn->stream.async_read_some(buf.prepare(4096), tuple);
      if (readError) co_return;
      buf.commit(got);
      check = checkHead(bufferText(buf));
    }
    if (check.verdict == HeadCheck::Verdict::bad) {
      co_await refuse(*conn, 400, "400 Bad Request");
      co_return;
    }
    // The limit holds for the whole head, however many lines it is made of.
    if (check.verdict == HeadCheck::Verdict::incomplete || check.size > settings.maxHeadBytes) {
      co_await refuse(*conn, 431, "431 Request Header Fields Too Large");
      co_return;
    }
    // The whole head is in the buffer now: this reads nothing more.
    auto [ec, n] = co_await bhttp::async_read_header(conn->stream, buf, parser, tuple);
    if (ec) {
      if (ec == bhttp::error::header_limit)
        co_await refuse(*conn, 431, "431 Request Header Fields Too Large");
      else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::operation_aborted &&
               ec != asio::error::connection_reset && !conn->closed)
        co_await refuse(*conn, 400, "400 Bad Request");
      co_return;
    }
    // The head time-out ends with the head: a body has its own deadlines, the handler its own.
    conn->deadline = steady::time_point::max();

    auto& msg = parser.get();
    // Every HTTP/1.1 request names exactly one Host, a valid one; no request may name more than
    // one. A body is framed by its length or by chunks, and nothing else: any other transfer
    // coding leaves where the body ends in doubt.
    const std::size_t hosts = msg.count(bhttp::field::host);
    std::array<std::string_view, 4> codings;
    std::size_t codingLines = 0;
    for (const auto& f : msg)
      if (f.name() == bhttp::field::transfer_encoding) codings[std::min(codingLines++, codings.size() - 1)] = f.value();
    if (hosts > 1 || (hosts == 0 && msg.version() >= 11) || (hosts == 1 && !hostAccepted(msg[bhttp::field::host])) ||
        codingLines > codings.size() || !transferEncodingAccepted(codings.data(), codingLines, msg.version())) {
      co_await refuse(*conn, 400, "400 Bad Request", msg["X-Request-Id"]);
      co_return;
    }
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    if (req.target.starts_with('/') && req.target.find_first_of("%?#") == std::string::npos) {
      // The common case needs no URL parser: a plain path with nothing to decode.
      req.rawPath = req.path = req.target;
    } else {
      auto url = boost::urls::parse_uri_reference(req.target);
      if (!url || req.target.empty()) {
        co_await refuse(*conn, 400, "400 Bad Request", msg["X-Request-Id"]);
        co_return;
      }
      req.rawPath = std::string(url->encoded_path());
      req.path = std::string(url->path());
      req.rawQuery = std::string(url->encoded_query());
    }
    for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
    req.remoteHost = remoteHost;
    req.secure = secure;
    const bool head = msg.method() == bhttp::verb::head;
    const unsigned version = msg.version();
    bool keepAlive = msg.keep_alive();

    ConnBody body(*this, *conn, remoteHost, buf, parser, start + settings.requestTimeout);
    if (!parser.is_done()) req.bodySource = &body;

    Response res;
    // Whatever happens from here, the handler hears what became of its answer.
    struct Report {
      Response& res;
      Delivery what;
      ~Report() {
        if (res.delivered) res.delivered(what);
      }
    } report{res, {}};
    activity(+1);
    struct Done {
      Impl* self;
      ~Done() { self->activity(-1); }
    } done{this};
    co_await handler(req, res);
    untrimmedBytes += res.body.size();
    if (res.close || stopping) keepAlive = false;

    // A body the handler left unread is drained when small, otherwise the connection is closed.
    bool drain = !parser.is_done() && !body.used();
    if (body.broken()) keepAlive = false;
    if (drain) {
      auto cl = parser.content_length();
      if (!cl || *cl > kDrainLimit) keepAlive = false;
    }
    if (!keepAlive) res.headers.set("Connection", "close");
    report.what = co_await writeResponse(*conn, res, version, head, keepAlive);
    if (!report.what.written) co_return;
    if (!keepAlive) {
      // Input still unread (a body, or requests sent behind this one) would make the close a reset
      // that can destroy the answer before the client reads it.
      boost::system::error_code pendingError;
      if (!parser.is_done() || body.broken() || buf.size() > 0 || conn->stream.available(pendingError) > 0)
        co_await lingeringClose(*conn);
      else
        co_await closeTLS(*conn);
      co_return;
    }
    if (drain) {
      auto got = co_await body.read(kDrainLimit);
      if (got.status != BodyStatus::ok) co_return;
    }
  }
}

namespace {
// One loop per two cores. The service shares its computer with the store's own programs, often the
// POS that serves the checkout, and must leave them cores even under a burst of queries; a
// connection's work is light. Measured with a POS on the same two cores, one loop even answers
// about 30% more queries than two: the POS gets the core it needs to answer.
unsigned defaultWorkers() { return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u); }

// The most an open connection is taken to cost, buffers and state: a plain one between requests
// takes about 6 kB, one reading a body up to 80 kB more for the while; one over TLS about 80 kB
// more for the TLS stream (asio's and OpenSSL's record buffers), whatever it is doing.
constexpr std::size_t kPlainConnectionCost = 16 * 1024;
constexpr std::size_t kTLSConnectionCost = 96 * 1024;

// Connections at once: as many as the memory set aside for them holds. Every one takes a
// descriptor too, and the service keeps a reserve for its own files, its calls to devices and the
// gateway, and discovery's sockets.
std::size_t defaultConnectionCap(std::size_t memory, bool tls) {
  const std::size_t byMemory = std::max<std::size_t>(memory / (tls ? kTLSConnectionCost : kPlainConnectionCost), 16);
  constexpr std::size_t kReserve = 128;
#if defined(_WIN32)
  return std::min<std::size_t>(byMemory, 16384);
#else
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::min<std::size_t>(byMemory, 16384);
  return std::min(byMemory, std::max<std::size_t>(static_cast<std::size_t>(limit.rlim_cur), 2 * kReserve) - kReserve);
#endif
}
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

Server::Server(asio::io_context& ioc, tcp::acceptor acceptor, Handler handler, ServerSettings settings)
    : workers_(std::make_shared<WorkerPool>(settings.workers ? settings.workers : defaultWorkers())),
      impl_(std::make_shared<Impl>(ioc, std::move(acceptor), std::move(handler), settings)) {
  auto& impl = *impl_;
  impl.connectionCap = settings.maxConnections ? settings.maxConnections
                                               : defaultConnectionCap(settings.connectionMemory, settings.tls != nullptr);
  // With the cap derived, no one address takes more than a quarter of it.
  impl.addressCap = settings.maxConnections ? settings.maxConnectionsPerAddress
                                            : std::min(settings.maxConnectionsPerAddress,
                                                       std::max<std::size_t>(impl.connectionCap / 4, 1));
}

Server::~Server() {
  asio::io_context& ioc = impl_->ioc;
  impl_.reset();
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

void Server::Impl::refuseConnection(const std::string& address, Cap which) {
  // At most one line a minute, however many connections are refused.
  const auto now = steady::now().time_since_epoch().count();
  auto last = refusalLoggedAt.load();
  const auto minute = std::chrono::duration_cast<steady::duration>(std::chrono::minutes(1)).count();
  if ((last != 0 && now - last < minute) || !refusalLoggedAt.compare_exchange_strong(last, now)) {
    ++refusalsUnlogged;
    return;
  }
  const bool total = which == Cap::total;
  std::string line = "connection from " + address + " refused: too many " +
                     (total ? "open connections" : "connections from one address") + " (at most " +
                     std::to_string(total ? connectionCap : addressCap) + ")";
  if (auto more = refusalsUnlogged.exchange(0)) line += "; " + std::to_string(more) + " more refused before it";
  logLine(line);
}

bool Server::Impl::makeRoom() {
  std::shared_ptr<ServerConnection> oldest;
  steady::rep oldestSince = 0;
  for (const auto& c : conns) {
    const auto since = c->keptIdleSince.load();
    if (since != 0 && !c->evicted && !c->closed && (!oldest || since < oldestSince)) {
      oldest = c;
      oldestSince = since;
    }
  }
  if (!oldest) return false;
  oldest->evicted = true;
  ++evicting;
  // Closed on its own loop; one that has begun a request meanwhile is served on and counts again.
  asio::post(oldest->stream.get_executor(), [c = oldest, self = shared_from_this()] {
    if (c->keptIdleSince != 0) {
      c->close();
      return;
    }
    std::lock_guard lock(self->mu);
    if (c->evicted.exchange(false)) --self->evicting;
  });
  return true;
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
    const auto quietSince = steady::time_point(steady::duration(lastActivity.load()));
    if (untrimmedBytes < kWorthTrimming || activeRequests > 0 || steady::now() - quietSince < kQuiet) continue;
    untrimmedBytes = 0;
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
    auto conn = std::make_shared<ServerConnection>(std::move(socket));
    {
      std::lock_guard lock(impl->mu);
      if (impl->stopping) continue;
      auto& fromAddress = impl->perAddress[address];
      std::optional<Cap> refusal;
      if (fromAddress >= impl->addressCap)
        refusal = Cap::perAddress;
      else if (impl->conns.size() - impl->evicting >= impl->connectionCap && !impl->makeRoom())
        refusal = Cap::total;
      if (refusal) {
        if (fromAddress == 0) impl->perAddress.erase(address);
        // Closed on its own loop, where its socket lives.
        asio::post(loop.io, [conn] { conn->close(); });
        impl->refuseConnection(address, *refusal);
        continue;
      }
      ++fromAddress;
      impl->conns.insert(conn);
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
    {
      std::lock_guard lock(impl->mu);
      if (impl->conns.empty()) co_return true;
      for (const auto& c : impl->conns) impl->closeConn(c, true);
    }
    if (steady::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(tuple);
  }
}

void Server::closeAll() {
  impl_->stopping = true;
  impl_->stopAccepting();
  std::lock_guard lock(impl_->mu);
  for (const auto& c : impl_->conns) impl_->closeConn(c, false);
}

std::size_t Server::connectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

}  // namespace tavo::http
