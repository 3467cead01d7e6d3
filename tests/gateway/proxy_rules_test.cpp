// The query proxy's refusals that come before any call to a device, over HTTP against the running
// service: none of these requests may reach a device.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/crypto.hpp"
#include "fakes/service.hpp"

namespace tavo::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The credentials in auth are correct ones, so a refusal seen here comes from the proxy's own
// rules and not from the login check in front of them.
class ProxyRules : public ::testing::Test {
 protected:
  // The user name and password are read back from the service's own state, so the header matches
  // whatever this instance was set up with and no password is fixed in the tests.
  void SetUp() override {
    bindState(svc.root());
    auto s = svc.root().state().snapshot();
    auth = "Basic " + crypto::base64(s.basicUsername + ":" + s.password);
  }

  // Passing std::nullopt leaves the x-device-code header out altogether, while a blank string
  // still sends it. Both must end in DEVICE_CODE_REQUIRED, and the cases below try each.
  HttpAnswer query(std::string method, std::string path, std::string body, std::optional<std::string> code = "01") {
    Headers h{{"Authorization", auth}, {"Content-Type", "application/json"}};
    if (code) h.emplace_back("x-device-code", *code);
    return svc.call({std::move(method), std::move(path), std::move(h), std::move(body)});
  }

  // Answers are compared byte for byte, so the order of the three members and the closing newline
  // are part of what is checked. boost::json keeps members in the order they were inserted.
  static std::string envelope(const std::string& code, const std::string& message) {
    boost::json::object o;
    o["code"] = code;
    o["message"] = message;
    o["success"] = false;
    return boost::json::serialize(o) + "\n";
  }

  Service svc;
  std::string auth;
};

// Several rows break two rules at once, to show which check comes first. A GET without a device
// code gets 404, so the path is matched before the header; the body "{" without a code gets
// DEVICE_CODE_REQUIRED, so the header is read before the body. The last row passes every body
// check, as asDefault:=x is not the refused property, and fails only when the device is looked up.
TEST_F(ProxyRules, RefusalsInOrder) {
  const std::string whitelist = envelope("NOT_FOUND", "只开放白名单中的只读查询接口");
  const std::string noCode = envelope("DEVICE_CODE_REQUIRED", "请求头 x-device-code 不能为空");
  struct Case {
    const char* name;
    std::string method, path, body;
    std::optional<std::string> code;
    unsigned status;
    // An empty answer means that only the error code inside the body is checked, not the whole
    // text.
    std::string answer;
  } cases[] = {
      {"GET before the header", "GET", "/openapi/v1/company/query", "{}", std::nullopt, 404, whitelist},
      {"trailing slash", "POST", "/openapi/v1/company/query/", "{}", "01", 404, whitelist},
      {"return with get", "POST", "/openapi/v1/retailreturn/get", "{}", "01", 404, whitelist},
      {"unknown id", "POST", "/openapi/v1/orders/query", "{}", "01", 404, whitelist},
      {"no device code, bad body", "POST", "/openapi/v1/company/query", "{", std::nullopt, 400, noCode},
      {"blank device code", "POST", "/openapi/v1/company/query", "{}", " \t ", 400, noCode},
      {"body null", "POST", "/openapi/v1/company/query", "null", "01", 400,
       envelope("INVALID_QUERY", "查询体必须是 JSON 对象")},
      {"body array", "POST", "/openapi/v1/company/query", "[]", "01", 400,
       envelope("INVALID_BODY", "请求体必须是 JSON 对象，且字段类型必须符合接口参数说明")},
      {"empty body", "POST", "/openapi/v1/company/query", "", "01", 400,
       envelope("INVALID_BODY", "请求体为空，请在 Body 中选择 raw / JSON 并发送 JSON 对象")},
      {"unknown key", "POST", "/openapi/v1/company/query", R"({"limit":5})", "01", 400,
       envelope("INVALID_QUERY", "不支持的查询字段：limit")},
      {"detail with paging", "POST", "/openapi/v1/retailorder/get", R"({"id":"o1","page":0})", "01", 400,
       envelope("INVALID_QUERY", "不支持的查询字段：page")},
      {"asDefault on key accounts", "POST", "/openapi/v1/keyaccount/query",
       R"({"filters":[{"property":" asDefault:= ","value":true}]})", "01", 400,
       envelope("INVALID_QUERY", "本地客户公司查询不支持 asDefault:=，该条件会触发中台查询和同步")},
      {"unknown device", "POST", "/openapi/v1/keyaccount/query", R"({"filters":[{"property":"asDefault:=x"}]})", "404",
       404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = query(c.method, c.path, c.body, c.code);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer);
    } else {
      EXPECT_NE(a.body.find("\"DEVICE_NOT_FOUND\""), std::string::npos) << a.body;
    }
  }
}

}  // namespace
}  // namespace tavo::testing
