// The client's wire without sockets: where URLs point, the bytes a request goes out as, and
// answers read as they arrive in pieces.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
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
  // The order of the rows matters. After three URLs on port 8080 come 80801, which has the
  // remembered origin as a prefix but is past 65535, and 808, which is a prefix of it; a lookup
  // that compared only leading characters would give the wrong port for one of them. A missing
  // path becomes "/", a fragment is dropped, and a missing or empty port becomes 443 or 80 by
  // scheme. Ports 0 and 65536 lie just outside the accepted range.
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
      // The error text is read only when parsing failed, since a successful result has no error to
      // ask for. A mismatch ends the whole test, because the checks below dereference t.
      ASSERT_EQ(static_cast<bool>(t), want.has_value()) << (t ? "" : t.error().text());
      // This continues the pass loop, not the case loop, so a refused URL is also tried twice and
      // must be refused both times.
      if (!want) continue;
      EXPECT_EQ(t->tls, want->tls);
      EXPECT_EQ(t->host, want->host);
      EXPECT_EQ(t->port, want->port);
      // The number and the text of the port have to agree even when the URL names none: for the
      // HTTPS row both must be 443.
      EXPECT_EQ(std::to_string(t->portNumber), want->port);
      EXPECT_EQ(t->hostHeader, want->hostHeader);
      EXPECT_EQ(t->requestTarget, want->requestTarget);
      EXPECT_EQ(t->poolKey, want->poolKey);
    }
  }
}

// Compares the serialized head byte for byte, so the order of fields is fixed too: Host,
// User-Agent, the caller's fields in the order they were added, then Content-Length.
TEST(ClientWire, RequestBytes) {
  const auto target = parseTarget("http://127.0.0.1:8080/d?x=1");
  ASSERT_TRUE(target);
  // TAVO_VERSION is joined to its neighbours as adjacent literals, so it has to expand to a string
  // literal.
  const std::string start = "HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: tavo-openapi/" TAVO_VERSION "\r\n";
  Headers fields;
  fields.add("Authorization", "Bearer t");
  fields.add("Accept", "application/json");
  // The table below keeps a string_view of this text, so it must live as long as the table. It is
  // 7 bytes long, which is where that row's Content-Length comes from.
  const std::string borrowed = "{\"b\":2}";
  // The rows fix when a length is sent: an empty POST says Content-Length: 0, an empty GET or HEAD
  // says nothing, and a GET with the body "q" says 1. When both an own and a borrowed body are
  // given, the own one is sent: "own" gives length 3, not 7.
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
    // The head ends with the blank line and holds none of the body; the body is checked separately
    // through body(), whichever of the two sources it came from.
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
  // FETCH has the form of a method and is still refused, so being a well-formed word is not
  // enough. "GET /x" would put a second target on the request line.
  EXPECT_FALSE(serializeRequest("FETCH", *target, {}, "", {}));
  EXPECT_FALSE(serializeRequest("GET /x", *target, {}, "", {}));
  // The rows cover CR LF, a lone LF and a NUL in a value, and a line break in a name. The NUL row
  // gives its length, 3, because a string built from the bare literal would stop after "a".
  const std::pair<std::string, std::string> fields[] = {
      {"Authorization", "Bearer x\r\nX-Evil: 1"},
      {"Authorization", "Bearer x\nGET /smuggled HTTP/1.1"},
      {"Nonce", std::string("a\0b", 3)},
      {"X-Bad\r\nName", "v"},
  };
  for (const auto& [name, value] : fields) {
    // A new Headers for each row, so that a refusal can only come from the field under test.
    Headers h;
    h.add(name, value);
    EXPECT_FALSE(serializeRequest("GET", *target, h, "", {})) << name;
  }
}

// What the reader makes of an answer given in these pieces, fed as the client feeds them: the
// head once it is whole, then the body as its framing says. The answer, or the reader's error.
struct Fed {
  // When ec is set, response and keepAlive keep their defaults: feed fills them only after a
  // complete answer.
  boost::system::error_code ec;
  ClientResponse response;
  bool keepAlive = false;
};

