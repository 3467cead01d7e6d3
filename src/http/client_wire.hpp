#pragma once
// The client's side of the wire, without sockets: where a URL points, the bytes of a request, and
// an answer's head and chunked body read from bytes.
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/client.hpp"
#include "http/message.hpp"

namespace tavo::http {

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  unsigned short portNumber = 0;
  std::string hostHeader;
  std::string requestTarget;
  std::string poolKey;
};

// The same device is called again and again: the scheme, host and port of the last URL this
// thread sent to are kept, and a URL that starts with the same origin followed by a plain path
// is not parsed again.
Result<Target> parseTarget(const std::string& url);

// A request as it goes on the wire: its head, made once, and the body as it is (its own, or the
// caller's borrowed bytes).
struct WireRequest {
  std::string head;
  std::string ownBody;
  std::string_view borrowedBody;
  bool isHead = false;  // a HEAD request, whose answer has no body
  std::string_view body() const { return ownBody.empty() ? borrowedBody : std::string_view(ownBody); }
};

// The head of an HTTP/1.1 request, in the order the fields were given: Host and User-Agent first,
// then the caller's fields, then Content-Length (sent with a body, and always with POST and PUT).
// A value that would end its line early is refused rather than sent: it would start a field or a
// request of its own.
Result<WireRequest> serializeRequest(std::string_view method, const Target& t, const Headers& headers,
                                     std::string body, std::string_view borrowed);

// How an answer's body is framed, as its head says.
enum class AnswerFraming {
  none,        // no body: the answer to HEAD, 1xx, 204, 304
  length,      // Content-Length
  chunked,     // Transfer-Encoding ending in chunked
  untilClose,  // neither: the body ends when the peer closes
};

struct AnswerHead {
  ClientResponse response;  // status and fields, in the order they came; no body yet
  AnswerFraming framing = AnswerFraming::none;
  std::uint64_t length = 0;  // with AnswerFraming::length
  bool keepAlive = false;    // the connection may carry another request after this answer
};

// Where the head in bytes ends: just past its blank line, or 0 while it is incomplete. from: how
// many bytes were already searched without finding it.
std::size_t answerHeadEnd(std::string_view bytes, std::size_t from = 0);

// Reads a whole head (status line, fields, blank line). Refuses what HTTP/1.1 does not allow in
// a head: a bad status line, a field that is not a name and a value, a Content-Length that is not
// one whole number (equal repeats allowed), Content-Length beside Transfer-Encoding, a repeated
// chunked Transfer-Encoding. headRequest: the answer to HEAD, which has no body.
std::expected<AnswerHead, boost::system::error_code> parseAnswerHead(std::string_view head, bool headRequest);

// A chunked body, decoded as its bytes arrive.
class ChunkedBody {
 public:
  explicit ChunkedBody(std::size_t maxBody) : maxBody_(maxBody) {}
  // Decodes what it can of bytes into body and returns how many bytes it used; the rest waits
  // for more to come. Fails (ec) on a broken chunk, or with body_limit once the data would
  // exceed maxBody.
  std::size_t feed(std::string_view bytes, std::string& body, boost::system::error_code& ec);
  bool done() const { return state_ == State::done; }

 private:
  enum class State { size, data, dataEnd, trailer, done };
  State state_ = State::size;
  std::uint64_t left_ = 0;
  std::size_t maxBody_;
};

}  // namespace tavo::http
