#pragma once
// The body of one request, read from the connection when the handler asks for it.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "http/message.hpp"
#include "http/server.hpp"
#include "http/server_body_budget.hpp"
#include "http/server_connection.hpp"

namespace tavo::http {

// Its bytes count against the body budget as they arrive, until the request has been answered.
class ConnBody final : public BodySource {
 public:
  using steady = std::chrono::steady_clock;
  using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;
  // settings: the body's stall time-out and how long it waits for room. deadline: the whole
  // request's.
  ConnBody(BodyBudget& budget, const ServerSettings& settings, ServerConnection& c, const std::string& address,
           boost::beast::flat_buffer& b, HeadParser& p, steady::time_point deadline)
      : budget_(budget), settings_(settings), conn_(c), address_(address), buf_(b), head_(p), deadline_(deadline) {}
  ~ConnBody() override {
    if (held_) budget_.give(address_, held_);
  }

  boost::asio::awaitable<Body> read(std::size_t limit) override;
  bool used() const { return parser_.has_value() || broken_; }
  bool broken() const { return broken_; }

 private:
  using BodyParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  boost::asio::awaitable<Body> readAll(BodyParser& parser);
  boost::asio::awaitable<bool> hold(std::size_t n);
  void checkChunkLine(std::uint64_t size, std::string_view extensions, boost::system::error_code& ec);

  BodyBudget& budget_;
  const ServerSettings& settings_;
  ServerConnection& conn_;
  const std::string& address_;
  boost::beast::flat_buffer& buf_;
  HeadParser& head_;
  steady::time_point deadline_;  // the whole request's
  steady::time_point giveUpAt_{};
  bool chunkLineTooLong_ = false;
  const char* bufferEnd_ = nullptr;  // of the bytes the parser is given
  // Declared before the parser, which keeps a reference to it.
  std::function<void(std::uint64_t, std::string_view, boost::system::error_code&)> onChunkHeader_ =
      [this](std::uint64_t size, std::string_view extensions, boost::system::error_code& ec) {
        checkChunkLine(size, extensions, ec);
      };
  std::optional<BodyParser> parser_;
  std::size_t held_ = 0;
  bool broken_ = false;
};

}  // namespace tavo::http
