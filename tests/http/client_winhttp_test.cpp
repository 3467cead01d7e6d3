// https on Windows goes through WinHTTP. Its peers here are started outside the test program by
// scripts/test-windows, which passes their ports: a TLS server whose certificate (made for
// 127.0.0.1) no trusted root signs, and a listener that accepts and never answers. Without them the
// tests are skipped.
#if defined(_WIN32)
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "http/client.hpp"

namespace tavo::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class WinHttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tls = std::getenv("TAVO_TEST_TLS_PORT");
    const char* silent = std::getenv("TAVO_TEST_SILENT_PORT");
    if (!tls || !silent) GTEST_SKIP() << "no TLS peers (scripts/test-windows starts them)";
    tlsPort = tls;
    silentPort = silent;
    thread = std::thread([this] { ioc.run(); });
  }
  void TearDown() override {
    work.reset();
    if (thread.joinable()) thread.join();
  }
  Result<ClientResponse> get(Client& client, const std::string& url) {
    return asio::co_spawn(
               ioc,
               [&]() -> asio::awaitable<Result<ClientResponse>> {
                 OutgoingRequest q{"GET", url, {}, {}};
                 co_return co_await client.send(std::move(q), 1024);
               },
               asio::use_future)
        .get();
  }

  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(ioc)};
  std::thread thread;
  std::string tlsPort, silentPort;
};

TEST_F(WinHttpClient, RefusesACertificateNoTrustedRootSigned) {
  Client client(ioc.get_executor(), 10s);
  auto r = get(client, "https://127.0.0.1:" + tlsPort + "/x");
  // Reaching the server's answer ("ok") would mean the peer went unchecked. (Under Wine the
  // handshake completes and WinHTTP's check of the chain fails with "invalid CA", reported to the
  // caller as a secure channel error.)
  ASSERT_FALSE(r) << "status " << r->status << " body " << r->body;
  EXPECT_NE(r.error().text().find("https://127.0.0.1:" + tlsPort + "/x"), std::string::npos) << r.error().text();
}

TEST_F(WinHttpClient, GivesUpOnASilentServerAtTheTimeLimit) {
  Client client(ioc.get_executor(), 1s);
  auto start = std::chrono::steady_clock::now();
  auto r = get(client, "https://127.0.0.1:" + silentPort + "/x");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace tavo::http
#endif
