// The HTTPS listener's TLS settings as a client sees them: which key exchanges and signatures it
// accepts, that it hands out no session tickets, that a client cannot keep it busy with handshake
// messages after the handshake, and that a kept-alive connection is served after it was idle.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/crypto.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/service.hpp"
#include "host/tls_files.hpp"
#include "http/tls.hpp"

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

constexpr const char* kRequest = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

// One blocking OpenSSL client connection to 127.0.0.1:port; every read and write gives up after 5 s.
class TLSClient {
 public:
  TLSClient(unsigned short port, const std::function<void(SSL_CTX*)>& configure) {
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
    configure(ctx_);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
    SSL_set_tlsext_host_name(ssl_, "localhost");
  }
  ~TLSClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  bool handshake() {
    ERR_clear_error();
    return SSL_connect(ssl_) == 1;
  }
  // Sends the request and reads until the server ends the connection (at most 64 KiB).
  std::string exchange(const std::string& request = kRequest) {
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return {};
    std::string answer;
    char buf[4096];
    for (int n; answer.size() < 65536 && (n = SSL_read(ssl_, buf, sizeof buf)) > 0;) answer.append(buf, n);
    return answer;
  }
  SSL* ssl() { return ssl_; }

  // From now on records are written to memory and sent by send, so that a test chooses where
  // they are cut.
  void holdRecords() { SSL_set0_wbio(ssl_, BIO_new(BIO_s_mem())); }
  // Sends the records SSL_write made of request (after holdRecords): the first `first` bytes, then
  // after pause the rest.
  bool send(const std::string& request, std::size_t first = 0,
            std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return false;
    char* data = nullptr;
    const long size = BIO_get_mem_data(SSL_get_wbio(ssl_), &data);
    std::string records(data, static_cast<std::size_t>(size));
    (void)BIO_reset(SSL_get_wbio(ssl_));
    boost::system::error_code ec;
    first = std::min(first, records.size());
    asio::write(socket_, asio::buffer(records.data(), first), ec);
    if (first > 0) std::this_thread::sleep_for(pause);
    asio::write(socket_, asio::buffer(records.data() + first, records.size() - first), ec);
    return !ec;
  }
  // One answer on a kept-alive connection: its head and a body of its Content-Length (at most 64 KiB).
  std::string answer() {
    std::string got;
    char buf[4096];
    for (int n; got.size() < 65536 && (n = SSL_read(ssl_, buf, sizeof buf)) > 0;) {
      got.append(buf, n);
      const auto end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const auto at = got.find("Content-Length: ");
      if (at == std::string::npos || at > end) break;
      if (got.size() >= end + 4 + std::stoul(got.substr(at + 16))) break;
    }
    return got;
  }
  // Whether the server ends the connection before the client's 5 s read limit.
  bool endedByServer() {
    const auto from = std::chrono::steady_clock::now();
    char c;
    return SSL_read(ssl_, &c, 1) <= 0 && std::chrono::steady_clock::now() - from < std::chrono::seconds(4);
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_{ioc_};
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

bool answeredOK(const std::string& answer) { return answer.starts_with("HTTP/1.1 200 "); }

class TLSListener : public ::testing::Test {
 protected:
  virtual http::ServerSettings baseSettings() const { return {}; }
  void SetUp() override {
    // As the service does, so that what is tested is the listener's own settings, not the
    // machine's OpenSSL configuration (without effect once OpenSSL has started in this process).
    crypto::startWithoutSystemConfig();
    const auto cert = dir.file("cert.pem"), key = dir.file("key.pem");
    ASSERT_TRUE(writeSelfSigned(cert, key, {{"localhost"}, {"127.0.0.1"}}, std::chrono::system_clock::now()));
    auto tls = http::TLSContext::load(cert, key);
    ASSERT_TRUE(tls) << tls.error().text();
    http::ServerSettings settings = baseSettings();
    settings.tls = *tls;
    server = std::make_unique<LoopbackServer>(
        [this](http::Request&, http::Response& w) -> asio::awaitable<void> {
          ++answered;
          w.body = "ok";
          co_return;
        },
        settings);
  }

  std::atomic<int> answered{0};
  TempDir dir;
  std::unique_ptr<LoopbackServer> server;
};

TEST_F(TLSListener, OnlyCheapKeyExchangesAndSignatures) {
  struct Case {
    const char* name;
    int version;
    const char* groups;
    const char* sigalgs;  // null: the client's default
    int group;            // the group agreed on; 0: the handshake fails
  };
  for (const auto& c : std::vector<Case>{
           {"X25519", TLS1_3_VERSION, "X25519", nullptr, NID_X25519},
           {"P-256", TLS1_3_VERSION, "P-256", nullptr, NID_X9_62_prime256v1},
           {"a finite-field group only", TLS1_3_VERSION, "ffdhe8192", nullptr, 0},
           {"every finite-field group", TLS1_3_VERSION, "ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192", nullptr,
            0},
           {"P-384 only", TLS1_3_VERSION, "P-384", nullptr, 0},
           {"a finite-field share first is asked again for X25519", TLS1_3_VERSION, "ffdhe8192:X25519", nullptr,
            NID_X25519},
           // On TLS 1.2 the groups name the certificate's curve too (P-256 here); the service prefers X25519.
           {"TLS 1.2 X25519", TLS1_2_VERSION, "P-256:X25519", nullptr, NID_X25519},
           {"TLS 1.2 P-256", TLS1_2_VERSION, "P-256", nullptr, NID_X9_62_prime256v1},
           {"TLS 1.2 P-384 only", TLS1_2_VERSION, "P-384", nullptr, 0},
           {"TLS 1.2 a finite-field group only", TLS1_2_VERSION, "ffdhe8192", nullptr, 0},
           {"TLS 1.2 ECDSA with SHA-384", TLS1_2_VERSION, "P-256", "ECDSA+SHA384", NID_X9_62_prime256v1},
           {"TLS 1.2 ECDSA with SHA-224 only", TLS1_2_VERSION, "P-256", "ECDSA+SHA224", 0},
       }) {
    SCOPED_TRACE(c.name);
    TLSClient client(server->port(), [&](SSL_CTX* ctx) {
      SSL_CTX_set_min_proto_version(ctx, c.version);
      SSL_CTX_set_max_proto_version(ctx, c.version);
      ASSERT_EQ(SSL_CTX_set1_groups_list(ctx, c.groups), 1);
      if (c.sigalgs) {
        ASSERT_EQ(SSL_CTX_set1_sigalgs_list(ctx, c.sigalgs), 1);
      }
    });
    const bool done = client.handshake();
    EXPECT_EQ(done, c.group != 0);
    if (!done) {
      continue;
    }
    EXPECT_EQ(SSL_get_negotiated_group(client.ssl()), c.group);
    EXPECT_TRUE(answeredOK(client.exchange()));
  }
}

TEST_F(TLSListener, NoSessionIsResumed) {
  // TLS 1.3: no ticket comes with the answer.
  {
    TLSClient client(server->port(), [](SSL_CTX* ctx) { SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION); });
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(answeredOK(client.exchange()));
    SSL_SESSION* session = SSL_get1_session(client.ssl());
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(SSL_SESSION_is_resumable(session));
    SSL_SESSION_free(session);
  }
  // TLS 1.2: a second connection offering the first one's session gets a full handshake.
  SSL_SESSION* first = nullptr;
  auto tls12 = [](SSL_CTX* ctx) { SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION); };
  {
    TLSClient client(server->port(), tls12);
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(answeredOK(client.exchange()));
    first = SSL_get1_session(client.ssl());
  }
  ASSERT_NE(first, nullptr);
  TLSClient again(server->port(), tls12);
  SSL_set_session(again.ssl(), first);
  SSL_SESSION_free(first);
  ASSERT_TRUE(again.handshake());
  EXPECT_FALSE(SSL_session_reused(again.ssl()));
  EXPECT_TRUE(answeredOK(again.exchange()));
}

