/*
 * Decodes UTF-8 one character at a time; counting and trimming are built on that decoder. A bad
 * sequence yields an invalid Rune of size one, so a loop that advances by size moves on even
 * through malformed text. Nothing here keeps state, and trimSpace returns a view into the caller's
 * bytes, which must outlive it.
 */
#include "core/utf8.hpp"

namespace tavo::utf8 {

// i must be below s.size(): the first byte is read without a bounds check, the later ones go
// through cont. For the bytes C3 A9 the result is (3 << 6) | 0x29 = U+00E9, size 2.
Rune decodeRune(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i + k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  const unsigned char c = at(0);
  if (c < 0x80) return {c, 1, true};
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {char32_t((c & 0x1F) << 6 | (at(1) & 0x3F)), 2, true};
  auto three = [&] { return Rune{char32_t((c & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F)), 3, true}; };
  auto four = [&] {
    return Rune{char32_t((c & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 | (at(3) & 0x3F)), 4, true};
  };
  // A second byte below A0 would be an overlong form of a value under U+0800.
  if (c == 0xE0 && cont(1, 0xA0) && cont(2)) return three();
  if (((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) && cont(1) && cont(2)) return three();
  if (c == 0xED && cont(1, 0x80, 0x9F) && cont(2)) return three();  // no surrogates
  if (c == 0xF0 && cont(1, 0x90) && cont(2) && cont(3)) return four();
  if (c >= 0xF1 && c <= 0xF3 && cont(1) && cont(2) && cont(3)) return four();
  // The 8F bound caps the result at U+10FFFF.
  if (c == 0xF4 && cont(1, 0x80, 0x8F) && cont(2) && cont(3)) return four();
  return {0xFFFD, 1, false};
}

std::size_t countRunes(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decodeRune(s, i).size) ++n;
  return n;
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Rune r = decodeRune(s, i);
    if (!r.valid || !isSpace(r.cp)) break;
    i += r.size;
  }
  s.remove_prefix(i);
  while (!s.empty()) {
    // The last character starts at most three bytes before the end.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    Rune r = decodeRune(s, start);
    // An invalid tail ends the trimming, so broken bytes stay in the result.
    if (!r.valid || start + r.size != s.size() || !isSpace(r.cp)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

}  // namespace tavo::utf8
