// The listeners: accepting, one session per connection, outages, delays and canned answers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <array>
#include <cstdio>
#include <future>

#include "simulator_impl.hpp"

namespace tavo::possim {

boost::system::error_code Simulator::Impl::openAcceptor(Peer& p) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(p.bindAddress, ec);
  if (ec) return ec;
  auto acc = std::make_shared<tcp::acceptor>(strand);
  tcp::endpoint ep(address, p.endpoint.port() != 0 ? p.endpoint.port() : p.configuredPort);
  acc->open(ep.protocol(), ec);
#if !defined(_WIN32)  // on Windows it lets two sockets share a port, even one chosen by the system
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ec;
  auto bound = acc->local_endpoint(ec);
  if (ec) return ec;
  {
    std::lock_guard lock(mu);
    p.endpoint = bound;
  }
  p.acceptor = acc;
  return ec;
}

asio::awaitable<void> Simulator::Impl::acceptLoop(Peer* p, std::shared_ptr<tcp::acceptor> acc) {
  auto self = shared_from_this();
  while (!stopped && acc->is_open()) {
    auto [ec, socket] = co_await acc->async_accept(strand, nothrow);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acc->is_open() || stopped) break;
      asio::steady_timer pause(strand, std::chrono::milliseconds(20));  // e.g. out of descriptors
      co_await pause.async_wait(nothrow);
      continue;
    }
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    asio::co_spawn(strand, self->session(p, stream), asio::detached);
  }
}

// Sleeps in short slices so that stop() ends every wait promptly.
asio::awaitable<void> Simulator::Impl::sleepFor(std::chrono::milliseconds total) {
  auto end = std::chrono::steady_clock::now() + total;
  asio::steady_timer timer(strand);
  while (!stopped) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    co_await timer.async_wait(nothrow);
  }
}

// Waits while the peer hangs; true when it answers again, false when it stopped or went away.
asio::awaitable<bool> Simulator::Impl::waitWhileHanging(Peer* p) {
  asio::steady_timer timer(strand);
  for (int i = 0; i < 30000 && !stopped; ++i) {  // at most 10 minutes
    Outage o;
    {
      std::lock_guard lock(mu);
      o = p->outage;
    }
    if (o == Outage::None) co_return true;
    if (o != Outage::Hang) co_return false;
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(nothrow);
  }
  co_return false;
}

asio::awaitable<void> Simulator::Impl::session(Peer* p, std::shared_ptr<beast::tcp_stream> stream) {
  auto self = shared_from_this();
  sessions.insert(stream);
  beast::flat_buffer buffer;
  for (int served = 0; served < 100000 && !stopped; ++served) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(1024 * 1024);
    stream->expires_after(std::chrono::seconds(120));
    auto [ec, n] = co_await http::async_read(*stream, buffer, parser, nothrow);
    if (ec) break;
    http::request<http::string_body> req = parser.release();
    std::string target(req.target());
    std::string path = target.substr(0, target.find_first_of("?#"));

    Outage outage;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu);
      ++p->counts[path];
      outage = p->outage;
      delay = p->delay;
    }
    if (outage == Outage::Hang && !co_await waitWhileHanging(p)) break;
    if (outage == Outage::Drop || outage == Outage::Refuse || stopped) {
      log(label(*p) + " " + std::string(req.method_string()) + " " + path + " dropped (offline)");
      break;
    }
    if (delay.count() > 0) co_await sleepFor(delay);
    if (stopped) break;
    if (auto canned = takeScript(*p, path)) {
      if (!co_await writeCanned(*p, *stream, req, path, *canned)) break;
      continue;
    }

    auto started = std::chrono::steady_clock::now();
    Reply reply;
    try {
      reply = p->cloud ? handleCloud(req, path) : handleDevice(*p, req, path);
    } catch (const std::exception& e) {
      reply = refuse(500, 50000, std::string("simulator failure: ") + e.what());
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::server, "pos-sim");
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(reply.body);
    res.prepare_payload();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log(label(*p) + " " + std::string(req.method_string()) + " " + path + " -> " + std::to_string(reply.status) +
        " code " + std::to_string(reply.code) + " (" + std::to_string(ms) + " ms)" +
        (reply.note.empty() ? "" : " " + reply.note));
    stream->expires_after(std::chrono::seconds(60));
    auto [wec, wn] = co_await http::async_write(*stream, res, nothrow);
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream->socket().close(ignored);
  sessions.erase(stream);
}

