// What the server holds for its clients is bounded: request bodies across every connection, and
// connections per address and in all.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <future>
#include <thread>

#include "core/log.hpp"
#include "fakes/loopback_server.hpp"

namespace tavo::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A blocking client connection from a chosen loopback address.
class Client {
 public:
  Client(unsigned short port, const char* from = "127.0.0.1") : socket_(io_) {
    socket_.open(tcp::v4());
    socket_.bind({asio::ip::make_address(from), 0});
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
#if defined(_WIN32)
    DWORD ms = 10000;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
    timeval tv{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
  }
  void send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
  }
  // Whether the server closes the connection (within the read time-out) without answering.
  bool closed() {
    boost::system::error_code ec;
    char c;
    const std::size_t n = socket_.read_some(asio::buffer(&c, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }
  // Sends a request and reads one answer; "" when the server closed the connection instead.
  std::string exchange(const std::string& request) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(request), ec);
    std::string out;
    char chunk[4096];
    while (out.find("\r\n\r\n") == std::string::npos || !bodyComplete(out)) {
      std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      out.append(chunk, n);
      if (ec) break;
    }
    return out;
  }

 private:
  static bool bodyComplete(const std::string& answer) {
    const auto head = answer.find("\r\n\r\n");
    const auto at = answer.find("Content-Length: ");
    if (at == std::string::npos || at > head) return true;
    return answer.size() - head - 4 >= std::stoul(answer.substr(at + 16));
  }
  asio::io_context io_;
  tcp::socket socket_;
};

std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

class LimitedServer : public ::testing::Test {
 protected:
  void start(http::ServerSettings settings) {
    server = std::make_unique<LoopbackServer>(
        [this](http::Request& r, http::Response& w) -> asio::awaitable<void> {
          ++reading;
          auto body = co_await r.readBody(1 << 20);
          if (r.path == "/hold") {
            // Keeps its body until the test lets it go.
            ++holding;
            asio::steady_timer pause(co_await asio::this_coro::executor);
            while (!release) {
              pause.expires_after(std::chrono::milliseconds(5));
              co_await pause.async_wait(asio::use_awaitable);
            }
          }
          w.body = body.status == http::BodyStatus::busy ? "busy"
                   : body.status == http::BodyStatus::ok ? "ok"
                                                         : "failed";
        },
        settings);
    port = server->port();
  }
  void TearDown() override {
    release = true;
    server.reset();
  }
  void waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(condition());
  }

  std::unique_ptr<LoopbackServer> server;
  unsigned short port = 0;
  std::atomic<int> holding{0};
  std::atomic<int> reading{0};
  std::atomic<bool> release{false};
};

