/*
 * Folds and compares text byte by byte through lower(), so non-ASCII letters match only when their
 * bytes are identical.
 */
#include "core/ascii.hpp"

namespace tavo::ascii {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace tavo::ascii
