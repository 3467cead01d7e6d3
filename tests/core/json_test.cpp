/*
 * Checks the exact text the JSON writer produces, covering escapes, indentation, response
 * envelopes and broken UTF-8.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json.hpp"

namespace tavo {
namespace {

TEST(JsonWriter, EscapesHtmlAndLineSeparators) {
  boost::json::object o;
  o["b"] = "<a & b>\u2028\u2029";
  o["a"] = "中文\n";
  // b stays ahead of a: keys keep insertion order and are not sorted.
  EXPECT_EQ(json::compact(o), R"({"b":"\u003ca \u0026 b\u003e\u2028\u2029","a":"中文\n"})");
}

TEST(JsonWriter, IndentsByTwoSpacesWithoutFinalLineFeed) {
  boost::json::object o;
  o["x"] = 1;
  o["y"] = boost::json::object{{"z", true}};
  o["e"] = boost::json::array{};
  // An empty array stays on one line.
  EXPECT_EQ(json::indented(o), "{\n  \"x\": 1,\n  \"y\": {\n    \"z\": true\n  },\n  \"e\": []\n}");
}

TEST(JsonWriter, Envelopes) {
  EXPECT_EQ(json::successEnvelope(nullptr), "{\"code\":0,\"data\":null,\"success\":true}\n");
  EXPECT_EQ(json::failureEnvelope(Error::api(500, "LOCAL_STORAGE_ERROR", "本地状态保存失败，请检查数据目录")),
            "{\"code\":\"LOCAL_STORAGE_ERROR\",\"message\":\"本地状态保存失败，请检查数据目录\",\"success\":false}\n");
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacter) {
  std::string out;
  // The literal is split because b is a hex digit and would otherwise join the \xff escape.
  json::appendString(out, std::string("a\xff"
                                      "b",
                                      3));
  EXPECT_EQ(out, "\"a\\ufffdb\"");
}

}  // namespace
}  // namespace tavo