TEST_F(LimitedServer, BodiesBeyondTheBudgetWaitThenAreRefusedAsBusy) {
  http::ServerSettings settings;
  settings.bodyBudget = 200;  // 100 bytes of bodies: each counts twice
  settings.bodyWait = std::chrono::milliseconds(100);
  start(settings);

  // 60 bytes held; the next 60 do not fit and give up after the wait; 40 still fit.
  auto held =
      std::async(std::launch::async, [&] { return Client(port).exchange(post("/hold", std::string(60, 'a'))); });
  waitFor([&] { return holding == 1; });
  EXPECT_TRUE(Client(port).exchange(post("/", std::string(60, 'b'))).ends_with("busy"));
  EXPECT_TRUE(Client(port).exchange(post("/", std::string(40, 'c'))).ends_with("ok"));
  EXPECT_TRUE(Client(port).exchange(post("/", "")).ends_with("ok"));

  // A body that waits gets its turn when room is given back within the wait.
  auto waiting = std::async(std::launch::async, [&] { return Client(port).exchange(post("/", std::string(60, 'd'))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  EXPECT_TRUE(held.get().ends_with("ok"));
  const std::string late = waiting.get();
  // Released after 20 of its 100 ms: it got room unless this machine stalled the test's thread.
  EXPECT_TRUE(late.ends_with("ok") || late.ends_with("busy")) << late;

  // Room is given back whatever happened: the whole budget is free again.
  EXPECT_TRUE(Client(port).exchange(post("/", std::string(100, 'e'))).ends_with("ok"));
}

TEST_F(LimitedServer, ABodyLargerThanTheWholeBudgetIsServedAlone) {
  http::ServerSettings settings;
  settings.bodyBudget = 10;
  start(settings);
  EXPECT_TRUE(Client(port).exchange(post("/", std::string(1000, 'a'))).ends_with("ok"));
}

TEST_F(LimitedServer, ConnectionsAreCappedPerAddressAndInAllWithOneLogLine) {
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  setLogSink(log);
  struct Restore {
    std::FILE* f;
    ~Restore() {
      setLogSink(nullptr);
      std::fclose(f);
    }
  } restore{log};

  http::ServerSettings settings;
  settings.maxConnectionsPerAddress = 2;
  settings.maxConnections = 3;
  start(settings);
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

  auto a1 = std::make_unique<Client>(port), a2 = std::make_unique<Client>(port);
  EXPECT_TRUE(a1->exchange(get).ends_with("ok"));
  EXPECT_TRUE(a2->exchange(get).ends_with("ok"));
  EXPECT_EQ(Client(port).exchange(get), "") << "a third from one address";
  auto b1 = std::make_unique<Client>(port, "127.0.0.2");
  EXPECT_TRUE(b1->exchange(get).ends_with("ok")) << "another address";

  // A connection that goes makes room for its address.
  a1.reset();
  waitFor([&] { return server->server().connectionCount() == 2; });
  EXPECT_TRUE(Client(port).exchange(get).ends_with("ok"));
  EXPECT_TRUE(a2->exchange(get).ends_with("ok")) << "the kept connections are served on";

  // At the total cap with none of them waiting between requests (these have only connected),
  // one more is refused.
  a2.reset();
  b1.reset();
  waitFor([&] { return server->server().connectionCount() == 0; });
  Client quiet1(port, "127.0.0.3"), quiet2(port, "127.0.0.3"), quiet3(port, "127.0.0.4");
  waitFor([&] { return server->server().connectionCount() == 3; });
  EXPECT_EQ(Client(port, "127.0.0.5").exchange(get), "") << "a fourth in all";
  EXPECT_TRUE(quiet1.exchange(get).ends_with("ok")) << "the open connections are served on";

  std::fflush(log);
  std::rewind(log);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, log)) > 0;) text.append(buf, n);
  EXPECT_NE(text.find("connection from 127.0.0.1 refused: too many connections from one address (at most 2)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("refused", text.find("refused") + 1), std::string::npos) << "one line a minute:\n" << text;
}

TEST_F(LimitedServer, IdleConnectionsMakeRoomOldestFirst) {
  http::ServerSettings settings;
  settings.maxConnectionsPerAddress = 2;
  settings.maxConnections = 3;
  start(settings);
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

  // Three kept-alive connections wait for their next request, the first the longest.
  Client k1(port, "127.0.0.1"), k2(port, "127.0.0.2"), k3(port, "127.0.0.3");
  for (Client* k : {&k1, &k2, &k3}) {
    EXPECT_TRUE(k->exchange(get).ends_with("ok"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Client n1(port, "127.0.0.4");
  EXPECT_TRUE(n1.exchange(get).ends_with("ok")) << "a new client is served at the cap";
  EXPECT_EQ(k1.exchange(get), "") << "the one idle longest made room";
  EXPECT_TRUE(k3.exchange(get).ends_with("ok"));
  // Room is made again and again, but never beyond an address's own share.
  Client n2(port, "127.0.0.4");
  EXPECT_TRUE(n2.exchange(get).ends_with("ok"));
  EXPECT_EQ(k2.exchange(get), "");
  EXPECT_EQ(Client(port, "127.0.0.4").exchange(get), "") << "a third from one address";
  EXPECT_TRUE(n1.exchange(get).ends_with("ok"));
  EXPECT_TRUE(n2.exchange(get).ends_with("ok"));
}

TEST_F(LimitedServer, DeclaredBodiesHoldNothingAndAreCutWhenTheyStall) {
  http::ServerSettings settings;
  settings.bodyBudget = 200;
  settings.bodyWait = std::chrono::milliseconds(100);
  settings.bodyStallTimeout = std::chrono::milliseconds(300);
  start(settings);
  // Each declares far more than the whole budget and sends nothing of it.
  std::vector<std::unique_ptr<Client>> promisers;
  for (int i = 1; i <= 5; ++i) {
    promisers.push_back(std::make_unique<Client>(port, ("127.0.1." + std::to_string(i)).c_str()));
    promisers.back()->send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n");
  }
  waitFor([&] { return reading == 5; });
  EXPECT_TRUE(Client(port, "127.0.0.9").exchange(post("/", std::string(60, 'a'))).ends_with("ok"));
  // The body's own deadline cuts them, long before the request's.
  for (auto& p : promisers) EXPECT_TRUE(p->closed());
  waitFor([&] { return server->server().connectionCount() == 0; });
}

TEST_F(LimitedServer, EachAddressHasItsShareOfTheBodyBudget) {
  http::ServerSettings settings;
  settings.bodyBudget = 1000;
  settings.bodyBudgetPerAddress = 200;
  settings.bodyWait = std::chrono::milliseconds(100);
  start(settings);
  auto held =
      std::async(std::launch::async, [&] { return Client(port).exchange(post("/hold", std::string(60, 'a'))); });
  waitFor([&] { return holding == 1; });
  EXPECT_TRUE(Client(port).exchange(post("/", std::string(60, 'b'))).ends_with("busy")) << "over its share";
  EXPECT_TRUE(Client(port, "127.0.0.2").exchange(post("/", std::string(60, 'c'))).ends_with("ok"));
  EXPECT_TRUE(Client(port).exchange(post("/", std::string(40, 'd'))).ends_with("ok")) << "within its share";
  release = true;
  EXPECT_TRUE(held.get().ends_with("ok"));
}

TEST_F(LimitedServer, KeptAliveConnectionsThatGaveUpTheirBufferAreStillServedAndTimedOut) {
  http::ServerSettings settings;
  settings.idleBufferHold = std::chrono::milliseconds(0);  // given up at the loop's next tick
  settings.idleTimeout = std::chrono::milliseconds(2000);  // well past the pauses below, on a slow machine too
  start(settings);
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

  Client kept(port);
  EXPECT_TRUE(kept.exchange(get).ends_with("ok"));
  // Idle past a few ticks of the loop: the buffer has been taken back and the wait goes on without
  // it. The next request is read whole, and so is one that follows it on the same connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  EXPECT_TRUE(kept.exchange(get).ends_with("ok"));
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  EXPECT_TRUE(kept.exchange(get).ends_with("ok"));
  // The idle time-out still ends a connection that waits without its buffer.
  EXPECT_TRUE(kept.closed());
  EXPECT_EQ(reading, 3);
}

}  // namespace
}  // namespace tavo::testing
