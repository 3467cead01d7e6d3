// Request framing: where one request ends and the next begins must never be in doubt. The head
// rules on their own, then hostile streams against a real server whose handler must never see a
// request that was hidden in another's body.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>
#include <mutex>
#include <vector>

#include "fakes/loopback_server.hpp"
#include "fakes/service.hpp"
#include "http/framing.hpp"

namespace tavo::testing {
namespace {

namespace asio = boost::asio;
using Verdict = http::HeadCheck::Verdict;

TEST(HeadCheck, ReadsHeadsLineByLine) {
  struct Case {
    std::string head;
    Verdict verdict;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", Verdict::ok},
      {"\r\nGET / HTTP/1.1\r\nHost: a\r\nX-Empty:\r\nX-Tab:\tv\t\r\n\r\nBODY", Verdict::ok},
      {"GET / HTTP/1.1\r\nX-Latin: caf\xc3\xa9\r\n\r\n", Verdict::ok},  // obs-text is allowed
      {"GET / HTTP/1.1\r\nHost: a\r\n", Verdict::incomplete},
      {"GET / HTTP/1.1\r\nHost: a\r", Verdict::incomplete},
      {"GET / HTTP/1.1\r\nHo", Verdict::incomplete},
      {"GET / HTTP/1.1\rHost: a\r\n\r\n", Verdict::bad},                        // bare CR ends the request line
      {"GET / HTTP/1.1\r\nHost: a\rX: b\r\n\r\n", Verdict::bad},                // bare CR in a field line
      {"GET / HTTP/1.1\r\nHost: a\rX", Verdict::bad},                           // ...known before the head ends
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\r\n", Verdict::bad},                    // bare CR in the blank line
      {"\rGET / HTTP/1.1\r\n\r\n", Verdict::bad},                               // bare CR before the request line
      {"GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n", Verdict::bad},                // bare LF
      {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", Verdict::bad},                   // obs-fold
      {"GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", Verdict::bad},                  // obs-fold with a tab
      {"GET / HTTP/1.1\r\n X", Verdict::bad},                                   // ...known at its first byte
      {"GET / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n", Verdict::bad},  // space before the colon
      {"GET / HTTP/1.1\r\nX Y: z\r\n\r\n", Verdict::bad},
      {"GET / HTTP/1.1\r\nX(: z", Verdict::bad},
      {"GET / HTTP/1.1\r\n: z\r\n\r\n", Verdict::bad},  // empty name
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", Verdict::bad},
      {"GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n", Verdict::bad},  // control character in a value
      {"GET / HTTP/1.1\r\nX: a\x7fz\r\n\r\n", Verdict::bad},
      {std::string("GET / HTTP/1.1\r\nX: a\0z\r\n\r\n", 27), Verdict::bad},
      {"GET / HTTP/1.1\r\nTransfer-Encoding:\x0b"
       "chunked\r\n\r\n",
       Verdict::bad},
      {"GET /\r\n", Verdict::bad},
      {"GET / HT\x02", Verdict::bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.head));
    const auto check = http::checkHead(c.head);
    EXPECT_EQ(check.verdict, c.verdict);
    if (c.verdict == Verdict::ok) {
      EXPECT_EQ(c.head.substr(check.size - 4, 4), "\r\n\r\n");
    }
  }
}

TEST(HeadCheck, TransferEncodingMustBeExactlyChunkedInHttp11) {
  struct Case {
    std::vector<std::string_view> values;
    unsigned version;
    bool accepted;
  };
  const Case cases[] = {
      {{}, 11, true},
      {{}, 10, true},
      {{"chunked"}, 11, true},
      {{"Chunked "}, 11, true},
      {{"chunked,"}, 11, true},  // an empty list element carries nothing
      {{"chunked"}, 10, false},
      {{"gzip"}, 11, false},
      {{"identity"}, 11, false},
      {{"xchunked"}, 11, false},
      {{"chunked, identity"}, 11, false},
      {{"gzip, chunked"}, 11, false},
      {{"chunked, chunked"}, 11, false},
      {{"chunked", "chunked"}, 11, false},
      {{"gzip", "chunked"}, 11, false},
      {{""}, 11, false},
      {{"chunked;q=1"}, 11, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    EXPECT_EQ(http::transferEncodingAccepted(c.values.data(), c.values.size(), c.version), c.accepted);
  }
}

TEST(HeadCheck, HostIsAnAuthorityWithoutUserInformation) {
  for (std::string_view good :
       {"a", "store-pc:7781", "127.0.0.1", "[::1]:7781", "", "a.b.c:80", "Store-PC.local:65535", "a:", ":80", "a%41"})
    EXPECT_TRUE(http::hostAccepted(good)) << good;
  for (std::string_view bad :
       {"a b/c@d", "user@a", "a/b", "a:b", "[::1", "a?b", "a#b", "a b", "a:80x", "a:8 0", "a.b:80:81", "a\\b"})
    EXPECT_FALSE(http::hostAccepted(bad)) << bad;
}

// The Request a head makes, or none: the head is parsed as the server parses it.
std::optional<http::Request> assembled(std::string_view head) {
  boost::beast::http::request_parser<boost::beast::http::empty_body> parser;
  boost::system::error_code ec;
  parser.put(asio::buffer(head.data(), head.size()), ec);
  EXPECT_FALSE(ec) << ec.message();
  return http::assembleRequest(parser.get());
}

TEST(RequestAssembly, MakesTheRequestOrRefusesAHeadInDoubt) {
  auto plain = assembled("GET /api/v1/devices HTTP/1.1\r\nHost: a\r\nX-One: 1\r\nx-two: 2\r\n\r\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->method, "GET");
  EXPECT_EQ(plain->target, "/api/v1/devices");
  EXPECT_EQ(plain->path, "/api/v1/devices");
  EXPECT_EQ(plain->rawPath, "/api/v1/devices");
  EXPECT_EQ(plain->rawQuery, "");
  ASSERT_EQ(plain->headers.items().size(), 3u);  // in arrival order, names as sent
  EXPECT_EQ(plain->headers.items()[1].first, "X-One");
  EXPECT_EQ(plain->headers.items()[2].first, "x-two");
  EXPECT_EQ(plain->bodySource, nullptr);

  auto query = assembled("GET /a%20b/c?x=1%262#frag HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->rawPath, "/a%20b/c");
  EXPECT_EQ(query->path, "/a b/c");
  EXPECT_EQ(query->rawQuery, "x=1%262");

  EXPECT_TRUE(assembled("GET / HTTP/1.0\r\n\r\n"));  // HTTP/1.0 needs no Host
  EXPECT_TRUE(assembled("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"));
  for (std::string_view refused : {
           "GET / HTTP/1.1\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: user@a\r\n\r\n",
           "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
           "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n",
       })
    EXPECT_FALSE(assembled(refused)) << refused;
}

// A server whose handler reads every body and records every path it sees.
class FramingServer : public ::testing::Test {
 protected:
  void SetUp() override {
    http::ServerSettings settings;
    settings.headTimeout = std::chrono::seconds(60);
    settings.requestTimeout = std::chrono::seconds(60);
    server = std::make_unique<LoopbackServer>(
        [this](http::Request& r, http::Response& w) -> asio::awaitable<void> {
          auto body = co_await r.readBody(1 << 20);
          {
            std::lock_guard lock(mu);
            paths.push_back(r.path);
          }
          w.body = body.status == http::BodyStatus::ok ? "read " + std::to_string(body.data.size()) : "unread";
        },
        settings);
    port = server->port();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return paths;
  }

  std::unique_ptr<LoopbackServer> server;
  unsigned short port = 0;
  std::mutex mu;
  std::vector<std::string> paths;
};

// Answers in a stream of them (no answer body here says "HTTP/1.").
std::size_t answers(const std::string& stream) {
  std::size_t n = 0;
  for (std::size_t at = stream.find("HTTP/1."); at != std::string::npos; at = stream.find("HTTP/1.", at + 1)) ++n;
  return n;
}

TEST_F(FramingServer, DoubtfulFramingIsRefusedAndNothingInItsBodyIsServed) {
  // Each case hides a request for /smuggled where only a lenient reader would find it.
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: a\r\nX-Request-Id: SMUGGLED-1\r\n\r\n";
  const std::string heads[] = {
      "POST /api/login HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n",
      "POST / HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\x0b"
      "chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nX: y\r\n Transfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x5\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5 5\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a b/c@d\r\nContent-Length: 0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\rContent-Length: 0\r\n\r\n",
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(::testing::PrintToString(head));
    const std::string answer = rawExchange(port, head + hidden, std::chrono::seconds(10));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_EQ(answers(answer), 1u) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(answer.find("SMUGGLED"), std::string::npos) << answer;
  }
  EXPECT_EQ(seen(), std::vector<std::string>{});
}

TEST_F(FramingServer, SoundFramingKeepsTheConnectionForTheNextRequest) {
  const std::string next = "GET /next HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string request;
    std::string read;  // what the handler reports of the body
  };
  const Case cases[] = {
      {"POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", "read 5"},
      {"POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "read 5"},
      {"POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: CHUNKED\r\n\r\n5;ext=1\r\nhello\r\n0\r\n\r\n", "read 5"},
      {"GET /a HTTP/1.1\r\nHost: store-pc:7781\r\n\r\n", "read 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.request));
    const std::string answer = rawExchange(port, c.request + next, std::chrono::seconds(10));
    EXPECT_EQ(answers(answer), 2u) << answer;
    EXPECT_NE(answer.find(c.read), std::string::npos) << answer;
  }
  const auto paths = seen();
  EXPECT_EQ(paths.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(paths[i], i % 2 ? "/next" : "/a");
}

TEST_F(FramingServer, BareCarriageReturnIsRefusedWithoutWaitingForTheRestOfTheHead) {
  // No blank line follows: only an answer that does not wait for the head time-out comes back.
  for (const char* head : {"GET / HTTP/1.1\r\nHost: a\rX-More: 1", "GET / HTTP/1.1\r\nX: a\r\n folded"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(head)));
    const std::string answer = rawExchange(port, head, std::chrono::seconds(10));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  }
}

TEST_F(FramingServer, ChunkLinesAndTrailersHaveACapOfTheirOwn) {
  // Each is refused as soon as it is over the cap, however much more the client would send: a
  // line or section that never ends, or one that ends too late.
  const std::string head =
      "POST /a HTTP/1.1\r\nHost: a\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endless(1 << 20, 'a');
  const std::string tooLong(http::kMaxChunkLineBytes + 100, 'a');
  struct Case {
    std::string body;
    const char* read;
  };
  const Case cases[] = {
      {"1a;x=" + endless, "unread"},                              // an extension that never ends
      {"5;x=" + tooLong + "\r\nhello\r\n0\r\n\r\n", "unread"},     // one that ends too late
      {"0" + std::string(200000, '0'), "unread"},                 // a size line of zeros
      {"5\r\nhello\r\n0\r\nX: " + endless, "unread"},             // a trailer that never ends
      {"5\r\nhello\r\n0\r\nX: " + tooLong + "\r\n\r\n", "unread"},  // one that ends too late
      {"5\r\nhello\r\n0\r\n" + [] {
         std::string many;
         for (int i = 0; i < 1000; ++i) many += "X" + std::to_string(i) + ": v\r\n";
         return many;
       }() + "\r\n",
       "unread"},  // many short trailer lines
      {"5;x=" + std::string(1000, 'a') + "\r\nhello\r\n0\r\nX: " + std::string(1000, 'b') + "\r\n\r\n",
       "read 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    const std::string answer = rawExchange(port, head + c.body, std::chrono::seconds(10));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
    EXPECT_TRUE(answer.ends_with(c.read)) << answer.substr(0, 200);
  }
}

}  // namespace
}  // namespace tavo::testing
