// The client's wire without sockets: where URLs point, the bytes a request goes out as, and
// answers read into the body sink as they arrive in pieces.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/client_wire.hpp"

namespace tavo::http {
namespace {

namespace bhttp = boost::beast::http;

struct Want {
  bool tls;
  std::string host, port, hostHeader, requestTarget, poolKey;
};

// Each URL is parsed twice: the second time it comes from the thread's last origin where it can,
// and must say the same. Cases that follow one another on one origin check that remembered origin
// against URLs that only look alike.
TEST(ClientWire, Targets) {
  const std::pair<std::string, std::optional<Want>> cases[] = {
      {"http://127.0.0.1:8080/a/b?x=1", Want{false, "127.0.0.1", "8080", "127.0.0.1:8080", "/a/b?x=1", "http://127.0.0.1:8080"}},
      {"http://127.0.0.1:8080/c%20d", Want{false, "127.0.0.1", "8080", "127.0.0.1:8080", "/c%20d", "http://127.0.0.1:8080"}},
      {"http://127.0.0.1:8080/e#frag", Want{false, "127.0.0.1", "8080", "127.0.0.1:8080", "/e", "http://127.0.0.1:8080"}},
      {"http://127.0.0.1:80801/a", std::nullopt},
      {"http://127.0.0.1:808/a", Want{false, "127.0.0.1", "808", "127.0.0.1:808", "/a", "http://127.0.0.1:808"}},
      {"http://127.0.0.1:8080/x y", std::nullopt},
      {"http://127.0.0.1:8080", Want{false, "127.0.0.1", "8080", "127.0.0.1:8080", "/", "http://127.0.0.1:8080"}},
      {"HTTPS://Pos.Local/q?a=b", Want{true, "Pos.Local", "443", "Pos.Local", "/q?a=b", "https://Pos.Local:443"}},
      {"http://[::1]:9/p", Want{false, "::1", "9", "[::1]:9", "/p", "http://::1:9"}},
      {"http://10.0.0.2:/p", Want{false, "10.0.0.2", "80", "10.0.0.2:", "/p", "http://10.0.0.2:80"}},
      {"ftp://127.0.0.1/x", std::nullopt},
      {"not a url", std::nullopt},
      {"http:///x", std::nullopt},
      {"http://h:0/", std::nullopt},
      {"http://h:65536/", std::nullopt},
  };
  for (const auto& [url, want] : cases) {
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(url + (pass ? " (again)" : ""));
      const auto t = parseTarget(url);
      ASSERT_EQ(static_cast<bool>(t), want.has_value()) << (t ? "" : t.error().text());
      if (!want) continue;
      EXPECT_EQ(t->tls, want->tls);
      EXPECT_EQ(t->host, want->host);
      EXPECT_EQ(t->port, want->port);
      EXPECT_EQ(std::to_string(t->portNumber), want->port);
      EXPECT_EQ(t->hostHeader, want->hostHeader);
      EXPECT_EQ(t->requestTarget, want->requestTarget);
      EXPECT_EQ(t->poolKey, want->poolKey);
    }
  }
}

TEST(ClientWire, RequestBytes) {
  const auto target = parseTarget("http://127.0.0.1:8080/d?x=1");
  ASSERT_TRUE(target);
  const std::string start = "HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: tavo-openapi/" TAVO_VERSION "\r\n";
  Headers fields;
  fields.add("Authorization", "Bearer t");
  fields.add("Accept", "application/json");
  const std::string borrowed = "{\"b\":2}";
  struct Case {
    std::string method;
    Headers headers;
    std::string body;
    std::string_view borrowed;
    std::string head;  // without the request line's method and target
    std::string sentBody;
    bool isHead = false;
  } cases[] = {
      {"GET", {}, "", {}, start + "\r\n", ""},
      {"GET", fields, "", {}, start + "Authorization: Bearer t\r\nAccept: application/json\r\n\r\n", ""},
      {"POST", {}, "", {}, start + "Content-Length: 0\r\n\r\n", ""},
      {"PUT", fields, "abc", {},
       start + "Authorization: Bearer t\r\nAccept: application/json\r\nContent-Length: 3\r\n\r\n", "abc"},
      {"POST", {}, "", borrowed, start + "Content-Length: 7\r\n\r\n", borrowed},
      {"POST", {}, "own", borrowed, start + "Content-Length: 3\r\n\r\n", "own"},
      {"GET", {}, "q", {}, start + "Content-Length: 1\r\n\r\n", "q"},
      {"HEAD", {}, "", {}, start + "\r\n", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.head);
    const auto w = serializeRequest(c.method, *target, c.headers, c.body, c.borrowed);
    ASSERT_TRUE(w) << w.error().text();
    EXPECT_EQ(w->head, c.method + " /d?x=1 " + c.head);
    EXPECT_EQ(w->body(), c.sentBody);
    EXPECT_EQ(w->isHead, c.isHead);
  }
}

// A method that is not one, or a field that would end its line early (and so start a field or a
// request of the caller's making), is refused.
TEST(ClientWire, RequestsRefused) {
  const auto target = parseTarget("http://127.0.0.1:8080/");
  ASSERT_TRUE(target);
  EXPECT_FALSE(serializeRequest("FETCH", *target, {}, "", {}));
  EXPECT_FALSE(serializeRequest("GET /x", *target, {}, "", {}));
  const std::pair<std::string, std::string> fields[] = {
      {"Authorization", "Bearer x\r\nX-Evil: 1"},
      {"Authorization", "Bearer x\nGET /smuggled HTTP/1.1"},
      {"Nonce", std::string("a\0b", 3)},
      {"X-Bad\r\nName", "v"},
  };
  for (const auto& [name, value] : fields) {
    Headers h;
    h.add(name, value);
    EXPECT_FALSE(serializeRequest("GET", *target, h, "", {})) << name;
  }
}

// What the parser makes of an answer given in these pieces: the answer, or the parser's error.
struct Fed {
  boost::beast::error_code ec;
  ClientResponse response;
};

Fed feed(const std::vector<std::string>& pieces, std::size_t maxBody, bool closeAfter) {
  bhttp::response_parser<AppendStringBody> p;
  p.eager(true);
  p.body_limit(maxBody);
  Fed out;
  std::string pending;
  for (const auto& piece : pieces) {
    pending += piece;
    while (!pending.empty() && !p.is_done()) {
      const auto n = p.put(boost::asio::buffer(pending), out.ec);
      pending.erase(0, n);
      if (out.ec == bhttp::error::need_more) {
        out.ec = {};
        break;
      }
      if (out.ec) return out;
    }
  }
  if (!p.is_done() && closeAfter) p.put_eof(out.ec);
  if (!out.ec && !p.is_done()) out.ec = bhttp::error::partial_message;
  if (out.ec) return out;
  out.response = answerHead(p.get());
  out.response.body = std::move(p.get().body());
  return out;
}

TEST(ClientWire, AnswersInPieces) {
  const std::string big(100'000, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool closed;  // the peer closes after the last piece
    bool ok;
    std::string body;
  } cases[] = {
      {"length, whole", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello"}, false, true, "hello"},
      {"length, head and body in pieces",
       {"HTTP/1.1 200 OK\r\nCont", "ent-Length: 100000\r\nX-A: 1\r\n\r", "\n" + big.substr(0, 10), big.substr(10, 60'000),
        big.substr(60'010)},
       false, true, big},
      {"length, cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-A: 1\r\n\r\nabc"}, true, false, ""},
      {"chunked in pieces",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n3\r\nab", "c\r\n2\r\nde\r\n0\r\n", "\r\n"},
       false, true, "abcde"},
      {"until the end", {"HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n", big.substr(0, 70'000), big.substr(70'000)}, true, true,
       big},
      {"declared length over the limit", {"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n"}, false, false, ""},
      {"chunks over the limit", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "30d41\r\n" + big}, false,
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = feed(c.pieces, 150'000, c.closed);
    ASSERT_EQ(!got.ec, c.ok) << got.ec.message();
    if (!c.ok) continue;
    EXPECT_EQ(got.response.status, 200u);
    EXPECT_EQ(got.response.headers.get("X-A"), "1");
    EXPECT_TRUE(got.response.body == c.body) << got.response.body.size() << " bytes";
  }
}

}  // namespace
}  // namespace tavo::http