TEST_F(TLSListener, HandshakeMessagesAfterTheHandshakeAreBounded) {
  auto tls13 = [](SSL_CTX* ctx) { SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION); };
  // Sends n key updates (each asking for one back), each on its own, then the request.
  auto afterKeyUpdates = [&](int n) {
    TLSClient client(server->port(), tls13);
    if (!client.handshake()) return std::string("no handshake");
    for (int i = 0; i < n; ++i)
      if (SSL_key_update(client.ssl(), SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(client.ssl()) != 1) break;
    return client.exchange();
  };
  EXPECT_TRUE(answeredOK(afterKeyUpdates(4)));
  EXPECT_FALSE(answeredOK(afterKeyUpdates(200)));

  // TLS 1.2 renegotiation is refused.
  TLSClient client(server->port(), [](SSL_CTX* ctx) { SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION); });
  ASSERT_TRUE(client.handshake());
  ASSERT_EQ(SSL_renegotiate(client.ssl()), 1);
  EXPECT_NE(SSL_do_handshake(client.ssl()), 1);
}

class KeptAliveTLS : public TLSListener {
 protected:
  http::ServerSettings baseSettings() const override {
    http::ServerSettings s;
    s.idleBufferHold = std::chrono::milliseconds(0);  // the read is cancelled at the loop's next tick
    s.idleTimeout = std::chrono::milliseconds(2000);  // well past the pauses below, on a slow machine too
    return s;
  }
};

TEST_F(KeptAliveTLS, IsServedAfterItsIdleReadWasCancelledEvenInsideARecord) {
  const std::string get = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    answered = 0;
    TLSClient client(server->port(), [&](SSL_CTX* ctx) {
      SSL_CTX_set_min_proto_version(ctx, version);
      SSL_CTX_set_max_proto_version(ctx, version);
    });
    ASSERT_TRUE(client.handshake());
    client.holdRecords();
    ASSERT_TRUE(client.send(get));
    EXPECT_TRUE(answeredOK(client.answer()));
    // The next record arrives cut in two, the idle read cancelled in between (a few of the loop's
    // ticks): OpenSSL holds the first part meanwhile and the read that follows finishes the record.
    ASSERT_TRUE(client.send(get, 9, std::chrono::milliseconds(450)));
    EXPECT_TRUE(answeredOK(client.answer()));
    // Idle with nothing sent: the read is cancelled and the connection waits without a buffer.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    ASSERT_TRUE(client.send(get));
    EXPECT_TRUE(answeredOK(client.answer()));
    // The idle time-out still ends it.
    EXPECT_TRUE(client.endedByServer());
    EXPECT_EQ(answered, 3);
  }
}

}  // namespace
}  // namespace tavo::testing
