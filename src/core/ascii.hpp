#pragma once
// ASCII letter case, as protocols compare names: only A-Z and a-z fold, every other byte (UTF-8
// included) stays as it is, whatever the locale.
#include <string>
#include <string_view>

namespace tavo::ascii {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

std::string lowerCase(std::string_view text);
// Whether a and b are the same text but for the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

}  // namespace tavo::ascii
