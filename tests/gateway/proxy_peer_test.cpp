// The query proxy in front of a device that writes its answers by hand: what the caller is told
// when the answer never comes, and when it comes but its body breaks off.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/crypto.hpp"
#include "fakes/raw_peer.hpp"
#include "fakes/service.hpp"

namespace tavo::testing {
namespace {

namespace bj = boost::json;
using Reply = RawPeer::Reply;
using End = RawPeer::End;

constexpr std::string_view kOrders = "/v1/t1/retailorder/query";

// A ready POS of the bound store (pos-1, display code 01) whose query answers are the test's.
Reply posAnswer(const RawPeer::Request& r, const std::function<Reply()>& query) {
  if (r.path == "/v1/manager/status")
    return {{RawPeer::answer(
        200,
        R"({"success":true,"code":0,"data":{"tenant":"t1","storeId":"s1","deviceId":"pos-1","deviceCode":"01","state":"enabled"}})")}};
  if (r.path == "/v1/manager/echo") return {{RawPeer::answer(200, R"({"success":true,"code":0,"data":"already=true"})")}};
  if (r.path == "/v1/user/credential/login")
    return {{RawPeer::answer(
        200,
        R"({"success":true,"code":0,"data":{"user":{"id":"e1","tenant":"t1"},"org":{"id":"s1"},"token":"Bearer t","expireInSeconds":7200}})")}};
  if (r.path == kOrders) return query();
  return {{RawPeer::answer(404, "{}")}};
}

class ProxyAgainstRawPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.running());
    bindState(svc.root());
    signInEmployee(svc.root());
    auto s = svc.root().state().snapshot();
    auth = "Basic " + crypto::base64(s.basicUsername + ":" + s.password);
    Device d;
    d.ip = "127.0.0.1";
    d.port = peer.port();
    d.id = "pos-1";
    d.code = "01";
    d.tenant = "t1";
    d.storeId = "s1";
    svc.root().devices().registry().put(d);
  }

  HttpAnswer query() {
    return svc.call({"POST",
                     "/openapi/v1/retailorder/query",
                     {{"Authorization", auth}, {"x-device-code", "01"}, {"Content-Type", "application/json"}},
                     "{}"});
  }

  // A call to the device ends after 2 s (the service's default is 10 s): long enough for loopback,
  // short enough for a stalled answer to end quickly.
  Service svc{Service::Options{.backgroundRefresh = false, .requestTimeout = std::chrono::seconds(2)}};
  std::function<Reply()> queryReply = [] { return Reply{{RawPeer::answer(200, R"({"success":true,"code":0})")}}; };
  std::mutex mu;
  RawPeer peer{[this](const RawPeer::Request& r) {
    std::lock_guard lock(mu);
    return posAnswer(r, queryReply);
  }};
  std::string auth;
};

// No answer at all is a time-out (504); an answer whose head arrived but whose body cannot be
// read to its end is an unreadable answer (502), whether the device reset the connection, ended
// it early or cut a chunk short. A body that stalls until the call's time limit is a time-out:
// the device did not answer within the time allowed, as when it sends nothing.
TEST_F(ProxyAgainstRawPeer, NoAnswerIsATimeOutAndABrokenBodyIsUnreadable) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
  const std::string part = R"({"success":true,"code":0,"data":[)" + std::string(1000, ' ');
  const std::string chunkedHead =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    Reply reply;
    unsigned status;
    std::string code, message;
  } cases[] = {
      {"reset before any answer", {{}, {}, End::reset}, 504, "POS_TIMEOUT", "POS 查询连接失败或超时"},
      {"end before any answer", {{}, {}, End::fin}, 504, "POS_TIMEOUT", "POS 查询连接失败或超时"},
      {"reset in the middle of the body",
       {{head + part}, {}, End::reset},
       502,
       "POS_RESPONSE_TOO_LARGE",
       "POS 返回数据过大或读取失败，请缩小查询范围"},
      {"100,000 bytes declared, the stream ends after 1,033",
       {{head + part}, {}, End::fin},
       502,
       "POS_RESPONSE_TOO_LARGE",
       "POS 返回数据过大或读取失败，请缩小查询范围"},
      {"a chunk cut short",
       {{chunkedHead + "400\r\n" + part.substr(0, 100)}, {}, End::fin},
       502,
       "POS_RESPONSE_TOO_LARGE",
       "POS 返回数据过大或读取失败，请缩小查询范围"},
      {"a body that stalls until the time limit",
       {{head + part}, {}, End::stall},
       504,
       "POS_TIMEOUT",
       "POS 查询连接失败或超时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      queryReply = [&c] { return c.reply; };
    }
    auto a = query();
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, "{\"code\":\"" + c.code + "\",\"message\":\"" + c.message + "\",\"success\":false}\n");
    // The device is well again: the next query goes through.
    {
      std::lock_guard lock(mu);
      queryReply = [] { return Reply{{RawPeer::answer(200, R"({"success":true,"code":0})")}}; };
    }
    auto again = query();
    EXPECT_EQ(again.status, 200u) << again.body;
    EXPECT_EQ(again.body, R"({"success":true,"code":0})");
  }
}

}  // namespace
}  // namespace tavo::testing
