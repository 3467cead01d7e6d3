#include "http/server_body.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

namespace tavo::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using steady = std::chrono::steady_clock;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<Body> ConnBody::read(std::size_t limit) {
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

// Parses what has arrived and reads more until the body is complete. Nothing sits unparsed but
// one chunk-size line or trailer section that has not ended, and that is held to its own cap.
asio::awaitable<Body> ConnBody::readAll(BodyParser& parser) {
  constexpr std::size_t kReadSize = 64 * 1024;
  const auto stall = settings_.bodyStallTimeout;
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
asio::awaitable<bool> ConnBody::hold(std::size_t n) {
  if (n <= held_) co_return true;
  asio::steady_timer pause(conn_.stream.get_executor());
  while (!budget_.take(address_, held_, n - held_)) {
    if (giveUpAt_ == steady::time_point{}) giveUpAt_ = steady::now() + settings_.bodyWait;
    if (steady::now() >= giveUpAt_ || conn_.closed) co_return false;
    // Waiting for room is no stall of the client's.
    conn_.deadline = std::min(deadline_, giveUpAt_ + settings_.bodyStallTimeout);
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(tuple);
  }
  held_ = n;
  co_return true;
}

// The parser has the last chunk's whole trailer section in hand when it calls this, and only then
// makes fields of it: one made of many short lines would cost far more than its bytes.
void ConnBody::checkChunkLine(std::uint64_t size, std::string_view extensions, boost::system::error_code& ec) {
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
}

}  // namespace tavo::http
