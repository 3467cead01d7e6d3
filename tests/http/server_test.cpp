// The HTTP server's own refusals: malformed request lines and Host headers, before any handler runs.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "fakes/loopback_server.hpp"
#include "fakes/service.hpp"

namespace tavo::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

}  // namespace
}  // namespace tavo::testing
