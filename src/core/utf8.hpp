#pragma once
// UTF-8 reading shared by the JSON writer, the body decoder and the console endpoints.
#include <cstddef>
#include <string_view>

namespace tavo::utf8 {

// One character; an invalid or cut-off sequence is one byte long, not valid, and reads as U+FFFD.
struct Rune {
  char32_t cp;
  std::size_t size;
  bool valid;
};

Rune decodeRune(std::string_view s, std::size_t i);
// Characters in s, each byte of an invalid sequence counting as one.
std::size_t countRunes(std::string_view s);
// White space as Unicode defines it (the no-break and ideographic spaces included).
bool isSpace(char32_t c);
// s without white space at either end.
std::string_view trimSpace(std::string_view s);

}  // namespace tavo::utf8
