// The outgoing client against a loopback peer made of the service's own server plumbing.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "fakes/raw_peer.hpp"
#include "fakes/run.hpp"
#include "http/client.hpp"
#include "http/server.hpp"

namespace tavo::http {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
    server =
        std::make_unique<Server>(ioc, std::move(acceptor), [this](Request& r, Response& w) { return handle(r, w); });
    asio::co_spawn(ioc, server->serve(), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  void TearDown() override {
    server->closeAll();
    ioc.stop();
    thread.join();
  }

  asio::awaitable<void> handle(Request& r, Response& w) {
    ++requests;
    if (r.path == "/redirect") {
      w.status = 302;
      w.headers.set("Location", "/elsewhere");
    } else if (r.path == "/slow") {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(2));
      co_await t.async_wait(asio::use_awaitable);
      w.body = "late";
    } else if (r.path == "/hold") {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
    } else if (r.path == "/big") {
      w.body = std::string(2048, 'x');
    } else {
      auto body = co_await r.readBody(1 << 20);
      w.headers.set("X-Method", r.method);
      w.headers.set("X-Target", r.target);
      w.headers.set("X-Sign", r.headers.get("Sign"));
      w.body = body.data;
    }
  }

  template <class F>
  auto run(F f) {
    return asio::co_spawn(ioc, f(), asio::use_future).get();
  }

  OutgoingRequest req(std::string path, std::string method = "GET") {
    return OutgoingRequest{std::move(method), "http://127.0.0.1:" + std::to_string(port) + path, {}, {}};
  }

  // Waits (bounded) until the server holds n connections.
  bool connectionsBecome(std::size_t n) {
    for (int i = 0; i < 300 && server->connectionCount() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server->connectionCount() == n;
  }

  // n calls at once on the loop, which is then run until they have ended.
  std::vector<Result<ClientResponse>> together(Client& client, asio::io_context& loop, int n, const std::string& path) {
    std::vector<Result<ClientResponse>> results(n, unexpectedPlain("not run"));
    for (int i = 0; i < n; ++i)
      asio::co_spawn(
          loop, [&, i]() -> asio::awaitable<void> { results[i] = co_await client.send(req(path), 1024); },
          asio::detached);
    loop.run();
    return results;
  }

  asio::io_context ioc;
  std::unique_ptr<Server> server;
  std::thread thread;
  unsigned short port = 0;
  std::atomic<int> requests{0};
};

TEST_F(ClientTest, SendsHeadersBodyAndReusesTheConnection) {
  Client client(ioc.get_executor(), std::chrono::seconds(5));
  auto r1 = run([&]() -> asio::awaitable<Result<ClientResponse>> {
    auto q = req("/echo%20me?x=1", "POST");
    q.headers.set("Sign", "abc");
    q.body = "{\"a\":1}";
    co_return co_await client.send(q, 1 << 20);
  });
  ASSERT_TRUE(r1) << r1.error().text();
  EXPECT_EQ(r1->status, 200u);
  EXPECT_EQ(r1->body, "{\"a\":1}");
  EXPECT_EQ(r1->headers.get("X-Method"), "POST");
  EXPECT_EQ(r1->headers.get("X-Target"), "/echo%20me?x=1");
  EXPECT_EQ(r1->headers.get("X-Sign"), "abc");
  // A body the caller lends is sent as it is (the caller keeps it for another attempt).
  const std::string lent = "{\"b\":2}";
  auto r2 = run([&]() -> asio::awaitable<Result<ClientResponse>> {
    auto q = req("/again", "POST");
    q.borrowedBody = lent;
    co_return co_await client.send(q, 1 << 20);
  });
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, lent);
  EXPECT_EQ(server->connectionCount(), 1u);  // the kept-alive connection served both
}

TEST_F(ClientTest, RedirectsAreHandedBack) {
  Client client(ioc.get_executor(), std::chrono::seconds(5));
  auto r =
      run([&]() -> asio::awaitable<Result<ClientResponse>> { co_return co_await client.send(req("/redirect"), 1024); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302u);
  EXPECT_EQ(r->headers.get("Location"), "/elsewhere");
  EXPECT_EQ(requests, 1);
}

TEST_F(ClientTest, BodyLimit) {
  Client client(ioc.get_executor(), std::chrono::seconds(5));
  auto over =
      run([&]() -> asio::awaitable<Result<ClientResponse>> { co_return co_await client.send(req("/big"), 2047); });
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->bodyTooLarge);
  EXPECT_EQ(over->body, "");
  auto exact =
      run([&]() -> asio::awaitable<Result<ClientResponse>> { co_return co_await client.send(req("/big"), 2048); });
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->bodyTooLarge);
  EXPECT_EQ(exact->body.size(), 2048u);
}