void Simulator::Impl::applyOutage(Peer* p, Outage outage) {
  Outage before;
  {
    std::lock_guard lock(mu);
    before = p->outage;
    p->outage = outage;
  }
  if (!started || stopped || (before == Outage::Refuse) == (outage == Outage::Refuse)) return;
  // Closing and reopening the listener touches Asio objects: done on the strand. A caller on
  // another thread waits (briefly) until it is done, so that its next request sees the change.
  auto self = shared_from_this();
  auto done = std::make_shared<std::promise<void>>();
  auto applied = done->get_future();
  asio::dispatch(strand, [self, p, outage, done] {
    self->switchListener(p, outage);
    done->set_value();
  });
  if (!strand.running_in_this_thread()) applied.wait_for(std::chrono::seconds(2));
}

void Simulator::Impl::switchListener(Peer* p, Outage outage) {
  if (stopped) return;
  beast::error_code ec;
  if (outage == Outage::Refuse) {
    if (p->acceptor) p->acceptor->close(ec);
    return;
  }
  if (p->acceptor && p->acceptor->is_open()) return;
  if (auto err = openAcceptor(*p)) {
    log(label(*p) + " cannot listen again: " + err.message());
    return;
  }
  asio::co_spawn(strand, acceptLoop(p, p->acceptor), asio::detached);
}

// ---------------------------------------------------------------------------------------------
// Canned answers.

std::optional<CannedAnswer> Simulator::Impl::takeScript(Peer& p, const std::string& path) {
  std::lock_guard lock(mu);
  auto it = p.scripts.find(path);
  if (it == p.scripts.end()) return std::nullopt;
  CannedAnswer answer = it->second.first;
  if (it->second.second > 0 && --it->second.second == 0) p.scripts.erase(it);
  return answer;
}

asio::awaitable<bool> Simulator::Impl::writeCanned(Peer& p, beast::tcp_stream& stream,
                                                   const http::request<http::string_body>& req, const std::string& path,
                                                   const CannedAnswer& canned) {
  if (canned.delay.count() > 0) co_await sleepFor(canned.delay);
  if (stopped) co_return false;
  if (canned.delivery == Delivery::Reset) {
    log(label(p) + " " + std::string(req.method_string()) + " " + path + " -> connection reset (canned)");
    beast::error_code ignored;
    stream.socket().set_option(tcp::socket::linger(true, 0), ignored);
    stream.socket().close(ignored);
    co_return false;
  }
  if (canned.delivery == Delivery::Endless) {
    log(label(p) + " " + std::string(req.method_string()) + " " + path + " -> " + std::to_string(canned.status) +
        " endless (canned)");
    std::string head = "HTTP/1.1 " + std::to_string(canned.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(canned.status))) +
                       "\r\nServer: pos-sim\r\n";
    if (!canned.contentType.empty()) head += "Content-Type: " + canned.contentType + "\r\n";
    head += "Transfer-Encoding: chunked\r\n\r\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", canned.body->size());
    const std::string chunkHead = size;
    stream.expires_after(std::chrono::seconds(60));
    auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(head), nothrow);
    if (hec || canned.body->empty()) co_return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    std::size_t sent = 0;
    while (!stopped && sent < (std::size_t{1} << 30) && std::chrono::steady_clock::now() < until) {
      std::array<asio::const_buffer, 3> piece{asio::buffer(chunkHead), asio::buffer(*canned.body),
                                              asio::buffer("\r\n", 2)};
      stream.expires_after(std::chrono::seconds(60));
      auto [ec, n] = co_await asio::async_write(stream, piece, nothrow);
      if (ec) break;
      sent += canned.body->size();
      if (canned.interval.count() > 0) co_await sleepFor(canned.interval);
    }
    co_return false;
  }
  // The body is written from the shared text in place: a 16 MiB answer costs no copy.
  http::response<http::span_body<const char>> res{static_cast<http::status>(canned.status), req.version()};
  res.set(http::field::server, "pos-sim");
  if (!canned.contentType.empty()) res.set(http::field::content_type, canned.contentType);
  res.keep_alive(req.keep_alive());
  res.body() = boost::beast::span<const char>(canned.body->data(), canned.body->size());
  res.prepare_payload();
  log(label(p) + " " + std::string(req.method_string()) + " " + path + " -> " + std::to_string(canned.status) +
      " canned (" + std::to_string(canned.body->size()) + " bytes)");
  stream.expires_after(std::chrono::seconds(60));
  auto [ec, n] = co_await http::async_write(stream, res, nothrow);
  co_return !ec && res.keep_alive();
}

}  // namespace tavo::possim
