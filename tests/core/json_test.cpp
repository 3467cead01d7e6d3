#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>

#include "core/json.hpp"

namespace tavo {
namespace {

TEST(ShortestDouble, WritesWhatToCharsWrites) {
  auto expected = [](double d) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, ec == std::errc() ? end : buf);
  };
  auto written = [](double d) {
    std::string out;
    json::appendShortestDouble(out, d);
    return out;
  };
  std::vector<double> values{0.0, -0.0, 1.0, -1.5, 12.5, 0.1, 0.3, 100.0, 1e15, 1e16, 1e21, 1e22, 123456789012345680.0,
                             1e-5, 1e-7, 0.000123, 5e-324, std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::min(), 2.0 / 3.0, 9007199254740993.0, 1234.5678,
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  // And a few thousand others, of every magnitude.
  std::mt19937_64 random(42);
  for (int i = 0; i < 5000; ++i) {
    double d;
    const std::uint64_t bits = random();
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
    values.push_back(static_cast<double>(random() % 1000000) / 100.0);
  }
  for (double d : values) EXPECT_EQ(written(d), expected(d)) << expected(d);
}

TEST(JsonWriter, EscapesHtmlAndLineSeparators) {
  boost::json::object o;
  o["b"] = "<a & b>\u2028\u2029";
  o["a"] = "中文\n";
  EXPECT_EQ(json::compact(o), R"({"b":"\u003ca \u0026 b\u003e\u2028\u2029","a":"中文\n"})");
}

TEST(JsonWriter, IndentsByTwoSpacesWithoutFinalLineFeed) {
  boost::json::object o;
  o["x"] = 1;
  o["y"] = boost::json::object{{"z", true}};
  o["e"] = boost::json::array{};
  EXPECT_EQ(json::indented(o), "{\n  \"x\": 1,\n  \"y\": {\n    \"z\": true\n  },\n  \"e\": []\n}");
}

TEST(JsonWriter, Envelopes) {
  EXPECT_EQ(json::successEnvelope(nullptr), "{\"code\":0,\"data\":null,\"success\":true}\n");
  EXPECT_EQ(json::failureEnvelope(Error::api(500, "LOCAL_STORAGE_ERROR", "本地状态保存失败，请检查数据目录")),
            "{\"code\":\"LOCAL_STORAGE_ERROR\",\"message\":\"本地状态保存失败，请检查数据目录\",\"success\":false}\n");
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacter) {
  std::string out;
  json::appendString(out, std::string("a\xff" "b", 3));
  EXPECT_EQ(out, "\"a\\ufffdb\"");
}

}  // namespace
}  // namespace tavo
