#include "peer/pos_client.hpp"

#include <boost/json.hpp>
#include <exception>

#include "peer/signing.hpp"

namespace tavo {

Result<http::OutgoingRequest> posRequest(std::string_view method, std::string_view url, std::string body,
                                         const PosHeaders& headers, const Clock& clock) {
  auto req = signedRequest(method, url, std::move(body), clock);
  if (!req) return req;
  // None of these is among the signed request's own fields; the names are canonicalHeaderName's
  // of "tenant", "deviceId" and "Authorization".
  if (!headers.tenant.empty()) req->headers.add("Tenant", headers.tenant);
  if (!headers.deviceId.empty()) req->headers.add("Deviceid", headers.deviceId);
  if (!headers.authorization.empty()) req->headers.add("Authorization", headers.authorization);
  return req;
}

boost::asio::awaitable<Result<http::ClientResponse>> posSend(http::Client& client, http::OutgoingRequest request,
                                                             std::size_t maxBody, bool reportBrokenBody) {
  // The client reports failures as values; anything Asio or Beast still throws (cancellation
  // included) is turned into the same kind of failure here.
  std::string failure;
  try {
    co_return co_await client.send(std::move(request), maxBody, reportBrokenBody);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return unexpectedPlain("send request: " + failure);
}

}  // namespace tavo
