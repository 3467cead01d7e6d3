// Hosting: graceful shutdown, server limits and time-outs, against the running service.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "fakes/service.hpp"

namespace tavo::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connection that sends a PUT /api/basic-auth head now and its body when told to.
class SlowRequest {
 public:
  SlowRequest(unsigned short port, const std::string& cookie) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    body_ = R"({"username":"ops","password":"secret1"})";
    std::string head = "PUT /api/basic-auth HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                       "\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
    asio::write(socket_, asio::buffer(head));
  }
  void sendBody() { asio::write(socket_, asio::buffer(body_)); }
  // Everything until the server closes the connection.
  std::string readAll() {
    std::string out;
    boost::system::error_code ec;
    char buf[4096];
    for (int i = 0; i < 1000 && !ec; ++i) out.append(buf, socket_.read_some(asio::buffer(buf), ec));
    return out;
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  std::string body_;
};

TEST(Hosting, InterruptLetsARequestInProgressFinish) {
  Service svc;
  bindState(svc.root());
  SlowRequest slow(svc.port(), signInEmployee(svc.root()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the request is being served
  auto stopped = std::async(std::launch::async, [&] { return svc.stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  slow.sendBody();
  std::string answer = slow.readAll();
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(svc.root().state().snapshot().basicUsername, "ops");
}

TEST(Hosting, InterruptCutsARequestStillRunningAfterTheGrace) {
  Service svc;
  bindState(svc.root());
  SlowRequest slow(svc.port(), signInEmployee(svc.root()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto result = svc.stop();  // waits the 5 s of grace, then drops the connection
  EXPECT_TRUE(result);
  EXPECT_EQ(slow.readAll(), "");
  EXPECT_EQ(svc.root().state().snapshot().basicUsername, "admin");
}

TEST(Hosting, IdleConnectionsDoNotHoldUpShutdown) {
  Service svc;
  HttpCall call{"GET", "/api/status", {}, {}};
  asio::io_context ioc;
  tcp::socket idle(ioc);
  idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), svc.port()));
  asio::write(idle, asio::buffer(std::string("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  char buf[2048];
  boost::system::error_code ec;
  idle.read_some(asio::buffer(buf), ec);  // answered; the connection stays open
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(svc.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(Hosting, HeadLimit) {
  Service svc;
  auto request = [&](std::size_t filler) {
    std::string head =
        "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Filler: " + std::string(filler, 'a') +
        "\r\n\r\n";
    return rawExchange(svc.port(), head, std::chrono::seconds(10));
  };
  EXPECT_NE(request(16000).find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(request(16384).find("HTTP/1.1 431"), std::string::npos);
}

TEST(Hosting, SlowHeadIsDisconnected) {
  Service svc;
  // Half a head and then silence: the server hangs up after its 5-second head time-out.
  auto start = std::chrono::steady_clock::now();
  std::string answer = rawExchange(svc.port(), "GET /api/status HTTP/1.1\r\nHo", std::chrono::seconds(15));
  EXPECT_EQ(answer, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(14));
}

TEST(Hosting, KeepAliveServesSeveralRequestsAndDrainsUnreadBodies) {
  Service svc;
  bindState(svc.root());
  // The refused POST's body is never read by a handler; it is drained and the next request works.
  std::string twoRequests =
      "POST /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"
      "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string answer = rawExchange(svc.port(), twoRequests, std::chrono::seconds(10));
  auto first = answer.find("HTTP/1.1 401");
  auto second = answer.find("HTTP/1.1 200");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

}  // namespace
}  // namespace tavo::testing
