/*
 * Turns JSON values and strings into text and wraps them in the answer envelopes. The recursive
 * write serves both compact and indented output, an indent of 0 meaning compact, and hands strings
 * and member names to appendString, so one set of escaping rules covers keys, values and error
 * texts. Output is appended to a string the caller owns, and no state is kept between calls.
 * findMember works the other way and looks members up in an object already parsed.
 */
#include "core/json.hpp"

#include <boost/json.hpp>

#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace tavo::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

void appendNumber(std::string& out, const bj::value& v) { out += bj::serialize(v); }

// Recurses once per nesting level, so stack use grows with the depth of v. With indent 2,
// {"a":[1]} puts "a" behind two spaces and 1 behind four.
void write(std::string& out, const bj::value& v, int indent, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.kind()) {
    case bj::kind::null:
      out += "null";
      break;
    case bj::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      appendNumber(out, v);
      break;
    case bj::kind::string:
      appendString(out, v.get_string());
      break;
    case bj::kind::array: {
      const auto& a = v.get_array();
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        write(out, e, indent, depth + 1);
      }
      // An empty array or object stays [] or {} on one line, even when indenting.
      if (indent && !a.empty()) newline(depth);
      out += ']';
      break;
    }
    case bj::kind::object: {
      const auto& o = v.get_object();
      out += '{';
      bool first = true;
      for (const auto& m : o) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        appendString(out, m.key());
        out += indent ? ": " : ":";
        write(out, m.value(), indent, depth + 1);
      }
      if (indent && !o.empty()) newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

// Bytes written as they are: printable ASCII other than the quote, the backslash and <, >, &.
constexpr bool plainByte(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // The longest stretch of plain bytes is copied in one append; the byte that ends it is handled
    // on its own below.
    std::size_t run = i;
    while (run < s.size() && plainByte(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendU(out, b);
          break;
        default:
          if (b < 0x20)
            appendU(out, b);
          else
            out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    utf8::Rune r = utf8::decodeRune(s, i);
    if (!r.valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Legal in JSON, but older JavaScript takes both for line ends inside a string literal.
    if (r.cp == 0x2028 || r.cp == 0x2029)
      appendU(out, r.cp);
    else
      out.append(s.substr(i, r.size));
    i += r.size;
  }
  out += '"';
}

void appendCompact(std::string& out, const bj::value& v) { write(out, v, 0, 0); }

std::string compact(const bj::value& v) {
  std::string out;
  write(out, v, 0, 0);
  return out;
}

std::string indented(const bj::value& v) {
  std::string out;
  write(out, v, 2, 0);
  return out;
}

std::string successEnvelope(const bj::value& data) {
  std::string out = "{\"code\":0,\"data\":";
  appendCompact(out, data);
  out += ",\"success\":true}\n";
  return out;
}

// dataJson goes in unchecked: it must be one complete JSON value, as empty text would leave
// "data": with nothing after it.
std::string successEnvelopeRaw(std::string_view dataJson) {
  std::string out = "{\"code\":0,\"data\":";
  out += dataJson;
  out += ",\"success\":true}\n";
  return out;
}

// Here code is a string, where a success has the number 0. The status is not part of the text.
std::string failureEnvelope(const Error& e) {
  std::string out = "{\"code\":";
  appendString(out, e.code);
  out += ",\"message\":";
  appendString(out, e.message);
  out += ",\"success\":false}\n";
  return out;
}

// The result points into o, so it lasts only as long as o is neither changed nor destroyed. Among
// names differing only in case, the first inserted wins.
const bj::value* findMember(const bj::object& o, std::string_view name) {
  if (auto* v = o.if_contains(name)) return v;
  for (const auto& m : o) {
    if (ascii::iequals(m.key(), name)) return &m.value();
  }
  return nullptr;
}

}  // namespace tavo::json
