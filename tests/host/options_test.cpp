/*
 * Checks how command-line text and environment variables become settings, and which text is
 * refused with which message. Most tests walk a table of inputs and expected results; a refusal is
 * an error value that must name the option at fault. The parser tests share one small option list
 * and one environment variable, which belongs to the whole process, so tests that depend on it set
 * or clear it first. The rest cover paths beside the program and the help text for service mode.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "host/entry.hpp"
#include "host/options.hpp"
#include "host/paths.hpp"
#include "core/os_text.hpp"
#include "host/service.hpp"

namespace tavo {
namespace {

// One option that takes a value and one flag. The variable name is used by these tests alone, so a
// TAVO_LISTEN set on the machine cannot change the results.
std::vector<OptionSpec> specs() {
  return {{"listen", false, "TAVO_TEST_LISTEN", "0.0.0.0:7781", "HTTP listen address"},
          {"version", true, "", "", "Print version and exit"}};
}

TEST(Options, Forms) {
  ::unsetenv("TAVO_TEST_LISTEN");
  struct Case {
    std::vector<std::string> args;
    std::string listen;
    bool version;
  };
  // One or two dashes are equal, and a value may follow as the next argument or after "=".
  // "-listen=" sets an empty value on purpose, so the default does not return.
  for (const auto& c : std::vector<Case>{
           {{}, "0.0.0.0:7781", false},
           {{"-listen", "127.0.0.1:1"}, "127.0.0.1:1", false},
           {{"-listen=127.0.0.1:2"}, "127.0.0.1:2", false},
           {{"--listen", "127.0.0.1:3", "-version"}, "127.0.0.1:3", true},
           {{"-version=false"}, "0.0.0.0:7781", false},
           {{"-listen="}, "", false},
       }) {
    auto r = parseOptions(specs(), c.args);
    // Must stop the test on failure, because std::get on the other alternative would throw.
    ASSERT_TRUE(std::holds_alternative<ParsedOptions>(r));
    EXPECT_EQ(std::get<ParsedOptions>(r).values["listen"], c.listen);
    EXPECT_EQ(std::get<ParsedOptions>(r).flags["version"], c.version);
  }
}

// The messages are compared in full, so any change of wording in the parser shows up here.
TEST(Options, Errors) {
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"-nope"}, "flag provided but not defined: -nope"},
           {{"-listen"}, "flag needs an argument: -listen"},
           {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
           {{"stray"}, "unexpected argument: stray"},
       }) {
    auto r = parseOptions(specs(), args);
    ASSERT_TRUE(std::holds_alternative<OptionError>(r));
    EXPECT_EQ(std::get<OptionError>(r).message, message);
  }
  // Asking for help is a successful parse with help set, not an OptionError.
  EXPECT_TRUE(std::get<ParsedOptions>(parseOptions(specs(), {"-h"})).help);
  EXPECT_TRUE(std::get<ParsedOptions>(parseOptions(specs(), {"-help"})).help);
}

TEST(Options, EnvironmentDefaults) {
  ::setenv("TAVO_TEST_LISTEN", "", 1);  // set but empty counts as unset
  EXPECT_EQ(std::get<ParsedOptions>(parseOptions(specs(), {})).values["listen"], "0.0.0.0:7781");
  ::setenv("TAVO_TEST_LISTEN", "127.0.0.1:9", 1);
  EXPECT_EQ(std::get<ParsedOptions>(parseOptions(specs(), {})).values["listen"], "127.0.0.1:9");
  // The command line wins over the environment, which wins over the built-in default: 8 beats 9
  // here.
  EXPECT_EQ(std::get<ParsedOptions>(parseOptions(specs(), {"-listen", "127.0.0.1:8"})).values["listen"], "127.0.0.1:8");
  // The usage text shows the default in force, taken from the environment, not the built-in one.
  EXPECT_NE(usageText("prog", specs()).find("(default \"127.0.0.1:9\")"), std::string::npos);
  ::unsetenv("TAVO_TEST_LISTEN");
}

TEST(Options, PathsBesideTheProgram) {
  // The test program's own folder stands in for the service's.
  const std::filesystem::path state = pathFromUTF8(defaultStatePath());
  ASSERT_TRUE(state.is_absolute()) << defaultStatePath();
  EXPECT_EQ(pathText(state.filename()), "state.json");
  EXPECT_EQ(pathText(state.parent_path().filename()), "data");
  // Two steps up from the file: /x/data/state.json gives /x, the program's folder.
  const std::filesystem::path folder = state.parent_path().parent_path();
  const std::string log = "\xE6\x97\xA5\xE5\xBF\x97.log";  // a Chinese file name
  // The name goes through pathFromUTF8 because a plain narrow string would be read in the local
  // code page on Windows.
  EXPECT_EQ(besideProgram(log), pathText(folder / pathFromUTF8(log)));
  EXPECT_EQ(besideProgram("logs/access.log"), pathText(folder / "logs/access.log"));
  // An empty name stays empty instead of turning into the folder itself.
  EXPECT_EQ(besideProgram(""), "");
  // Starting from root_path() keeps the drive on Windows, so the path is absolute on each
  // platform.
  const std::string absolute = pathText(folder.root_path() / "elsewhere" / "state.json");
  EXPECT_EQ(besideProgram(absolute), absolute);
}

TEST(Options, Workers) {
  struct Case {
    std::string text;
    std::optional<unsigned> workers;  // nullopt: refused
  };
  // Empty text gives 0, but a written "0" is refused: the accepted numbers run from 1 to 64.
  // Trailing spaces and numbers too large for the type are refused too.
  for (const auto& c : std::vector<Case>{{"", 0u},
                                         {"1", 1u},
                                         {"64", 64u},
                                         {"0", std::nullopt},
                                         {"65", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"4 ", std::nullopt},
                                         {"four", std::nullopt},
                                         {"99999999999999999999", std::nullopt}}) {
    auto r = parseWorkers(c.text);
    // Both sides must agree on success before either is dereferenced below.
    ASSERT_EQ(r.has_value(), c.workers.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(*r, *c.workers) << c.text;
    } else {
      EXPECT_NE(r.error().text().find("-workers"), std::string::npos) << r.error().text();
    }
  }
}

TEST(Options, AllowHost) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> names;  // nullopt: refused
  };
  using Names = std::vector<std::string>;
  // Names are lower-cased, trimmed and freed of a final dot, and empty items are dropped: the
  // third row has four items between commas and yields three names. Ports, schemes, user names,
  // wildcards, inner spaces and slashes are refused, and so is ".", which has no name before its
  // dot.
  for (const auto& c : std::vector<Case>{
           {"", Names{}},
           {"tavo.store.lan", Names{"tavo.store.lan"}},
           {"Tavo.Store.LAN, pos_1 ,,store-pc.", Names{"tavo.store.lan", "pos_1", "store-pc"}},
           {"192.168.1.20,[fd00::1]", Names{"192.168.1.20", "[fd00::1]"}},
           {"tavo.store.lan:7781", std::nullopt},
           {"http://tavo.store.lan", std::nullopt},
           {"admin@tavo.store.lan", std::nullopt},
           {"*.store.lan", std::nullopt},
           {"tavo store", std::nullopt},
           {"tavo.store.lan/", std::nullopt},
           {".", std::nullopt},
       }) {
    auto r = parseAllowHosts(c.text);
    ASSERT_EQ(r.has_value(), c.names.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(*r, *c.names) << c.text;
    } else {
      EXPECT_NE(r.error().text().find("-allow-host"), std::string::npos) << r.error().text();
    }
  }
}

// Service mode means another manager on each platform; -h describes the one at hand only.
TEST(Options, ServiceHelpNamesThisPlatformsManager) {
  // The text depends on the platform of the build, so each branch also checks that the other
  // platform's manager is not mentioned.
  const std::string help = serviceOptionHelp();
#if defined(_WIN32)
  EXPECT_NE(help.find("Windows Service Control Manager"), std::string::npos) << help;
  EXPECT_EQ(help.find("systemd"), std::string::npos) << help;
#else
  EXPECT_NE(help.find("systemd as a Type=notify service"), std::string::npos) << help;
  EXPECT_NE(help.find("NOTIFY_SOCKET"), std::string::npos) << help;
  EXPECT_EQ(help.find("Windows"), std::string::npos) << help;
#endif
  // The log file is mentioned on both platforms, so this check stays outside the branches.
  EXPECT_NE(help.find("service.log"), std::string::npos) << help;
}

}  // namespace
}  // namespace tavo