// pending holds the bytes received but not yet used, body the decoded content so far. Each piece
// is appended to pending, and the head, once known, decides how the rest is taken. Running out of
// pieces before the answer is complete counts as a partial message.
Fed feed(const std::vector<std::string>& pieces, std::size_t maxBody, bool closeAfter, bool headRequest = false) {
  Fed out;
  std::string pending, body;
  std::optional<AnswerHead> head;
  ChunkedBody chunks(maxBody);
  bool done = false;
  for (const auto& piece : pieces) {
    pending += piece;
    if (!head) {
      // Zero means the blank line has not arrived yet, so the bytes stay in pending and the search
      // is repeated with the next piece added.
      const auto end = answerHeadEnd(pending);
      if (end == 0) continue;
      auto h = parseAnswerHead(std::string_view(pending).substr(0, end), headRequest);
      if (!h) {
        out.ec = h.error();
        return out;
      }
      head = std::move(*h);
      // Erased only after parsing, because the parser was given a view into pending. What remains
      // is the start of the body.
      pending.erase(0, end);
      // A declared length over the limit is refused from the head alone, before any body is
      // collected: 200000 against 150000 in the table below.
      if (head->framing == AnswerFraming::length && head->length > maxBody) {
        out.ec = bhttp::error::body_limit;
        return out;
      }
    }
    // Reached in the same round that completed the head, so body bytes that came in the same piece
    // are used at once, and an answer without a body is done without waiting for another piece.
    switch (head->framing) {
      case AnswerFraming::none:
        done = true;
        break;
      case AnswerFraming::length: {
        // Takes no more than the declared length still lacks, so body never outgrows it and the
        // subtraction cannot wrap. For the 100000-byte answer in pieces the steps are 10, 60000
        // and 39990.
        const auto n = std::min<std::size_t>(pending.size(), head->length - body.size());
        body.append(pending, 0, n);
        pending.erase(0, n);
        done = body.size() == head->length;
        break;
      }
      case AnswerFraming::chunked:
        // feed appends the decoded bytes to body and returns how many raw bytes it used. Those are
        // dropped; anything it left stays in front of the next piece, so a chunk may be split
        // anywhere.
        pending.erase(0, chunks.feed(pending, body, out.ec));
        if (out.ec) return out;
        done = chunks.done();
        break;
      case AnswerFraming::untilClose:
        // Checked before appending, since no length was declared to check earlier. Two pieces of
        // 100000 fail at the second: 200000 is over 150000.
        if (body.size() + pending.size() > maxBody) {
          out.ec = bhttp::error::body_limit;
          return out;
        }
        body += pending;
        pending.clear();
        break;
    }
  }
  // With this framing nothing but the close marks the end. For the others a close changes nothing:
  // a body of 3 bytes out of 10 is still a partial message.
  if (head && head->framing == AnswerFraming::untilClose && closeAfter) done = true;
  if (!done) {
    out.ec = bhttp::error::partial_message;
    return out;
  }
  // The body was gathered apart from the parsed head, so it is put in after the response is moved
  // out. Only that member of head is moved from; keepAlive can still be read.
  out.response = std::move(head->response);
  out.response.body = std::move(body);
  out.keepAlive = head->keepAlive;
  return out;
}

