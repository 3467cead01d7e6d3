// The HTTP server's own refusals (malformed request lines and Host headers, before any handler
// runs), slow handlers and readers, and the TLS handshake bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ssl.hpp>

#include "fakes/loopback_server.hpp"
#include "fakes/run.hpp"
#include "fakes/service.hpp"
#include "host/tls_files.hpp"
#include "http/server_head.hpp"

namespace tavo::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(ResponseHead, CarriesTheAnswersHeadersButNeverOneThatSplitsItOrContradictsTheFraming) {
  http::Response r;
  r.status = 404;
  r.fixedHeaders = "X-Fixed: 1\r\n";
  r.headers.add("Content-Type", "text/plain");
  r.headers.add("X-Split", "a\r\nInjected: b");
  r.headers.add("content-length", "999");
  r.headers.add("Connection", "keep-alive");
  r.body = "missing";
  std::string head = http::responseHead(r, 11, true);
  // A Date of its own, made now: taken out to compare the rest.
  const auto date = head.find("Date: ");
  ASSERT_NE(date, std::string::npos);
  const auto dateEnd = head.find("\r\n", date);
  EXPECT_TRUE(std::string_view(head).substr(date, dateEnd - date).ends_with(" GMT"));
  head.erase(date, dateEnd + 2 - date);
  EXPECT_EQ(head, "HTTP/1.1 404 Not Found\r\nX-Fixed: 1\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\n");

  http::Response empty;
  empty.status = 204;
  empty.headers.add("Date", "Thu, 01 Jan 2026 00:00:00 GMT");
  EXPECT_EQ(http::responseHead(empty, 11, false),
            "HTTP/1.1 204 No Content\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(http::responseHead(empty, 10, true).ends_with("\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_TRUE(http::responseHead(empty, 10, true).starts_with("HTTP/1.0 204 No Content\r\n"));
}

// A server whose head time-out is far longer than a test's wait, so that an answer that comes
// back at all came without waiting for the rest of the head.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    http::ServerSettings settings;
    settings.headTimeout = std::chrono::seconds(60);
    server = std::make_unique<LoopbackServer>(
        [this](http::Request&, http::Response& w) -> asio::awaitable<void> {
          ++handled;
          w.body = "ok";
          co_return;
        },
        settings);
    port = server->port();
  }

  std::unique_ptr<LoopbackServer> server;
  unsigned short port = 0;
  std::atomic<int> handled{0};
};

