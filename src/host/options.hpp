#pragma once
// Command-line options in the single-dash style: "-name value", "-name=value", flags by name alone.
// Every text option takes its default from an environment variable; one set but empty counts as unset.
#include <map>
#include <optional>
#include <variant>
#include <string>
#include <vector>

namespace tavo {

struct OptionSpec {
  std::string name;
  bool flag = false;     // a switch rather than a text
  std::string envVar;    // empty: none
  std::string fallback;  // default when the environment does not give one
  std::string help;
};

struct ParsedOptions {
  std::map<std::string, std::string> values;  // text options, defaults applied
  std::map<std::string, bool> flags;
  bool help = false;
};

struct OptionError {
  std::string message;
};

// Parses args (without the program name). Returns the error line for undeclared options, missing
// or malformed values and stray arguments.
std::variant<ParsedOptions, OptionError> parseOptions(const std::vector<OptionSpec>& specs,
                                                      const std::vector<std::string>& args);
// The usage text: every option with its help text and default.
std::string usageText(const std::string& program, const std::vector<OptionSpec>& specs);
// The option's default after the environment: the variable's value when set and not empty.
std::string optionDefault(const OptionSpec& option);

}  // namespace tavo
