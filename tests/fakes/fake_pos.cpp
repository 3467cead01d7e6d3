#include "fakes/fake_pos.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>

namespace tavo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct FakePOS::State {
  std::mutex mu;
  std::map<std::string, Answer> answers;
  bool hang = false;
  int open = 0, maxOpen = 0, requests = 0;
  bool stopping = false;
  std::vector<std::weak_ptr<beast::tcp_stream>> streams;
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<FakePOS::State> st, std::shared_ptr<beast::tcp_stream> stream) {
  struct Count {
    FakePOS::State& st;
    ~Count() {
      std::lock_guard lock(st.mu);
      --st.open;
    }
  } count{*st};
  beast::flat_buffer buffer;
  for (int i = 0; i < 100; ++i) {
    bhttp::request<bhttp::string_body> req;
    boost::system::error_code ec;
    stream->expires_after(std::chrono::seconds(30));
    co_await bhttp::async_read(*stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    FakePOS::Answer a{404, "{}"};
    bool hang;
    {
      std::lock_guard lock(st->mu);
      ++st->requests;
      hang = st->hang;
      std::string path(req.target());
      if (auto it = st->answers.find(path.substr(0, path.find('?'))); it != st->answers.end()) a = it->second;
    }
    if (hang) {
      // Holds the connection until the peer goes away or the fake stops.
      char byte;
      co_await stream->async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(a.status), 11};
    res.set(bhttp::field::content_type, "application/json");
    res.body() = a.body;
    res.prepare_payload();
    co_await bhttp::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<FakePOS::State> st, tcp::acceptor& acceptor) {
  for (int i = 0; i < 10000; ++i) {
    boost::system::error_code ec;
    tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto stream = std::make_shared<beast::tcp_stream>(std::move(s));
    {
      std::lock_guard lock(st->mu);
      if (st->stopping) co_return;
      ++st->open;
      st->maxOpen = std::max(st->maxOpen, st->open);
      st->streams.push_back(stream);
    }
    asio::co_spawn(acceptor.get_executor(), serve(st, stream), asio::detached);
  }
}

}  // namespace

FakePOS::FakePOS(int ports) : state_(std::make_shared<State>()) {
  for (int i = 0; i < ports; ++i) {
    // Without SO_REUSEADDR: under Wine it lets two listeners be given the same free port.
    acceptors_.push_back(
        std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), false));
    ports_.push_back(acceptors_.back()->local_endpoint().port());
    asio::co_spawn(io_, acceptLoop(state_, *acceptors_.back()), asio::detached);
  }
  thread_ = std::thread([this] { io_.run(); });
}

FakePOS::~FakePOS() {
  std::promise<void> done;
  asio::post(io_, [this, &done] {
    boost::system::error_code ignored;
    for (auto& a : acceptors_) a->close(ignored);
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    for (auto& w : state_->streams)
      if (auto s = w.lock()) s->socket().close(ignored);
    done.set_value();
  });
  done.get_future().wait();
  io_.stop();
  thread_.join();
}

void FakePOS::answer(const std::string& path, Answer a) {
  std::lock_guard lock(state_->mu);
  state_->answers[path] = std::move(a);
}

void FakePOS::hang(bool on) {
  std::lock_guard lock(state_->mu);
  state_->hang = on;
}

int FakePOS::maxOpen() const {
  std::lock_guard lock(state_->mu);
  return state_->maxOpen;
}

int FakePOS::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace tavo::testing