TEST_F(ServerFixture, HostHeaderMustBeThereOnceInHttp11AndNeverTwice) {
  struct Case {
    const char* request;
    const char* status;
  };
  for (const Case& c : {
           Case{"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 "},
           Case{"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 "},
           Case{"GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", "HTTP/1.1 400 "},
           Case{"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
           Case{"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 400 "},
           Case{"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 "},
           Case{"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 "},
       }) {
    SCOPED_TRACE(c.request);
    std::string answer = rawExchange(port, c.request, std::chrono::seconds(10));
    EXPECT_TRUE(answer.starts_with(c.status)) << answer;
    // A refusal closes the connection (the exchange ends when the server closes).
    if (std::string_view(c.status).find("400") != std::string_view::npos) {
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    }
  }
  EXPECT_EQ(handled, 2);
}

TEST_F(ServerFixture, MalformedRequestLineIsRefusedWithoutWaitingForTheHead) {
  // None of these sends the blank line that ends a head: the answer must not wait for it.
  for (const char* request : {
           "GET /\r\n",                   // no version
           "GET / \r\n",                  // empty version
           "GET / HTTP/\r\nHost: a\r\n",  // version without numbers
           "GET / HTTP/1.1 extra\r\n",    // more than three parts
           "GET  / HTTP/1.1\r\n",         // empty target
           "G(T / HTTP/1.1\r\n",          // not a method name
           "GET /a\x01b HTTP/1.1\r\n",    // control character in the target
           "GET / HTTP/1.1\n",            // bare line feed
           "GET / HT\x02",                // broken before the line is even complete
       }) {
    SCOPED_TRACE(::testing::PrintToString(std::string(request)));
    std::string answer = rawExchange(port, request, std::chrono::seconds(10));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  }
  EXPECT_EQ(handled, 0);
  // A sound request still works.
  std::string answer =
      rawExchange(port, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", std::chrono::seconds(10));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

// The X-Request-Id line of a raw answer, or "" when there is none.
std::string requestIdOf(const std::string& answer) {
  const std::string name = "\r\nX-Request-Id: ";
  const auto at = answer.find(name);
  if (at == std::string::npos) return {};
  const auto from = at + name.size();
  return answer.substr(from, answer.find("\r\n", from) - from);
}

TEST_F(ServerFixture, RefusalsOfThePlumbingCarryARequestId) {
  struct Case {
    std::string request;
    const char* status;
    const char* id;  // the id echoed, or nullptr for a generated one
  };
  const std::string bigHead = "GET / HTTP/1.1\r\nHost: a\r\nX-Request-Id: big-1\r\nX-Fill: " +
                              std::string(http::ServerSettings{}.maxHeadBytes + 100, 'a') + "\r\n\r\n";
  for (const Case& c : {
           Case{"GET / HTTP/1.1\r\nX-Request-Id: no-host.1\r\n\r\n", "HTTP/1.1 400 ", "no-host.1"},
           Case{"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nX-Request-Id: two hosts\r\n\r\n", "HTTP/1.1 400 ", nullptr},
           Case{"GET / \r\n", "HTTP/1.1 400 ", nullptr},
           Case{"GET / HTTP/1.1\r\nHost: a\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 ", nullptr},
           Case{bigHead, "HTTP/1.1 431 ", nullptr},
       }) {
    SCOPED_TRACE(c.request.substr(0, 80));
    const std::string answer = rawExchange(port, c.request, std::chrono::seconds(10));
    EXPECT_TRUE(answer.starts_with(c.status)) << answer.substr(0, 200);
    const std::string id = requestIdOf(answer);
    if (c.id) {
      EXPECT_EQ(id, c.id) << answer;
    } else {
      EXPECT_EQ(id.size(), 24u) << answer;
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
  }
  EXPECT_EQ(handled, 0);
}

TEST_F(ServerFixture, TheHeadLimitHoldsForTheWholeHeadHoweverItIsSplit) {
  const std::size_t limit = http::ServerSettings{}.maxHeadBytes;
  auto headOf = [](std::size_t bytes) {
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n";
    const std::string line = "X-Fill: " + std::string(54, 'v') + "\r\n";
    while (head.size() + 2 * line.size() + 2 <= bytes) head += line;
    return head + "X: " + std::string(bytes - head.size() - 7, 'v') + "\r\n\r\n";
  };
  ASSERT_EQ(headOf(limit).size(), limit);
  EXPECT_TRUE(rawExchange(port, headOf(limit), std::chrono::seconds(10)).starts_with("HTTP/1.1 200 "));
  for (std::size_t size : {limit + 1, limit + 3000, 2 * limit - 100}) {
    SCOPED_TRACE(size);
    const std::string answer = rawExchange(port, headOf(size), std::chrono::seconds(10));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer.substr(0, 100);
  }
}

// A client on the wire: sends its head and a body of 4 MiB from a thread of its own while the test
// reads what comes back.
struct Upload {
  std::string answer;
  bool sentAll = false;     // the whole body went out, no reset cut it
  bool orderlyEnd = false;  // the answer ended with the server's close, not a reset
};

Upload uploadWhileReading(unsigned short port, const std::string& head) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
#if defined(_WIN32)
  DWORD ms = 10000;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#endif
  Upload out;
  auto sender = std::async(std::launch::async, [&] {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(head), ec);
    const std::string body(4 << 20, 'x');
    if (!ec) asio::write(socket, asio::buffer(body), ec);
    return !ec;
  });
  boost::system::error_code ec;
  char chunk[4096];
  for (int i = 0; i < 100000 && !ec; ++i) {
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    out.answer.append(chunk, n);
  }
  out.orderlyEnd = ec == asio::error::eof;
  out.sentAll = sender.get();
  return out;
}

TEST(ServerRefusals, AreReadByAClientThatKeepsSendingItsBody) {
  http::ServerSettings settings;
  settings.headTimeout = std::chrono::seconds(60);
  LoopbackServer server(
      [](http::Request& r, http::Response& w) -> asio::awaitable<void> {
        auto body = co_await r.readBody(1 << 20);
        w.status = body.status == http::BodyStatus::tooLarge ? 413 : 200;
      },
      settings);
  const std::string big = std::to_string(4 << 20);
  struct Case {
    std::string head;
    const char* status;
  };
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + big + "\r\nContent-Length: 5\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12abc\r\n\r\n", "400"},
      {"POST /openapi/v1/%zz HTTP/1.1\r\nHost: a\r\nContent-Length: " + big + "\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a@b\r\nContent-Length: " + big + "\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "431"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + big + "\r\n\r\n", "413"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 80));
    const Upload got = uploadWhileReading(server.port(), c.head);
    EXPECT_TRUE(got.answer.starts_with(std::string("HTTP/1.1 ") + c.status + " ")) << got.answer.substr(0, 100);
    EXPECT_TRUE(got.sentAll);
    EXPECT_TRUE(got.orderlyEnd);
  }
}

// A handler that takes its time, and what it heard of its answers.
class SlowHandler : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds takes) {
    http::ServerSettings settings;
    // Far shorter than the handler takes: none of these may cut it.
    settings.headTimeout = std::chrono::milliseconds(200);
    settings.requestTimeout = std::chrono::milliseconds(400);
    settings.bodyStallTimeout = std::chrono::milliseconds(200);
    server = std::make_unique<LoopbackServer>(
        [this, takes](http::Request& r, http::Response& w) -> asio::awaitable<void> {
          auto body = co_await r.readBody(1 << 20);
          asio::steady_timer pause(co_await asio::this_coro::executor, takes);
          co_await pause.async_wait(asio::use_awaitable);
          w.body = "took its time, read " + std::to_string(body.data.size());
          w.delivered = [this](const http::Delivery& d) {
            std::lock_guard lock(mu);
            deliveries.push_back(d);
          };
        },
        settings);
  }
  std::vector<http::Delivery> delivered(std::size_t atLeast) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu);
        if (deliveries.size() >= atLeast) return deliveries;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mu);
    return deliveries;
  }

  std::unique_ptr<LoopbackServer> server;
  std::mutex mu;
  std::vector<http::Delivery> deliveries;
};

