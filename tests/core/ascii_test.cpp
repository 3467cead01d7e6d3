#include <gtest/gtest.h>

#include <string>

#include "core/ascii.hpp"

namespace tavo {
namespace {

// Only the 26 ASCII letters fold: the bytes next to them and every UTF-8 byte stay as they are.
TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii::lowerCase("Content-TYPE @[`{ 09"), "content-type @[`{ 09");
  EXPECT_EQ(ascii::lowerCase("\xC3\x84\xC5\xBF\xE2\x84\xAA"), "\xC3\x84\xC5\xBF\xE2\x84\xAA");
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const bool upperLetter = c >= 'A' && c <= 'Z', lowerLetter = c >= 'a' && c <= 'z';
    EXPECT_EQ(ascii::lower(ch), upperLetter ? static_cast<char>(c + 32) : ch) << c;
    EXPECT_EQ(ascii::upper(ch), lowerLetter ? static_cast<char>(c - 32) : ch) << c;
  }
}

TEST(Ascii, EqualsIgnoringCase) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Transfer-Encoding", "transfer-encoding", true},
      {"CHUNKED", "chunked", true},
      {"", "", true},
      {"chunked", "chunke", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: not ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii::iequals(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(ascii::iequals(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace tavo
