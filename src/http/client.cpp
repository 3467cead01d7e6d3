#include "http/client.hpp"

#if defined(_WIN32)
#include "http/client_winhttp.hpp"  // https on Windows, which has no OpenSSL
#else
#include <openssl/ssl.h>
#include <sys/mman.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#if !defined(_WIN32)
#include <boost/asio/ssl.hpp>
#endif
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#if !defined(_WIN32)
#include <boost/beast/ssl.hpp>
#endif
#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <variant>

#include "core/crypto.hpp"
#include "http/client_pool.hpp"
#include "http/client_wire.hpp"
#include "http/transfer.hpp"

namespace tavo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
#if !defined(_WIN32)
namespace ssl = boost::asio::ssl;
#endif
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Per loop: each worker loop serves its own share of the callers, and a connection kept by one
// loop is of no use to another, so a cap shared by all loops would have them close and make
// connections anew under load.
constexpr std::size_t kMaxIdlePerHost = 8;
constexpr auto kMaxIdleAge = std::chrono::seconds(90);
constexpr std::size_t kMaxAnswerHead = 64 * 1024;
constexpr std::size_t kSmallBody = 8 * 1024;
constexpr std::size_t kBodyReadSize = 64 * 1024;
constexpr std::size_t kHeadReadSize = 4 * 1024;
constexpr std::size_t kLargeBody = 4 * 1024 * 1024;

std::atomic<std::uint64_t> nextClientId{1};

}  // namespace

struct Client::Impl {
  Impl(asio::any_io_executor e, std::chrono::milliseconds t) : ex(std::move(e)), timeout(t) {}

  asio::any_io_executor ex;
  std::chrono::milliseconds timeout;
  // Made at the first https call: most installations never make one (their devices speak plain
  // HTTP), and setting TLS up touches megabytes of the library that would otherwise stay resident.
#if !defined(_WIN32)
  std::once_flag tlsOnce;
  std::optional<ssl::context> tlsContext;
  ssl::context& tls() {
    std::call_once(tlsOnce, [this] {
      crypto::loadSystemConfig();  // the system's TLS policy, left unread at start
      tlsContext.emplace(ssl::context::tls_client);
      tlsContext->set_default_verify_paths();
      tlsContext->set_verify_mode(ssl::verify_peer);
      SSL_CTX_set_min_proto_version(tlsContext->native_handle(), TLS1_2_VERSION);
    });
    return *tlsContext;
  }
#endif
  const std::uint64_t id = nextClientId++;

  // An idle connection to the host made on this loop, if one is still fresh.
  std::unique_ptr<PooledConnection> takeIdle(asio::execution_context& loop, const std::string& key) {
    // No pool yet means nothing kept on this loop; the pool is made when a connection is kept, by
    // which time the loop's reactor exists and will outlive the pool.
    if (!asio::has_service<IdlePool>(loop)) return nullptr;
    auto& pool = asio::use_service<IdlePool>(loop);
    while (auto c = pool.take(id, key)) {
      if (steady::now() - c->idleSince < kMaxIdleAge && !c->strayBytes()) return c;
    }
    return nullptr;
  }

  void putIdle(asio::execution_context& loop, const std::string& key, std::unique_ptr<PooledConnection> c) {
    c->idleSince = steady::now();
    asio::use_service<IdlePool>(loop).put(id, key, std::move(c), kMaxIdlePerHost);
  }

  // A new connection on the caller's loop.
  asio::awaitable<Result<std::unique_ptr<PooledConnection>>> connect(const Target& t, steady::time_point deadline,
                                                                     std::shared_ptr<Impl> self) {
    auto ex2 = co_await asio::this_coro::executor;
    beast::tcp_stream s(ex2);
    s.expires_at(deadline);
    boost::system::error_code cec;
    // Devices are reached by address: those need no trip through the resolver's own thread.
    boost::system::error_code notAddress;
    const auto address = asio::ip::make_address(t.host, notAddress);
    if (!notAddress) {
      const tcp::endpoint target(address, t.portNumber);
      std::tie(cec) = co_await s.async_connect(target, tuple);
    } else {
      tcp::resolver resolver(ex2);
      auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, tuple);
      if (rec) co_return unexpectedPlain("resolve " + t.host + ": " + rec.message());
      tcp::endpoint ep;
      std::tie(cec, ep) = co_await s.async_connect(results, tuple);
    }
    if (cec) co_return unexpectedPlain("connect " + t.host + ":" + t.port + ": " + cec.message());
    boost::system::error_code ignored;
    s.socket().set_option(tcp::no_delay(true), ignored);
    if (!t.tls) co_return std::make_unique<PooledConnection>(std::move(s));
#if defined(_WIN32)
    co_return unexpectedPlain("https is served through WinHTTP on Windows");
#else
    auto c = std::make_unique<PooledConnection>(std::move(s), tls());
    c->tlsOwner = std::move(self);
    auto& ss = std::get<1>(c->stream);
    if (!SSL_set_tlsext_host_name(ss.native_handle(), t.host.c_str()))
      co_return unexpectedPlain("TLS: cannot set server name " + t.host);
    ss.set_verify_callback(ssl::host_name_verification(t.host));
    auto [hec] = co_await ss.async_handshake(ssl::stream_base::client, tuple);
    if (hec) co_return unexpectedPlain("TLS handshake with " + t.host + ": " + hec.message());
    co_return c;
#endif
  }
};