TEST_F(SlowHandler, GetsItsAnswerWrittenWhateverTheHeadAndBodyDeadlines) {
  start(std::chrono::milliseconds(1000));
  const std::string expected = "took its time, read 5";
  for (const std::string& request : {
           std::string("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
           std::string("POST / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello"),
       }) {
    SCOPED_TRACE(request);
    const std::string answer = rawExchange(server->port(), request, std::chrono::seconds(10));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  }
  const auto got = delivered(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].written);
  EXPECT_EQ(got[0].bodyBytes, std::string("took its time, read 0").size());
  EXPECT_TRUE(got[1].written);
  EXPECT_EQ(got[1].bodyBytes, expected.size());
}

TEST_F(SlowHandler, HearsThatItsAnswerWasNeverReceived) {
  start(std::chrono::milliseconds(300));
  {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server->port()});
    asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n")));
    // Gone with a reset before the answer is ready.
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();  // a socket's destructor would turn the linger off first
  }
  const auto got = delivered(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].written);
  EXPECT_EQ(got[0].bodyBytes, 0u);
}

// Answers the socket takes at once and ones it takes only as the client reads (a small receive
// buffer, pauses) arrive whole on a kept-alive connection, and the handler hears them delivered.
TEST(ServerAnswers, ArriveWholeToQuickAndSlowReaders) {
  std::mutex mu;
  std::vector<http::Delivery> deliveries;
  std::string body;
  LoopbackServer server([&](http::Request&, http::Response& w) -> asio::awaitable<void> {
    w.body = body;
    w.delivered = [&](const http::Delivery& d) {
      std::lock_guard lock(mu);
      deliveries.push_back(d);
    };
    co_return;
  });
  struct Case {
    const char* name;
    std::size_t size;
    std::chrono::milliseconds pause;  // after each 16 KiB the client reads
  };
  for (const Case& c : std::vector<Case>{
           {"small", 300, {}},
           {"large, read at once", 4 * 1024 * 1024, {}},
           {"large, read slowly", 4 * 1024 * 1024, std::chrono::milliseconds(1)},
       }) {
    SCOPED_TRACE(c.name);
    body.assign(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) body[i] = static_cast<char>((i * 7 + i / 4093) % 251);
    {
      std::lock_guard lock(mu);
      deliveries.clear();
    }
    asio::io_context io;
    tcp::socket socket(io);
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(16384));
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    for (int round = 0; round < 2; ++round) {
      asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n")));
      std::string in;
      boost::system::error_code ec;
      const std::size_t headSize = asio::read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n", ec);
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_NE(in.find("Content-Length: " + std::to_string(c.size) + "\r\n"), std::string::npos);
      std::string got = in.substr(headSize);
      char buf[16384];
      while (got.size() < c.size && !ec) {
        const std::size_t n = socket.read_some(asio::buffer(buf, std::min(sizeof buf, c.size - got.size())), ec);
        got.append(buf, n);
        if (c.pause.count()) std::this_thread::sleep_for(c.pause);
      }
      EXPECT_EQ(got.size(), c.size);
      EXPECT_TRUE(got == body) << "the answer's bytes differ";
    }
    eventually([&] {
      std::lock_guard lock(mu);
      return deliveries.size() == 2;
    });
    std::lock_guard lock(mu);
    ASSERT_EQ(deliveries.size(), 2u);
    for (const auto& d : deliveries) {
      EXPECT_TRUE(d.written);
      EXPECT_EQ(d.bodyBytes, c.size);
    }
  }
}

