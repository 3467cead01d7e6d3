#pragma once
// The outgoing HTTP client shared by every call to POS devices and to the cloud gateway.
// Settings: an overall time limit per call (body included) and the same limit for the answer's
// head; at most 8 idle kept-alive connections per host on each event loop; redirects are never
// followed (a 3xx is handed back as it is); no proxy; https with the system's trusted roots and
// host name checks.
// Cancelling the awaiting coroutine (its cancellation slot) cancels the call.
// Connections live on the event loop of the request that made them and are kept for reuse by
// requests on that loop, so a call never hops between threads; they are closed when that loop ends.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/message.hpp"

namespace tavo::http {

struct OutgoingRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute http:// or https:// URL
  Headers headers;     // written as given; Host and Content-Length are added by the client
  std::string body;
  // Sent in place of an empty body: bytes the caller keeps alive until the call has ended, for a
  // body sent more than once (a query retried with a renewed token) that is not copied each time.
  std::string_view borrowedBody{};
};

struct ClientResponse {
  unsigned status = 0;
  Headers headers;
  std::string body;
  bool bodyTooLarge = false;  // the answer's body was longer than the caller's limit; body is empty
  // The head arrived but the body could not be read to its end (cut off, reset, timed out);
  // body is empty. Only reported to callers that ask for it (see send).
  bool bodyBroken = false;
  // With bodyBroken: it was the call's time limit that ended the body (the peer stalled).
  bool bodyTimedOut = false;
};

class Client {
 public:
  Client(boost::asio::any_io_executor executor, std::chrono::milliseconds timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the answer, its body up to maxBody bytes. Fails (plain Error)
  // on an unusable URL, connection or TLS failure, time-out, cancellation or a broken answer.
  // With reportBrokenBody, an answer whose head arrived but whose body broke off is handed back
  // with bodyBroken set instead, for callers that tell "no answer" from "unreadable answer".
  boost::asio::awaitable<Result<ClientResponse>> send(OutgoingRequest request, std::size_t maxBody,
                                                      bool reportBrokenBody = false);

  std::chrono::milliseconds timeout() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavo::http