namespace {

struct Exchange {
  boost::system::error_code ec;
  bool gotAnswer = false;  // some of the answer had arrived when it failed
  bool headRead = false;   // the whole head had arrived
  bool tooLarge = false;
  bool keepAlive = false;
  ClientResponse response;
};

// A body of megabytes is read into fresh pages, each one faulted in on its first write: in 2 MiB
// pages rather than 4 KiB ones that is a few faults a body instead of thousands (Linux, where
// transparent huge pages are used for memory that asks for them), and what huge pages do not cover
// is put in place by one call rather than fault by fault. Advice only: where the system refuses it,
// the pages come as before.
void prepareLargeBody([[maybe_unused]] char* data, [[maybe_unused]] std::size_t size) {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
  constexpr std::uintptr_t kPage = 4096;
  const auto first = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kPage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
}

std::string_view bytesOf(const beast::flat_buffer& buf) {
  return {static_cast<const char*>(buf.data().data()), buf.size()};
}

// The answer is read by hand: its head from the connection's buffer, a body of declared length
// straight into one string of that size, a chunked one or one that ends with the connection
// through the buffer.
template <class Stream>
asio::awaitable<Exchange> exchange(Stream& s, beast::flat_buffer& buf, const WireRequest& req, std::size_t maxBody) {
  Exchange x;
  const std::array<asio::const_buffer, 2> out{asio::buffer(req.head), asio::buffer(req.body())};
  auto [wec, wn] = co_await asio::async_write(s, out, AllThatIsLeft(), tuple);
  if (wec) {
    x.ec = wec;
    co_return x;
  }
  std::size_t headEnd = 0, searched = 0;
  while ((headEnd = answerHeadEnd(bytesOf(buf), searched)) == 0) {
    searched = buf.size();
    if (buf.size() >= kMaxAnswerHead) {
      x.ec = bhttp::error::header_limit;
      x.gotAnswer = true;
      co_return x;
    }
    // Room for a small answer whole, head and body, in one read.
    const std::size_t room = std::max(buf.capacity() - buf.size(), kHeadReadSize);
    auto [rec, rn] = co_await s.async_read_some(buf.prepare(std::min(room, kMaxAnswerHead - buf.size())), tuple);
    buf.commit(rn);
    if (rec) {
      x.ec = rec != asio::error::eof ? rec
             : buf.size() == 0       ? boost::system::error_code(bhttp::error::end_of_stream)
                                     : boost::system::error_code(bhttp::error::partial_message);
      x.gotAnswer = buf.size() > 0;
      co_return x;
    }
  }
  auto head = parseAnswerHead(bytesOf(buf).substr(0, headEnd), req.isHead);
  x.gotAnswer = true;
  if (!head) {
    x.ec = head.error();
    co_return x;
  }
  buf.consume(headEnd);
  x.response = std::move(head->response);
  if (head->framing == AnswerFraming::length && head->length > maxBody) {
    // A declared length over the limit is refused with the head.
    x.tooLarge = x.response.bodyTooLarge = true;
    co_return x;
  }
  x.headRead = true;
  x.keepAlive = head->keepAlive;
  switch (head->framing) {
    case AnswerFraming::none:
      co_return x;
    case AnswerFraming::length: {
      // The bytes that came with the head first, then the socket's, read into place.
      const auto size = static_cast<std::size_t>(head->length);
      std::string body;
      // Left as it is until read into (g++ 12's library hands the operation the new capacity, not
      // the size asked for, so the size is returned as asked).
      body.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
      if (size >= kLargeBody) prepareLargeBody(body.data(), size);
      const std::size_t early = std::min(size, buf.size());
      asio::buffer_copy(asio::buffer(body.data(), early), buf.data());
      buf.consume(early);
      if (early < size) {
        auto [rec, rn] =
            co_await asio::async_read(s, asio::buffer(body.data() + early, size - early), AllThatIsLeft(), tuple);
        if (rec) {
          x.ec = rec == asio::error::eof ? boost::system::error_code(bhttp::error::partial_message) : rec;
          co_return x;
        }
      }
      x.response.body = std::move(body);
      co_return x;
    }
    case AnswerFraming::chunked:
    case AnswerFraming::untilClose:
      break;
  }
  const bool chunked = head->framing == AnswerFraming::chunked;
  ChunkedBody chunks(maxBody);
  std::string body;
  for (;;) {
    boost::system::error_code fec;
    if (chunked) {
      buf.consume(chunks.feed(bytesOf(buf), body, fec));
    } else {
      if (buf.size() > maxBody - std::min(maxBody, body.size()))
        fec = bhttp::error::body_limit;
      else
        body.append(bytesOf(buf));
      buf.consume(buf.size());
    }
    if (fec == bhttp::error::body_limit) {
      x.tooLarge = x.response.bodyTooLarge = true;
      co_return x;
    }
    if (fec) {
      x.ec = fec;
      co_return x;
    }
    if (chunked && chunks.done()) break;
    // A body without a declared length is read in large pieces, not at the size of the head.
    auto [rec, rn] = co_await s.async_read_some(buf.prepare(kBodyReadSize), tuple);
    buf.commit(rn);
    if (rec == asio::error::eof && !chunked && rn == 0) break;
    if (rec && rn == 0) {
      x.ec = rec == asio::error::eof ? boost::system::error_code(bhttp::error::partial_message) : rec;
      co_return x;
    }
  }
  x.response.body = std::move(body);
  co_return x;
}

}  // namespace