// Whether a TLS client from the address gets through its handshake.
bool handshakes(unsigned short port, const char* from) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> tls(io, ctx);
  tls.lowest_layer().open(tcp::v4());
  tls.lowest_layer().bind({asio::ip::make_address(from), 0});
  tls.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  tls.handshake(asio::ssl::stream_base::client, ec);
  return !ec;
}

TEST(ServerTLS, HandshakesInProgressAreBoundedPerAddressAndInAll) {
  TempDir dir;
  ASSERT_TRUE(writeSelfSigned(dir.file("cert.pem"), dir.file("key.pem"), {{"localhost"}, {"127.0.0.1"}},
                              std::chrono::system_clock::now()));
  auto context = http::TLSContext::load(dir.file("cert.pem"), dir.file("key.pem"));
  ASSERT_TRUE(context);
  http::ServerSettings settings;
  settings.tls = *context;
  settings.headTimeout = std::chrono::seconds(60);
  settings.maxHandshakesPerAddress = 1;
  settings.maxHandshakes = 2;
  LoopbackServer server([](http::Request&, http::Response& w) -> asio::awaitable<void> {
    w.body = "ok";
    co_return;
  },
                        settings);
  // A handshake that never goes on: the first bytes of a handshake record, and no more.
  struct Stalled {
    asio::io_context io;
    tcp::socket socket{io};
  };
  auto stalled = [&](const char* from) {
    auto s = std::make_unique<Stalled>();
    s->socket.open(tcp::v4());
    s->socket.bind({asio::ip::make_address(from), 0});
    s->socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    asio::write(s->socket, asio::buffer(std::string("\x16\x03\x01\x02\x00\x01", 6)));
    return s;
  };
  // A handshake from the address, once the server is done with it (its connection gone): a client
  // ends its handshake a moment before the server does.
  auto probe = [&](const char* from, std::size_t open) {
    const bool ok = handshakes(server.port(), from);
    for (int i = 0; i < 1000 && server.server().connectionCount() > open; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ok;
  };
  auto opened = [&](std::size_t open) {
    for (int i = 0; i < 1000 && server.server().connectionCount() != open; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  EXPECT_TRUE(probe("127.0.0.1", 0)) << "one at a time is always served";
  auto a = stalled("127.0.0.1");
  opened(1);
  // The server counts it once it has read its first bytes.
  for (int i = 0; i < 200 && probe("127.0.0.1", 1); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(probe("127.0.0.1", 1)) << "a second from one address";
  EXPECT_TRUE(probe("127.0.0.2", 1)) << "another address";
  auto b = stalled("127.0.0.2");
  opened(2);
  for (int i = 0; i < 200 && probe("127.0.0.3", 2); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(probe("127.0.0.3", 2)) << "a third in all";
  a.reset();
  opened(1);
  bool again = false;
  for (int i = 0; i < 200 && !(again = probe("127.0.0.1", 1)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(again) << "room once the stalled one has gone";
}

}  // namespace
}  // namespace tavo::testing
