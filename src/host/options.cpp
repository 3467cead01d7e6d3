#include "host/options.hpp"

#include <algorithm>

#include "core/os_text.hpp"

namespace tavo {

std::string optionDefault(const OptionSpec& option) {
  if (!option.envVar.empty())
    if (auto v = environmentValue(option.envVar); v && !v->empty()) return *v;
  return option.fallback;
}

std::variant<ParsedOptions, OptionError> parseOptions(const std::vector<OptionSpec>& specs,
                                                      const std::vector<std::string>& args) {
  ParsedOptions out;
  for (const auto& s : specs) {
    if (s.flag)
      out.flags[s.name] = false;
    else
      out.values[s.name] = optionDefault(s);
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      if (i + 1 < args.size()) return OptionError{"unexpected argument: " + args[i + 1]};
      break;
    }
    if (a.size() < 2 || a[0] != '-') return OptionError{"unexpected argument: " + a};
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    // With one or two dashes removed, "---x" and "-=x" end here; a lone "-" was already refused
    // above as a stray argument.
    if (body.empty() || body[0] == '-' || body[0] == '=') return OptionError{"bad flag syntax: " + a};
    std::optional<std::string> value;
    // Only the first '=' splits: "-a=b=c" gives "b=c". "-a=" gives an empty value, which is not
    // the same as no value.
    if (auto eq = body.find('='); eq != std::string::npos) {
      value = body.substr(eq + 1);
      body.resize(eq);
    }
    if (body == "h" || body == "help") {
      out.help = true;
      return out;
    }
    auto option = std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.name == body; });
    if (option == specs.end()) return OptionError{"flag provided but not defined: -" + body};
    // A flag never consumes the next argument: "-x false" turns x on, and "false" is then refused
    // as stray.
    if (option->flag) {
      if (!value || *value == "true" || *value == "1" || *value == "t" || *value == "T" || *value == "TRUE" ||
          *value == "True")
        out.flags[body] = true;
      else if (*value == "false" || *value == "0" || *value == "f" || *value == "F" || *value == "FALSE" ||
               *value == "False")
        out.flags[body] = false;
      else
        return OptionError{"invalid boolean value \"" + *value + "\" for -" + body + ": parse error"};
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return OptionError{"flag needs an argument: -" + body};
      // Taken as it is, even with a leading dash: "-a -b" gives a the value "-b".
      value = args[++i];
    }
    out.values[body] = *value;
  }
  return out;
}

std::string usageText(const std::string& program, const std::vector<OptionSpec>& specs) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& s : specs) {
    out += "  -" + s.name;
    if (!s.flag) out += " string";
    out += "\n    \t" + s.help;
    if (!s.flag) {
      std::string d = optionDefault(s);
      if (!d.empty()) out += " (default \"" + d + "\")";
      if (!s.envVar.empty()) out += " [$" + s.envVar + "]";
    }
    out += "\n";
  }
  return out;
}

}  // namespace tavo
