#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/error.hpp"

namespace tavo {
namespace {

// Every code has one row: its own text, read back as the same code, and an error status.
TEST(ErrorCodes, OneRowEach) {
  std::set<std::string_view> texts;
  for (const auto& row : kErrorCodes) {
    SCOPED_TRACE(std::string(row.text));
    EXPECT_TRUE(texts.insert(row.text).second);
    EXPECT_EQ(&errorCodeEntry(row.code), &row);
    EXPECT_EQ(errorCodeOf(row.text), row.code);
    EXPECT_GE(row.status, 400);
    EXPECT_LT(row.status, 600);
  }
  EXPECT_EQ(std::size(kErrorCodes), static_cast<std::size_t>(ErrorCode::storeNotBound));
}

TEST(ErrorCodes, ErrorsAreToldApartByKind) {
  const Error byCode = Error::api(ErrorCode::posTimeout, "m");
  EXPECT_EQ(byCode.status, 504);
  EXPECT_EQ(byCode.code, "POS_TIMEOUT");
  EXPECT_TRUE(byCode.is(ErrorCode::posTimeout));
  EXPECT_EQ(Error::api(ErrorCode::posMemberLookupFailed, 504, "m").status, 504);
  // An error built from its text, as a stored one is, has the same kind; unknown texts and plain
  // failures have none.
  EXPECT_EQ(Error::api(503, "POS_UNAVAILABLE", "m").kind(), ErrorCode::posUnavailable);
  EXPECT_EQ(Error::api(502, "SOMETHING_ELSE", "m").kind(), ErrorCode::other);
  EXPECT_EQ(Error::plain("POS_UNAVAILABLE").kind(), ErrorCode::other);
}

}  // namespace
}  // namespace tavo
