// The server's TLS stream against a blocking OpenSSL client on loopback: the handshake over bytes
// read before it, answers in as few records as their bytes need, large answers to a slow reader,
// a read while a write waits on the client, the two ways a connection ends, answers through the
// server whole to quick and slow readers, and connections whose client vanishes ending by their
// deadlines.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/crypto.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/run.hpp"
#include "fakes/service.hpp"
#include "host/tls_files.hpp"
#include "http/tls.hpp"
#include "http/tls_stream.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <sys/time.h>
#endif

namespace tavo::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMiB = 1024 * 1024;

// Bytes no shift or repetition of a block leaves in place.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4093) % 251);
  return s;
}

void setBuffers(tcp::socket& s, int receive, int send) {
  if (receive) s.set_option(asio::socket_base::receive_buffer_size(receive));
  if (send) s.set_option(asio::socket_base::send_buffer_size(send));
}

// One blocking OpenSSL client connection to 127.0.0.1:port; each read and write gives up after
// 5 s. It counts the records of application data it receives after the handshake.
class Client {
 public:
  explicit Client(unsigned short port, int receiveBuffer = 0) {
    socket_.open(tcp::v4());
    setBuffers(socket_, receiveBuffer, 0);
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
#if defined(_WIN32)
    DWORD limit = 5000;
    const char* value = reinterpret_cast<const char*>(&limit);
#else
    timeval limit{5, 0};
    const void* value = &limit;
#endif
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, value, sizeof limit);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, value, sizeof limit);
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_msg_callback(ctx_, countRecord);
    ssl_ = SSL_new(ctx_);
    SSL_set_msg_callback_arg(ssl_, this);
    SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
  }
  ~Client() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool handshake() {
    ERR_clear_error();
    const bool done = SSL_connect(ssl_) == 1;
    records_ = 0;
    return done;
  }
  bool send(std::string_view bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // Reads until n bytes have come or the connection ends, chunk bytes a call, pausing after each.
  std::string read(std::size_t n, std::size_t chunk = 65536, std::chrono::milliseconds pause = {}) {
    std::string got;
    std::string buf(chunk, '\0');
    while (got.size() < n) {
      const int r = SSL_read(ssl_, buf.data(), static_cast<int>(std::min(chunk, n - got.size())));
      if (r <= 0) {
        lastError_ = SSL_get_error(ssl_, r);
        break;
      }
      got.append(buf.data(), static_cast<std::size_t>(r));
      if (pause.count()) std::this_thread::sleep_for(pause);
    }
    return got;
  }
  int lastError() const { return lastError_; }
  int records() const { return records_; }
  SSL* ssl() { return ssl_; }
  tcp::socket& socket() { return socket_; }

 private:
  static void countRecord(int written, int, int type, const void* buf, std::size_t len, SSL*, void* arg) {
    if (!written && type == SSL3_RT_HEADER && len > 0 &&
        static_cast<const unsigned char*>(buf)[0] == SSL3_RT_APPLICATION_DATA)
      ++static_cast<Client*>(arg)->records_;
  }

  asio::io_context ioc_;
  tcp::socket socket_{ioc_};
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::atomic<int> records_{0};
  int lastError_ = SSL_ERROR_NONE;
};

std::shared_ptr<http::TLSContext> testContext(const TempDir& dir) {
  // As the service does: the listener's own settings, not the machine's OpenSSL configuration.
  crypto::startWithoutSystemConfig();
  const auto cert = dir.file("cert.pem"), key = dir.file("key.pem");
  if (!writeSelfSigned(cert, key, {{"localhost"}, {"127.0.0.1"}}, std::chrono::system_clock::now())) return nullptr;
  auto tls = http::TLSContext::load(cert, key);
  return tls ? *tls : nullptr;
}

class TLSStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context = testContext(dir);
    ASSERT_NE(context, nullptr);
  }

  // Serves one connection with server on this thread while client runs on a thread of its own;
  // each side is bounded (the client by its socket's time-outs).
  void run(std::function<asio::awaitable<void>(tcp::socket&)> server, std::function<void(unsigned short)> client) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const unsigned short port = acceptor.local_endpoint().port();
    bool served = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [ec, socket] = co_await acceptor.async_accept(tuple);
          EXPECT_FALSE(ec) << ec.message();
          if (ec) co_return;
          co_await server(socket);
          served = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    std::thread peer([&] { client(port); });
    io.run_for(std::chrono::seconds(30));
    peer.join();
    EXPECT_TRUE(served) << "the server's side did not finish";
  }

  // What the server does first: reads the first bytes (at most preRead), then hands them to the
  // handshake. Null when it failed.
  asio::awaitable<std::unique_ptr<http::TLSStream>> start(tcp::socket& socket, std::size_t preRead = 4096) {
    std::string first(preRead, '\0');
    auto [readError, n] = co_await socket.async_read_some(asio::buffer(first), tuple);
    EXPECT_FALSE(readError) << readError.message();
    if (readError) co_return nullptr;
    auto tls = http::TLSStream::make(socket, context->native());
    EXPECT_NE(tls, nullptr);
    if (!tls) co_return nullptr;
    auto [ec, used] = co_await tls->async_handshake(asio::buffer(first.data(), n), tuple);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(used, n) << "the handshake takes every byte read before it";
    if (ec) co_return nullptr;
    co_return tls;
  }

  // Reads a request up to its blank line.
  static asio::awaitable<std::string> readHead(http::TLSStream& tls) {
    std::string head;
    char buf[512];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      auto [ec, n] = co_await tls.async_read_some(asio::buffer(buf), tuple);
      if (ec) break;
      head.append(buf, n);
    }
    co_return head;
  }

  TempDir dir;
  std::shared_ptr<http::TLSContext> context;
};

TEST_F(TLSStreamTest, AnswersAfterAHandshakeOverTheBytesReadBeforeIt_InAsFewRecordsAsTheyNeed) {
  const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: ";
  // Whole ClientHello, its record header, one byte: the handshake reads on from the socket.
  for (std::size_t preRead : {std::size_t(4096), std::size_t(5), std::size_t(1)}) {
    for (std::size_t bodySize : {std::size_t(3000), kMiB}) {
      SCOPED_TRACE("read before the handshake: " + std::to_string(preRead) + ", body " + std::to_string(bodySize));
      const std::string answerHead = head + std::to_string(bodySize) + "\r\n\r\n";
      const std::string body = pattern(bodySize);
      std::size_t written = 0;
      run(
          [&](tcp::socket& socket) -> asio::awaitable<void> {
            auto tls = co_await start(socket, preRead);
            if (!tls) co_return;
            EXPECT_EQ(co_await readHead(*tls), request);
            // Head and body as two buffers, as every answer is written.
            std::array<asio::const_buffer, 2> answer{asio::buffer(answerHead), asio::buffer(body)};
            auto [ec, n] = co_await asio::async_write(*tls, answer, tuple);
            EXPECT_FALSE(ec) << ec.message();
            written = n;
          },
          [&](unsigned short port) {
            Client client(port);
            ASSERT_TRUE(client.handshake());
            ASSERT_TRUE(client.send(request));
            const std::string got = client.read(answerHead.size() + body.size());
            EXPECT_TRUE(got == answerHead + body) << "answer of " << got.size() << " bytes differs";
            const std::size_t bytes = answerHead.size() + body.size();
            EXPECT_EQ(client.records(), static_cast<int>((bytes + 16383) / 16384));
          });
      EXPECT_EQ(written, answerHead.size() + body.size());
    }
  }
}

TEST_F(TLSStreamTest, ASlowClientReadsALargeAnswerWhole) {
  const std::string body = pattern(4 * kMiB);
  std::size_t written = 0;
  run(
      [&](tcp::socket& socket) -> asio::awaitable<void> {
        // Small buffers on both sides, so that the answer waits on the client over and over.
        setBuffers(socket, 0, 16384);
        auto tls = co_await start(socket);
        if (!tls) co_return;
        auto [ec, n] = co_await asio::async_write(*tls, asio::buffer(body), tuple);
        EXPECT_FALSE(ec) << ec.message();
        written = n;
      },
      [&](unsigned short port) {
        Client client(port, 16384);
        ASSERT_TRUE(client.handshake());
        const std::string got = client.read(body.size(), 16384, std::chrono::milliseconds(2));
        EXPECT_EQ(got.size(), body.size());
        EXPECT_TRUE(got == body) << "the answer's bytes differ";
      });
  EXPECT_EQ(written, body.size());
}

