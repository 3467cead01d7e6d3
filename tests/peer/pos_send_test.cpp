// The POS client against a one-shot HTTP server on the loopback interface.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "peer/signing.hpp"
#include "peer/pos_client.hpp"

namespace tavo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Filled by answerOnce on the server side and read by the test once exchange has returned. A
// header that did not arrive leaves its field empty, because Beast's operator[] gives an empty
// string for an absent field.
struct Seen {
  std::string target;
  std::string nonce, timestamp, sign, tenant, deviceId, authorization, contentType, body;
};

// Answers one request with the given status and body, and records what arrived.
asio::awaitable<void> answerOnce(tcp::acceptor& acceptor, Seen& seen, unsigned status, std::string body, bool chunked) {
  // The caller keeps acceptor and seen alive while this coroutine runs, as both are references;
  // body is owned by the coroutine. The deadline set next starts after the accept, so it covers
  // the read and the write but not the wait for a connection.
  beast::tcp_stream stream(co_await acceptor.async_accept(asio::use_awaitable));
  stream.expires_after(5s);
  beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> req;
  co_await bhttp::async_read(stream, buffer, req, asio::use_awaitable);
  seen.target = std::string(req.target());
  seen.nonce = std::string(req["Nonce"]);
  seen.timestamp = std::string(req["Timestamp"]);
  seen.sign = std::string(req["Sign"]);
  seen.tenant = std::string(req["Tenant"]);
  seen.deviceId = std::string(req["Deviceid"]);
  seen.authorization = std::string(req["Authorization"]);
  seen.contentType = std::string(req["Content-Type"]);
  seen.body = req.body();
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "application/json");
  res.keep_alive(false);
  res.body() = std::move(body);
  // A chunked answer does not state its length in the head, so the client learns the size only
  // while reading; prepare_payload() announces it up front in Content-Length.
  if (chunked)
    res.chunked(true);
  else
    res.prepare_payload();
  co_await bhttp::async_write(stream, res, asio::use_awaitable);
}

class PosSendTest : public ::testing::Test {
 protected:
  // Declared first because the acceptor and the client are built from it, and so destroyed last.
  asio::io_context io;
  // Port 0 lets the system pick a free port. The constructor also binds and listens, so a client
  // can connect before answerOnce has reached its accept.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  http::Client client{io.get_executor(), 5000ms};
  Seen seen;

  std::string origin() { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

  // Serves one answer and sends one request; the whole exchange is bounded in time.
  Result<http::ClientResponse> exchange(unsigned status, std::string answer, http::OutgoingRequest req,
                                        std::size_t maxBody, bool chunked = false) {
    // Server and client share one thread and interleave on io. A server exception is dropped here;
    // it shows up as a failed or missing result on the client side.
    asio::co_spawn(io, answerOnce(acceptor, seen, status, std::move(answer), chunked), [](std::exception_ptr) {});
    std::optional<Result<http::ClientResponse>> out;
    asio::co_spawn(io, posSend(client, std::move(req), maxBody),
                   [&](std::exception_ptr e, Result<http::ClientResponse> r) {
                     if (e)
                       out = unexpectedPlain("coroutine threw");
                     else
                       out = std::move(r);
                   });
    io.run_for(10s);
    if (!out) return unexpectedPlain("no result in time");
    return std::move(*out);
  }
};

TEST_F(PosSendTest, WireCarriesWhatWasSigned) {
  // The escaped slash and the query string tell the signed path from the request target: the
  // target must arrive whole, while the sign covers the part before the question mark with %2F
  // left as written.
  auto req = posRequest("POST", origin() + "/v1/t%2F1/device/query?ignored=1", R"({"page":0})",
                        PosHeaders{"t/1", "dev-1", "Bearer tok"});
  ASSERT_TRUE(req);
  auto res = exchange(200, R"({"success":true,"code":0,"data":{"records":[]}})", std::move(*req), kPosRecordsLimit);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200u);
  EXPECT_FALSE(res->bodyTooLarge);
  auto env = readEnvelope(res->body);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->success, true);

  EXPECT_EQ(seen.target, "/v1/t%2F1/device/query?ignored=1");
  // The nonce and timestamp differ from run to run, so the expected sign is worked out from the
  // values that arrived.
  EXPECT_EQ(seen.sign, requestSign("/v1/t%2F1/device/query", seen.nonce, seen.timestamp));
  EXPECT_EQ(seen.contentType, "application/json");
  EXPECT_EQ(seen.tenant, "t/1");
  EXPECT_EQ(seen.deviceId, "dev-1");
  EXPECT_EQ(seen.authorization, "Bearer tok");
  EXPECT_EQ(seen.body, R"({"page":0})");
}

// The limit is the largest body accepted; one byte more comes back flagged, not as a failure,
// so that callers can tell "too large" from "no answer".
TEST_F(PosSendTest, BodyLimitIsTheLargestAcceptedAnswerChunked) {
  auto req = posRequest("GET", origin() + "/v1/manager/status", "");
  ASSERT_TRUE(req);
  auto exact = exchange(200, std::string(kPosEnvelopeLimit, ' '), *req, kPosEnvelopeLimit, true);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_FALSE(exact->bodyTooLarge);
  EXPECT_EQ(exact->body.size(), kPosEnvelopeLimit);

  // The first run left io stopped when it ran out of work; without restart() the next run_for
  // would return at once and the exchange would report no result.
  io.restart();
  auto over = exchange(200, std::string(kPosEnvelopeLimit + 1, ' '), *req, kPosEnvelopeLimit, true);
  ASSERT_TRUE(over) << over.error().text();
  EXPECT_TRUE(over->bodyTooLarge);
  EXPECT_TRUE(over->body.empty());
}

// Disabled until the HTTP client flags an over-long Content-Length (refused by the parser while
// the head is read) as bodyTooLarge instead of failing the exchange.
TEST_F(PosSendTest, BodyLimitIsTheLargestAcceptedAnswerWithContentLength) {
  auto req = posRequest("GET", origin() + "/v1/manager/status", "");
  ASSERT_TRUE(req);
  auto exact = exchange(200, std::string(kPosEnvelopeLimit, ' '), *req, kPosEnvelopeLimit);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_FALSE(exact->bodyTooLarge);
  EXPECT_EQ(exact->body.size(), kPosEnvelopeLimit);

  io.restart();
  auto over = exchange(200, std::string(kPosEnvelopeLimit + 1, ' '), *req, kPosEnvelopeLimit);
  ASSERT_TRUE(over) << over.error().text();
  EXPECT_TRUE(over->bodyTooLarge);
  EXPECT_TRUE(over->body.empty());
}

TEST_F(PosSendTest, RefusedConnectionIsAPlainFailure) {
  // Read before the close, because a closed acceptor has no local endpoint to take the port from.
  const std::string url = origin() + "/v1/manager/status";
  acceptor.close();  // nothing listens on that port any more
  auto req = posRequest("GET", url, "");
  ASSERT_TRUE(req);
  std::optional<Result<http::ClientResponse>> out;
  asio::co_spawn(io, posSend(client, std::move(*req), kPosEnvelopeLimit),
                 [&](std::exception_ptr, Result<http::ClientResponse> r) { out = std::move(r); });
  io.run_for(10s);
  // Two layers: the optional says that the coroutine completed, the Result inside it says how.
  // Both asserts must hold before error() may be read.
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_FALSE(out->error().isApi());
}

}  // namespace
}  // namespace tavo
