/*
 * Checks which gateway addresses pass as bare origins, and what the failure responder sends to the
 * client and writes to the log. The second test points the process log at a temporary file, passes
 * one plain and one API error through fail(), then reads the file back to see which of the two
 * left a line.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "core/log.hpp"
#include "host/root.hpp"
#include "front/respond.hpp"

namespace tavo {
namespace {

TEST(GatewayOrigin, OnlyBareHttpOrigins) {
  // A port, a single trailing slash, upper case and plain http all still count as a bare origin.
  for (const char* ok :
       {"https://gw.example.com:8443/", "https://gw.example.com", "HTTPS://GW.EXAMPLE.COM", "http://127.0.0.1:7580"})
    EXPECT_TRUE(checkGatewayOrigin(ok)) << ok;
  for (const char* bad :
       {"https://gw.example.com/api", "https://gw.example.com/?a=1", "https://gw.example.com/#x",
        "https://user:pw@gw.example.com", "ftp://gw.example.com", "gw.example.com", "https://", "https:///path"}) {
    auto r = checkGatewayOrigin(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "gateway must be an HTTP(S) origin");
  }
}

TEST(Respond, FailureEnvelopes) {
  // The caller sees a storage error; the operator's log gets the real text of an unexpected failure.
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  setLogSink(log);
  http::Response w;
  fail(w, Error::plain("rename /x: permission denied"));
  EXPECT_EQ(w.status, 500u);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body,
            "{\"code\":\"LOCAL_STORAGE_ERROR\",\"message\":\"本地状态保存失败，请检查数据目录\",\"success\":false}\n");

  http::Response api;
  fail(api, Error::api(409, "DEVICE_CODE_CONFLICT", "<x>"));
  EXPECT_EQ(api.status, 409u);
  EXPECT_EQ(api.body, "{\"code\":\"DEVICE_CODE_CONFLICT\",\"message\":\"\\u003cx\\u003e\",\"success\":false}\n");
  // Detach the sink before the file is read and closed, so that later logging cannot reach a
  // closed FILE.
  setLogSink(nullptr);
  std::rewind(log);
  char buf[512] = {};
  const std::string text(buf, std::fread(buf, 1, sizeof buf - 1, log));
  std::fclose(log);
  EXPECT_TRUE(text.ends_with(" unexpected error: rename /x: permission denied\n")) << text;
  EXPECT_EQ(text.find("DEVICE_CODE_CONFLICT"), std::string::npos) << text;
}

}  // namespace
}  // namespace tavo
