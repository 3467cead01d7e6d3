// UTF-8 and UTF-16, paths and environment values: the texts that cross into the operating system.
#include "core/os_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fakes/service.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;

TEST(OsText, UTF8AndUTF16RoundTrip) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"state.json", u"state.json"},
      {"\xE6\x97\x97\xE8\x88\xB0\xE5\xBA\x97", u"\u65D7\u8230\u5E97"},  // 旗舰店
      {"caf\xC3\xA9 \xE2\x82\xAC", u"caf\u00E9 \u20AC"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},  // outside the basic plane: a surrogate pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16FromUTF8(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf8FromUTF16(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(OsText, BrokenTextBecomesReplacementCharacters) {
  // Each byte of an invalid or cut-off UTF-8 sequence is one U+FFFD.
  EXPECT_EQ(utf16FromUTF8("a\xFF"
                          "b"),
            u"a\uFFFDb");
  EXPECT_EQ(utf16FromUTF8("a\xE6\x97"), u"a\uFFFD\uFFFD");
  EXPECT_EQ(utf16FromUTF8("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
  // An unpaired surrogate (Windows file names may hold one) becomes U+FFFD, never invalid UTF-8.
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(utf8FromUTF16(u"\xD800x"), replacement + "x");
  EXPECT_EQ(utf8FromUTF16(u"x\xDC00"), "x" + replacement);
  EXPECT_EQ(utf8FromUTF16(u"\xDE00\xD83D"), replacement + replacement);
}

TEST(OsText, PathsAreMadeFromUTF8AndShownAsUTF8) {
  const std::string shop = "\xE5\xBA\x97\xE9\x93\xBA";  // 店铺
  const std::string till = "\xE6\x94\xB6\xE9\x93\xB6";  // 收银
  const fs::path p = pathFromUTF8(shop + "/" + till + "/state.json");
  EXPECT_EQ(pathText(p.filename()), "state.json");
  EXPECT_EQ(pathText(p.parent_path().filename()), till);
  EXPECT_EQ(pathText(p), shop + "/" + till + "/state.json");
#if defined(_WIN32)
  // The characters themselves, not one per byte: what the "W" functions receive.
  EXPECT_EQ(p.parent_path().filename().wstring(), L"\u6536\u94F6");
  EXPECT_EQ(pathText(pathFromUTF8("C:\\" + till + "\\data")), "C:\\" + till + "\\data");
#endif

  // A file made through such a path is found under its name by the system.
  TempDir dir;
  const fs::path folder = dir.path() / pathFromUTF8(till);
  fs::create_directory(folder);
  std::ofstream(folder / pathFromUTF8(shop + ".txt")) << "x";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(pathText(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{till});
#if defined(_WIN32)
  const std::wstring wide = dir.path().wstring() + L"\\\u6536\u94F6\\\u5E97\u94FA.txt";
  EXPECT_NE(GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
#endif
}

TEST(OsText, EnvironmentValuesAreUTF8) {
  const std::string name = "TAVO_TEST_OS_TEXT";
  const std::string value = "\xE4\xBB\xA5\xE5\xA4\xAA\xE7\xBD\x91";  // 以太网
#if defined(_WIN32)
  ASSERT_EQ(_wputenv_s(L"TAVO_TEST_OS_TEXT", L"\u4EE5\u592A\u7F51"), 0);
#else
  ASSERT_EQ(setenv(name.c_str(), value.c_str(), 1), 0);
#endif
  EXPECT_EQ(environmentValue(name), value);
#if defined(_WIN32)
  _wputenv_s(L"TAVO_TEST_OS_TEXT", L"");
#else
  unsetenv(name.c_str());
#endif
  EXPECT_EQ(environmentValue(name), std::nullopt);
}

#if defined(_WIN32)
TEST(OsText, WindowsErrorTextsAndNames) {
  const std::string denied = windowsErrorText(ERROR_ACCESS_DENIED);
  EXPECT_TRUE(denied.ends_with(" (5)")) << denied;
  EXPECT_GT(denied.size(), 4u);
  EXPECT_EQ(utf8FromWide(wideFromUTF8(denied)), denied);  // valid UTF-8
  EXPECT_NE(denied.find_first_not_of(" (5)"), std::string::npos);
  EXPECT_NE(denied[denied.size() - 5], '.');

  EXPECT_TRUE(equalIgnoringCase("Ethernet", "ETHERNET"));
  EXPECT_TRUE(equalIgnoringCase("\xE4\xBB\xA5\xE5\xA4\xAA\xE7\xBD\x91", "\xE4\xBB\xA5\xE5\xA4\xAA\xE7\xBD\x91"));
  EXPECT_FALSE(equalIgnoringCase("Ethernet", "Ethernet 2"));
  EXPECT_FALSE(equalIgnoringCase("Ethernet", ""));
}
#endif

}  // namespace
}  // namespace tavo::testing