TEST_F(TLSStreamTest, ReadsWhileAWriteWaitsOnTheClient) {
  const std::string body = pattern(8 * kMiB);
  std::promise<void> readDone;
  auto readDoneSeen = readDone.get_future();
  run(
      [&](tcp::socket& socket) -> asio::awaitable<void> {
        setBuffers(socket, 0, 16384);
        auto tls = co_await start(socket);
        if (!tls) co_return;
        std::optional<std::pair<error_code, std::size_t>> wrote;
        asio::co_spawn(
            socket.get_executor(),
            [&]() -> asio::awaitable<void> {
              auto [ec, n] = co_await asio::async_write(*tls, asio::buffer(body), tuple);
              wrote.emplace(ec, n);
            },
            asio::detached);
        char buf[64];
        auto [ec, n] = co_await tls->async_read_some(asio::buffer(buf), tuple);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(std::string(buf, n), "ping");
        EXPECT_FALSE(wrote) << "the answer cannot be written before the client reads";
        readDone.set_value();
        // The client reads the answer now, then says so.
        std::tie(ec, n) = co_await tls->async_read_some(asio::buffer(buf), tuple);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(std::string(buf, n), "read");
        // The write holds the stream: it must be over before the stream goes.
        if (!wrote) socket.close();
        asio::steady_timer pause(socket.get_executor());
        for (int i = 0; i < 500 && !wrote; ++i) {
          pause.expires_after(std::chrono::milliseconds(10));
          co_await pause.async_wait(tuple);
        }
        EXPECT_TRUE(wrote);
        if (!wrote) co_return;
        EXPECT_FALSE(wrote->first) << wrote->first.message();
        EXPECT_EQ(wrote->second, body.size());
      },
      [&](unsigned short port) {
        Client client(port, 16384);
        ASSERT_TRUE(client.handshake());
        ASSERT_TRUE(client.send("ping"));
        ASSERT_EQ(readDoneSeen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const std::string got = client.read(body.size());
        EXPECT_TRUE(got == body) << "answer of " << got.size() << " bytes differs";
        EXPECT_TRUE(client.send("read"));
      });
}

TEST_F(TLSStreamTest, TellsACloseNotifyFromACutConnection) {
  struct Case {
    const char* name;
    bool clientCloses;        // first: the client (with close_notify or by closing its socket)
    bool clientNotifies;      // the client sends close_notify
    error_code serverReads;   // what the server's read ends with, when the client goes first
  };
  for (const Case& c : std::vector<Case>{
           {"the client's close_notify", true, true, asio::error::eof},
           {"the client closes its socket", true, false, asio::ssl::error::stream_truncated},
           {"the server's close_notify, answered", false, true, {}},
       }) {
    SCOPED_TRACE(c.name);
    run(
        [&](tcp::socket& socket) -> asio::awaitable<void> {
          auto tls = co_await start(socket);
          if (!tls) co_return;
          if (c.clientCloses) {
            char buf[16];
            auto [ec, n] = co_await tls->async_read_some(asio::buffer(buf), tuple);
            EXPECT_EQ(ec, c.serverReads) << ec.message();
            if (!c.clientNotifies) co_return;
          }
          // Sends ours; completes without error once the client's has come.
          auto [ec] = co_await tls->async_shutdown(tuple);
          EXPECT_FALSE(ec) << ec.message();
        },
        [&](unsigned short port) {
          Client client(port);
          ASSERT_TRUE(client.handshake());
          if (c.clientCloses && !c.clientNotifies) {
            client.socket().close();
            return;
          }
          if (c.clientCloses) {
            EXPECT_EQ(SSL_shutdown(client.ssl()), 0);
          }
          // The server's close_notify ends what the client reads cleanly.
          EXPECT_EQ(client.read(1), "");
          EXPECT_EQ(client.lastError(), SSL_ERROR_ZERO_RETURN);
          if (!c.clientCloses) {
            EXPECT_EQ(SSL_shutdown(client.ssl()), 1);
          }
        });
  }
}

// Through the server: answers written at once where the socket takes them, the rest as the client
// reads, arrive whole on a kept-alive connection, in as few records as their bytes need, and the
// handler hears them delivered.
TEST(TLSServerConnection, AnswersArriveWholeToQuickAndSlowReaders) {
  TempDir dir;
  auto context = testContext(dir);
  ASSERT_NE(context, nullptr);
  http::ServerSettings settings;
  settings.tls = context;
  std::mutex mu;
  std::vector<http::Delivery> deliveries;
  std::string body;
  LoopbackServer server(
      [&](http::Request&, http::Response& w) -> asio::awaitable<void> {
        w.body = body;
        w.delivered = [&](const http::Delivery& d) {
          std::lock_guard lock(mu);
          deliveries.push_back(d);
        };
        co_return;
      },
      settings);
  struct Case {
    const char* name;
    std::size_t size;
    std::chrono::milliseconds pause;  // after each 16 KiB the client reads
  };
  for (const Case& c : std::vector<Case>{
           {"small", 300, {}},
           {"a record and a bit", 16500, {}},
           {"large, read at once", 4 * kMiB, {}},
           {"large, read slowly", 4 * kMiB, std::chrono::milliseconds(1)},
       }) {
    SCOPED_TRACE(c.name);
    body = pattern(c.size);
    {
      std::lock_guard lock(mu);
      deliveries.clear();
    }
    Client client(server.port(), 16384);
    ASSERT_TRUE(client.handshake());
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
        const std::string byte = client.read(1);
        if (byte.empty()) break;
        head += byte;
      }
      ASSERT_NE(head.find("Content-Length: " + std::to_string(c.size) + "\r\n"), std::string::npos) << head;
      const std::string got = client.read(c.size, 16384, c.pause);
      EXPECT_EQ(got.size(), c.size);
      EXPECT_TRUE(got == body) << "the answer's bytes differ";
    }
    if (c.size < 16384) {
      EXPECT_EQ(client.records(), 2) << "head and body in one record per answer";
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

// Through the server: a connection whose client stops mid-handshake or mid-answer, or goes with a
// reset, ends by its deadline, and the handler hears that its answer was not delivered.
TEST(TLSServerConnection, EndsByItsDeadlineWhenTheClientVanishes) {
  TempDir dir;
  auto context = testContext(dir);
  ASSERT_NE(context, nullptr);
  http::ServerSettings settings;
  settings.tls = context;
  settings.headTimeout = std::chrono::milliseconds(300);
  settings.writeTimeout = std::chrono::milliseconds(300);
  std::mutex mu;
  std::vector<http::Delivery> deliveries;
  // More than the socket buffers of both sides hold, so that the answer waits on the client.
  const std::string body = pattern(16 * kMiB);
  LoopbackServer server(
      [&](http::Request&, http::Response& w) -> asio::awaitable<void> {
        w.body = body;
        w.delivered = [&](const http::Delivery& d) {
          std::lock_guard lock(mu);
          deliveries.push_back(d);
        };
        co_return;
      },
      settings);
  auto connections = [&] { return server.server().connectionCount(); };
  struct Case {
    const char* name;
    bool handshakes;  // false: stops after the first bytes of its ClientHello
    bool resets;      // false: stays connected and silent
  };
  for (const Case& c : std::vector<Case>{
           {"silent mid-handshake", false, false},
           {"reset mid-handshake", false, true},
           {"stops reading mid-answer", true, false},
           {"reset mid-answer", true, true},
       }) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      deliveries.clear();
    }
    Client client(server.port(), 16384);
    if (c.handshakes) {
      ASSERT_TRUE(client.handshake());
      ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
      EXPECT_EQ(client.read(65536).size(), 65536u);
    } else {
      asio::write(client.socket(), asio::buffer(std::string("\x16\x03\x01\x02\x00\x01", 6)));
    }
    ASSERT_TRUE(eventually([&] { return connections() == 1; }));
    if (c.resets) {
      client.socket().set_option(asio::socket_base::linger(true, 0));
      client.socket().close();
    }
    EXPECT_TRUE(eventually([&] { return connections() == 0; })) << "the connection is still open";
    if (c.handshakes) {
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return !deliveries.empty();
      }));
      std::lock_guard lock(mu);
      EXPECT_FALSE(deliveries[0].written);
      EXPECT_LT(deliveries[0].bodyBytes, body.size());
    }
  }
}

}  // namespace
}  // namespace tavo::testing
