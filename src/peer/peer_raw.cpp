/*
 * Cuts values out of JSON text by scanning it in place, without building a tree. Both lookups move
 * one index through the text with the skip helpers, which leave it just past what they skipped.
 * The views returned point into the caller's text, so that text must outlive them. Only a key
 * holding a backslash goes through the JSON parser.
 */
#include "peer/peer_raw.hpp"

#include <boost/json.hpp>
#include <string>

#include "core/ascii.hpp"
#include "http/message.hpp"

namespace tavo::peer {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void skipSpace(std::string_view t, std::size_t& i) {
  while (i < t.size() && space(t[i])) ++i;
}

// From the opening quote of a string to just past its closing quote.
void skipString(std::string_view t, std::size_t& i) {
  for (++i; i < t.size(); ++i) {
    // The character after a backslash is passed over unseen, so an escaped quote does not end the
    // string.
    if (t[i] == '\\')
      ++i;
    else if (t[i] == '"') {
      ++i;
      return;
    }
  }
}

// Past one value that starts at i (well-formed JSON assumed; stops at the end of the text).
void skipValue(std::string_view t, std::size_t& i) {
  if (i >= t.size()) return;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      // Strings are skipped whole, so a bracket inside one, as in {"a":"}"}, does not change the
      // depth.
      if (c == '"') {
        skipString(t, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[')
        ++depth;
      else if ((c == '}' || c == ']') && --depth == 0)
        return;
    }
    return;
  }
  while (i < t.size() && !space(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
}

// The name a member's key text (quotes included) stands for.
std::string keyName(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  auto v = boost::json::parse(quoted, ec, {}, options);
  return !ec && v.is_string() ? std::string(v.get_string()) : std::string();
}

}  // namespace

std::optional<std::string_view> rawMember(std::string_view t, std::string_view name) {
  std::size_t i = 0;
  skipSpace(t, i);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> exact, other;
  std::string otherSpelling;
  for (;;) {
    skipSpace(t, i);
    // The answer waits for the end of the object, since a later member may be the exact match or
    // repeat a name.
    if (i >= t.size() || t[i] != '"') return exact ? exact : other;  // '}' or the end
    const std::size_t keyAt = i;
    skipString(t, i);
    const std::string key = keyName(t.substr(keyAt, i - keyAt));
    skipSpace(t, i);
    ++i;  // ':'
    skipSpace(t, i);
    const std::size_t valueAt = i;
    skipValue(t, i);
    const std::string_view value = t.substr(valueAt, i - valueAt);
    // For id, {"ID":1,"Id":2,"ID":3} gives 3: ID fixes the spelling, Id is passed over, and the
    // second ID replaces the value.
    if (key == name)
      exact = value;
    else if (ascii::iequals(key, name) && (!other || key == otherSpelling)) {
      other = value;
      otherSpelling = key;
    }
    skipSpace(t, i);
    if (i < t.size() && t[i] == ',') ++i;
  }
}

std::optional<std::vector<std::string_view>> rawElements(std::string_view t) {
  std::size_t i = 0;
  skipSpace(t, i);
  if (i >= t.size() || t[i] != '[') return std::nullopt;
  ++i;
  std::vector<std::string_view> elements;
  for (;;) {
    skipSpace(t, i);
    if (i >= t.size() || t[i] == ']') return elements;
    const std::size_t at = i;
    skipValue(t, i);
    // At a stray '}' skipValue does not move, and the loop would add empty elements without end.
    if (i == at) return std::nullopt;  // not JSON after all
    elements.push_back(t.substr(at, i - at));
    skipSpace(t, i);
    if (i < t.size() && t[i] == ',') ++i;
  }
}

}  // namespace tavo::peer