Client::Client(asio::any_io_executor executor, std::chrono::milliseconds timeout)
    : impl_(std::make_shared<Impl>(std::move(executor), timeout)) {}

Client::~Client() = default;

std::chrono::milliseconds Client::timeout() const { return impl_->timeout; }

asio::awaitable<Result<ClientResponse>> Client::send(OutgoingRequest request, std::size_t maxBody,
                                                     bool reportBrokenBody) {
  auto impl = impl_;
  auto target = parseTarget(request.url);
  if (!target) co_return std::unexpected(target.error());
#if defined(_WIN32)
  if (target->tls) {
    if (request.body.empty()) request.body = std::string(request.borrowedBody);
    co_return co_await winhttp::send(std::move(request), impl->timeout, maxBody, reportBrokenBody);
  }
#endif
  auto wire =
      serializeRequest(request.method, *target, request.headers, std::move(request.body), request.borrowedBody);
  if (!wire) co_return std::unexpected(wire.error());
  const WireRequest& req = *wire;

  const auto deadline = steady::now() + impl->timeout;
  auto& loop = asio::query(co_await asio::this_coro::executor, asio::execution::context);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A kept-alive connection may have been closed by the peer meanwhile; a failure on one before
    // any answer arrived is tried once more on a new connection (not on another kept one: after a
    // device restarts, every connection kept to it is dead).
    auto conn = attempt == 0 ? impl->takeIdle(loop, target->poolKey) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto made = co_await impl->connect(*target, deadline, impl);
      if (!made) co_return std::unexpected(made.error());
      conn = std::move(*made);
    }
    conn->tcpStream().expires_at(deadline);
    Exchange x;
    if (auto* plain = std::get_if<beast::tcp_stream>(&conn->stream))
      x = co_await exchange(*plain, conn->buffer, req, maxBody);
#if !defined(_WIN32)
    else
      x = co_await exchange(std::get<1>(conn->stream), conn->buffer, req, maxBody);
#endif
    if (x.ec) {
      conn->close();
      if (reportBrokenBody && x.headRead) {
        x.response.bodyBroken = true;
        x.response.bodyTimedOut = x.ec == beast::error::timeout;
        x.response.body.clear();
        co_return std::move(x.response);
      }
      if (reused && !x.gotAnswer && x.ec != beast::error::timeout && steady::now() < deadline) continue;
      if (x.ec == beast::error::timeout) co_return unexpectedPlain(request.method + " " + request.url + ": timed out");
      co_return unexpectedPlain(request.method + " " + request.url + ": " + x.ec.message());
    }
    // Bytes after the answer that came with it are in the buffer; any still in the socket are found
    // when the connection is taken again, as are bytes sent while it lay idle (one system call per
    // call, not two).
    if (x.keepAlive && !x.tooLarge && conn->buffer.size() == 0) {
      conn->tcpStream().expires_never();
      if (conn->buffer.capacity() > kSmallBody) conn->buffer.shrink_to_fit();  // no large buffer lies idle
      impl->putIdle(loop, target->poolKey, std::move(conn));
    }
    co_return std::move(x.response);
  }
  co_return unexpectedPlain(request.method + " " + request.url + ": connection closed by peer");
}

}  // namespace tavo::http