TEST_F(ClientTest, TimeLimitAndCancellation) {
  Client quick(ioc.get_executor(), std::chrono::milliseconds(300));
  auto timedOut =
      run([&]() -> asio::awaitable<Result<ClientResponse>> { co_return co_await quick.send(req("/slow"), 1024); });
  ASSERT_FALSE(timedOut);
  EXPECT_NE(timedOut.error().text().find("timed out"), std::string::npos);

  // A caller that gives up cancels its call: the race ends with the caller's timer, long before
  // the peer would have answered.
  Client patient(ioc.get_executor(), std::chrono::seconds(10));
  auto start = std::chrono::steady_clock::now();
  auto which = run([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    auto r = co_await (patient.send(req("/slow"), 1024) || t.async_wait(asio::use_awaitable));
    co_return r.index();
  });
  EXPECT_EQ(which, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(ClientTest, UnusableTargets) {
  Client client(ioc.get_executor(), std::chrono::seconds(2));
  for (const std::string url : {"ftp://127.0.0.1/x", "not a url", "http://127.0.0.1:1/closed"}) {
    auto r = run([&]() -> asio::awaitable<Result<ClientResponse>> {
      // Made before the co_await: g++ 12 destroys braced temporaries inside one twice.
      OutgoingRequest q{"GET", url, {}, {}};
      co_return co_await client.send(std::move(q), 1024);
    });
    EXPECT_FALSE(r) << url;
  }
}

// A header value that would end its line early is refused before anything is sent (the fields
// refused are in client_wire_test.cpp).
TEST_F(ClientTest, HeaderLineBreaksAreRefused) {
  Client client(ioc.get_executor(), std::chrono::seconds(2));
  auto r = run([&]() -> asio::awaitable<Result<ClientResponse>> {
    auto q = req("/echo");
    q.headers.set("Authorization", "Bearer x\r\nX-Evil: 1");
    co_return co_await client.send(std::move(q), 1024);
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(requests, 0);
}

// Calls to one origin in a row: each goes to its own path and query; a fragment is never sent.
TEST_F(ClientTest, SameOriginOtherTargets) {
  Client client(ioc.get_executor(), std::chrono::seconds(5));
  for (const auto& [path, sent] : std::vector<std::pair<std::string, std::string>>{
           {"/a", "/a"}, {"/b/c?d=1", "/b/c?d=1"}, {"/e#frag", "/e"}, {"/f%20g", "/f%20g"}, {"", "/"}}) {
    auto r = run([&]() -> asio::awaitable<Result<ClientResponse>> { co_return co_await client.send(req(path), 1024); });
    ASSERT_TRUE(r) << path << ": " << r.error().text();
    EXPECT_EQ(r->headers.get("X-Target"), sent) << path;
  }
  for (const std::string bad : {"/x y", "/x\x7f"}) {
    auto r = run([&]() -> asio::awaitable<Result<ClientResponse>> { co_return co_await client.send(req(bad), 1024); });
    EXPECT_FALSE(r) << bad;
  }
}

// Answers as a raw peer writes them: a body of declared length arriving in pieces (with the head,
// after it, in several writes), one cut short, and bodies without a declared length.
TEST(ClientAnswers, BodiesAsTheyArrive) {
  const std::string big(300'000, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // what the peer writes, in order, before it closes
    bool ok;
    std::string body;
    bool broken = false;  // with reportBrokenBody: the head arrived, the body did not
  } cases[] = {
      {"length, body with the head", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, true, "hello"},
      {"length, body in pieces",
       {"HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + big.substr(0, 1000), big.substr(1000, 200'000),
        big.substr(201'000)},
       true,
       big},
      {"length, cut short",
       {"HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + big.substr(0, 70'000)},
       false,
       "",
       true},
      {"chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "2\r\nde\r\n0\r\n\r\n"},
       true,
       "abcde"},
      {"until the end", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", big}, true, big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [aec, peer] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (aec) co_return;
          std::string head;
          co_await asio::async_read_until(peer, asio::dynamic_buffer(head), "\r\n\r\n",
                                          asio::as_tuple(asio::use_awaitable));
          for (const auto& w : c.writes) {
            co_await asio::async_write(peer, asio::buffer(w), asio::as_tuple(asio::use_awaitable));
            asio::steady_timer pause(io, std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
          }
        },
        asio::detached);
    Client client(io.get_executor(), std::chrono::seconds(5));
    std::optional<Result<ClientResponse>> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          OutgoingRequest q{"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}};
          got = co_await client.send(std::move(q), 1 << 20, true);
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(got.has_value());
    const auto& r = *got;
    if (c.broken) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_TRUE(r->bodyBroken);
      EXPECT_EQ(r->body, "");
      continue;
    }
    ASSERT_EQ(static_cast<bool>(r), c.ok) << (r ? "" : r.error().text());
    if (!c.ok) continue;
    EXPECT_FALSE(r->bodyBroken);
    EXPECT_TRUE(r->body == c.body) << r->body.size() << " bytes";
  }
}

// After the peer restarts, every connection kept to it is dead; the next call still goes through
// (a failure on a kept connection is tried again on a new one, not on the next kept one).
TEST(ClientAnswers, PeerRestartLeavesNoStaleConnectionInTheWay) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::vector<std::shared_ptr<tcp::socket>> open;  // the peer's side of every connection
  auto session = [](std::shared_ptr<tcp::socket> peer) -> asio::awaitable<void> {
    for (;;) {
      std::string head;
      auto [rec, n] = co_await asio::async_read_until(*peer, asio::dynamic_buffer(head), "\r\n\r\n",
                                                      asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      auto [wec, wn] = co_await asio::async_write(*peer, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto peer = std::make_shared<tcp::socket>(io);
          auto [aec] = co_await acceptor.async_accept(*peer, asio::as_tuple(asio::use_awaitable));
          if (aec) co_return;
          open.push_back(peer);
          asio::co_spawn(io, session(peer), asio::detached);
        }
      },
      asio::detached);
  Client client(io.get_executor(), std::chrono::seconds(5));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto calls = [&](int n) {
    std::vector<std::optional<Result<ClientResponse>>> got(n);
    for (int i = 0; i < n; ++i)
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            OutgoingRequest q{"GET", url, {}, {}};
            got[i] = co_await client.send(std::move(q), 1024);
          },
          asio::detached);
    for (int spins = 0; spins < 100000; ++spins) {
      if (std::all_of(got.begin(), got.end(), [](const auto& g) { return g.has_value(); })) break;
      io.run_one_for(std::chrono::milliseconds(100));
    }
    return got;
  };
  for (auto& g : calls(4)) ASSERT_TRUE(g && *g) << (g ? g->error().text() : "no answer");
  ASSERT_EQ(open.size(), 4u);  // four connections, now kept by the client

  for (auto& peer : open) peer->close();  // the peer restarts
  io.poll();
  auto after = calls(1);
  ASSERT_TRUE(after[0].has_value());
  ASSERT_TRUE(*after[0]) << after[0]->error().text();
  EXPECT_EQ((*after[0])->body, "ok");
  acceptor.close();
  io.poll();
}

// A peer that writes more than its answer breaks the framing: whatever follows would be read as
// the answer to the next call on that connection, which may be made for another employee. Such a
// connection is closed, never kept, whether the extra bytes came with the answer (declared length
// or chunked) or arrived while it lay idle.
TEST(ClientAnswers, BytesAfterAnAnswerNeverBecomeTheNextAnswer) {
  using testing::RawPeer;
  const std::string stale = RawPeer::answer(200, "\"stale\"");
  struct Case {
    const char* name;
    std::function<RawPeer::Reply(const RawPeer::Request&)> script;
  } cases[] = {
      {"declared length, extra with the answer",
       [&](const RawPeer::Request&) { return RawPeer::Reply{{RawPeer::answer(200, "{}") + stale}}; }},
      {"chunked, extra with the answer",
       [&](const RawPeer::Request&) { return RawPeer::Reply{{RawPeer::chunked(200, "{}") + stale}}; }},
      {"extra arriving while idle",
       [&](const RawPeer::Request&) {
         return RawPeer::Reply{{RawPeer::answer(200, "{}"), stale}, std::chrono::milliseconds(50)};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(c.script);
    asio::io_context io;
    Client client(io.get_executor(), std::chrono::seconds(5));
    auto call = [&](const std::string& path) {
      return testing::runToCompletion(io, client.send(OutgoingRequest{"GET", peer.origin() + path, {}, {}}, 1024));
    };
    auto first = call("/first");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->body, "{}");
    // Every byte of the peer's reply has gone out (on loopback: into this side's socket) before
    // the next call.
    for (int i = 0; i < 300 && peer.repliesWritten() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(peer.repliesWritten(), 1);
    auto second = call("/second");
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->body, "{}");
    EXPECT_EQ(peer.paths(), (std::vector<std::string>{"/first", "/second"}));
    EXPECT_EQ(peer.connections(), 2);
  }
}

// Kept-alive connections belong to the loop of the request that made them: they end with it, and
// the client goes on from other loops. At most 8 lie idle per host on each loop, whatever the
// other loops keep.
TEST_F(ClientTest, ConnectionsLiveAndEndWithTheirLoop) {
  Client client(ioc.get_executor(), std::chrono::seconds(5));
  {
    asio::io_context first;
    auto results = together(client, first, 10, "/hold");
    for (auto& r : results) ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(connectionsBecome(8)) << server->connectionCount();  // two beyond the cap were closed

    // Finds none of the first loop's connections, keeps its own up to the cap, and closes none of
    // the first loop's.
    asio::io_context second;
    results = together(client, second, 10, "/hold");
    for (auto& r : results) ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(connectionsBecome(16)) << server->connectionCount();
  }
  EXPECT_TRUE(connectionsBecome(0)) << server->connectionCount();  // closed with their loops

  auto again =
      run([&]() -> asio::awaitable<Result<ClientResponse>> { co_return co_await client.send(req("/x"), 1024); });
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(connectionsBecome(1));
}

}  // namespace
}  // namespace tavo::http
