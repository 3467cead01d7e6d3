// Refusal lines: one per kind and address per minute, with the count of those left out.
#include <gtest/gtest.h>

#include "front/refusal_log.hpp"

namespace tavo::front {
namespace {

using namespace std::chrono_literals;

struct Captured {
  ManualClock clock;
  std::vector<std::string> lines;
  RefusalLog log{clock, [this](std::string_view l) { lines.emplace_back(l); }};
};

TEST(RefusalLog, OneLinePerAddressAndKindPerMinuteWithTheCountLeftOut) {
  Captured c;
  const char* basic = "refused OpenAPI Basic credentials";
  c.log.refused(basic, "10.0.0.5", "/openapi/v1/company/query");
  for (int i = 0; i < 7; ++i) c.log.refused(basic, "10.0.0.5", "/openapi/v1/company/query");
  c.log.refused(basic, "10.0.0.6", "/openapi/openapi.json");            // another address
  c.log.refused("password limiter refused", "10.0.0.5", "/openapi/x");  // another kind
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[0], "refused OpenAPI Basic credentials from 10.0.0.5 for /openapi/v1/company/query");
  EXPECT_EQ(c.lines[1], "refused OpenAPI Basic credentials from 10.0.0.6 for /openapi/openapi.json");
  EXPECT_EQ(c.lines[2], "password limiter refused from 10.0.0.5 for /openapi/x");

  c.clock.advance(59s);
  c.log.refused(basic, "10.0.0.5", "/openapi/v1/company/query");
  EXPECT_EQ(c.lines.size(), 3u);
  c.clock.advance(1s);
  c.log.refused(basic, "10.0.0.5", "/openapi/v1/retailorder/query");
  ASSERT_EQ(c.lines.size(), 4u);
  EXPECT_EQ(c.lines[3],
            "refused OpenAPI Basic credentials from 10.0.0.5 for /openapi/v1/retailorder/query "
            "(8 more from this address since the last line)");
  // A fresh minute starts with that line; nothing was left out of it yet.
  c.clock.advance(61s);
  c.log.refused(basic, "10.0.0.5", "/openapi/v1/retailorder/query");
  ASSERT_EQ(c.lines.size(), 5u);
  EXPECT_EQ(c.lines[4], "refused OpenAPI Basic credentials from 10.0.0.5 for /openapi/v1/retailorder/query");
}

TEST(RefusalLog, ManyAddressesStayBoundedAndReportWhatTheyLeftOut) {
  Captured c;
  for (std::size_t i = 0; i < RefusalLog::kMaxEntries; ++i) {
    const std::string address = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    c.log.refused("refused", address, "/openapi/x");
    if (i == 0) c.log.refused("refused", address, "/openapi/x");  // one left out
  }
  ASSERT_EQ(c.lines.size(), RefusalLog::kMaxEntries);
  c.clock.advance(2min);
  c.log.refused("refused", "10.9.9.9", "/openapi/x");
  // The table was full: the minute-old entries go, the one that left a refusal out says so.
  ASSERT_EQ(c.lines.size(), RefusalLog::kMaxEntries + 2);
  EXPECT_EQ(c.lines[RefusalLog::kMaxEntries], "refused from 10.1.0.0: 1 more since the last line");
  EXPECT_EQ(c.lines.back(), "refused from 10.9.9.9 for /openapi/x");
}

}  // namespace
}  // namespace tavo::front
