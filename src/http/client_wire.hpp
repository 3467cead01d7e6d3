#pragma once
// The client's side of the wire, without sockets: where a URL points, the bytes of a request, and
// the sink an answer's body is read into.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>
#include <cstdint>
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

// An answer with the status and fields of this head, in the order they came, and no body yet.
ClientResponse answerHead(const boost::beast::http::response_header<>& head);

// A string body that a declared length reserves at once and that grows by appending what arrives.
// Beast's string_body resizes before it copies, which zero-fills every byte of the answer once
// more before overwriting it.
struct AppendStringBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.max_size()) {
        ec = boost::beast::http::error::buffer_overflow;
        return;
      }
      body_.reserve(static_cast<std::size_t>(*length));
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      return n;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace tavo::http