TEST(ClientWire, AnswersInPieces) {
  const std::string big(100'000, 'b');
  // A row that should succeed must have status 200 and the field X-A: 1, because the loop below
  // checks both for each such row. Refused rows need neither.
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
      {"length repeated alike", {"HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nX-A: 1\r\nContent-Length: 3\r\n\r\nabc"},
       false, true, "abc"},
      {"lengths that differ", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"}, false, false,
       ""},
      {"length not a number", {"HTTP/1.1 200 OK\r\nContent-Length: 3a\r\n\r\nabc"}, false, false, ""},
      {"length signed", {"HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabc"}, false, false, ""},
      {"length empty", {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n"}, false, false, ""},
      {"length past 64 bits", {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n"}, false, false, ""},
      {"length zero", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-A: 1\r\n\r\n"}, false, true, ""},
      {"chunked in pieces",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n3\r\nab", "c\r\n2\r\nde\r\n0\r\n", "\r\n"},
       false, true, "abcde"},
      {"chunked, extensions and trailer",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\nX-A: 1\r\n\r\nA;x=1\r\n0123456789\r\n0 ;e\r\nT: v\r\n\r\n"},
       false, true, "0123456789"},
      {"chunked, cut short", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}, true, false, ""},
      {"chunked, no end chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"}, true, false, ""},
      {"chunk size not hex", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"}, false, false,
       ""},
      {"chunk longer than its size",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n"}, false, false, ""},
      {"chunk size past 64 bits",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n"}, false, false, ""},
      {"length and chunked", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
       false, false, ""},
      {"chunked and length", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
       false, false, ""},
      {"chunked twice",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}, false, false,
       ""},
      {"until the end", {"HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n", big.substr(0, 70'000), big.substr(70'000)}, true, true,
       big},
      {"chunked not last: until the end",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nX-A: 1\r\n\r\n3\r\nabc"}, true, true, "3\r\nabc"},
      {"declared length over the limit", {"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n"}, false, false, ""},
      {"chunks over the limit", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "30d41\r\n" + big}, false,
       false, ""},
      {"until the end over the limit", {"HTTP/1.1 200 OK\r\n\r\n", big, big}, true, false, ""},
      {"folded field", {"HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B: a\r\n  b\r\nContent-Length: 1\r\n\r\nz"}, false, true, "z"},
      {"head closed early", {"HTTP/1.1 200 OK\r\nContent-Le"}, true, false, ""},
      {"no status code", {"HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n"}, false, false, ""},
      {"not HTTP", {"HTTX/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false, false, ""},
      {"status and no reason", {"HTTP/1.1 200\r\nX-A: 1\r\nContent-Length: 1\r\n\r\nz"}, false, true, "z"},
      {"field without a colon", {"HTTP/1.1 200 OK\r\nX-A 1\r\nContent-Length: 0\r\n\r\n"}, false, false, ""},
      {"space before the colon", {"HTTP/1.1 200 OK\r\nX-A : 1\r\nContent-Length: 0\r\n\r\n"}, false, false, ""},
      {"control byte in a value", {"HTTP/1.1 200 OK\r\nX-A: 1\x01\r\nContent-Length: 0\r\n\r\n"}, false, false, ""},
      {"bare line feeds", {"HTTP/1.1 200 OK\nX-A: 1\nContent-Length: 0\n\n"}, true, false, ""},
  };
  // The limit of 150000 lets one copy of big through but not two. The chunk size 30d41 is 200001
  // in decimal and so over it, though only 100000 bytes follow. 18446744073709551616 and
  // hexadecimal 10000000000000000 are both 2^64, one more than 64 bits can hold.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = feed(c.pieces, 150'000, c.closed);
    ASSERT_EQ(!got.ec, c.ok) << got.ec.message();
    if (!c.ok) continue;
    EXPECT_EQ(got.response.status, 200u);
    EXPECT_EQ(got.response.headers.get("X-A"), "1");
    // Compared inside EXPECT_TRUE so that a failure prints the size instead of two bodies of up to
    // 100000 bytes.
    EXPECT_TRUE(got.response.body == c.body) << got.response.body.size() << " bytes";
  }
}

TEST(ClientWire, AnswerHeads) {
  // Here framing none means that no body follows, whatever the head declares: the answer to HEAD
  // and the 204 both say Content-Length: 99. A declared length of zero also gives none, not
  // length. In a Connection list, close wins over Keep-Alive.
  struct Case {
    const char* name;
    std::string head;
    bool headRequest;
    AnswerFraming framing;
    bool keepAlive;
  } cases[] = {
      {"1.1 kept by default", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", false, AnswerFraming::length, true},
      {"1.1 closed", "HTTP/1.1 200 OK\r\nConnection: Keep-Alive, close\r\nContent-Length: 2\r\n\r\n", false,
       AnswerFraming::length, false},
      {"1.0 closed by default", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n", false, AnswerFraming::length, false},
      {"1.0 kept when asked", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n", false,
       AnswerFraming::length, true},
      {"until the end is never kept", "HTTP/1.1 200 OK\r\n\r\n", false, AnswerFraming::untilClose, false},
      {"chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n\r\n", false, AnswerFraming::chunked, true},
      {"answer to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true, AnswerFraming::none, true},
      {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 99\r\n\r\n", false, AnswerFraming::none, true},
      {"304", "HTTP/1.1 304 Not Modified\r\n\r\n", false, AnswerFraming::none, true},
      {"100", "HTTP/1.1 100 Continue\r\n\r\n", false, AnswerFraming::none, true},
      {"length zero", "HTTP/1.1 500 Error\r\nContent-Length: 0\r\n\r\n", false, AnswerFraming::none, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text is exactly one head, so its end has to be its size.
    ASSERT_EQ(answerHeadEnd(c.head), c.head.size());
    auto h = parseAnswerHead(c.head, c.headRequest);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->framing, c.framing);
    EXPECT_EQ(h->keepAlive, c.keepAlive);
  }
  // The end is found wherever the pieces split the blank line.
  const std::string head = "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody";
  for (std::size_t from = 0; from <= head.size(); ++from) {
    EXPECT_EQ(answerHeadEnd(std::string_view(head).substr(0, from)), from >= 25 ? 25u : 0u) << from;
    // The second argument is where the search may resume. The closing CR LF CR LF fills bytes 21
    // to 24, so from 24 only its last byte lies ahead and the function has to look back to
    // recognise it. Without that, an end split between two pieces would be missed.
    EXPECT_EQ(answerHeadEnd(head, std::min<std::size_t>(from, 24)), 25u) << from;
  }
  // Spaces and tabs around a value are removed; the space inside it stays.
  EXPECT_EQ(parseAnswerHead("HTTP/1.1 200 OK\r\nA:  spaced value \t\r\n\r\n", false)->response.headers.get("A"),
            "spaced value");
}

}  // namespace
}  // namespace tavo::http
