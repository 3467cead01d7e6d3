/*
 * Writes Boost.JSON values as compact text and looks up nested members by dotted path. The writer
 * appends to a string owned by the caller and calls itself for array elements and object members,
 * so one buffer serves the whole tree. Members come out in the order in which the object holds
 * them.
 */
#include "jsonio.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>

namespace tavo::possim {

namespace json = boost::json;

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  out.push_back('"');
  // The bytes must be read as unsigned: as negative chars, the bytes of UTF-8 letters would pass
  // the test for control characters below. They are copied unchanged instead.
  for (unsigned char c : text) {
    switch (c) {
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
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(digits[c >> 4]);
          out.push_back(digits[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void appendJson(std::string& out, const json::value& value) {
  char buf[64];
  switch (value.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      break;
    case json::kind::int64: {
      auto r = std::to_chars(buf, buf + sizeof buf, value.get_int64());
      out.append(buf, r.ptr);
      break;
    }
    case json::kind::uint64: {
      auto r = std::to_chars(buf, buf + sizeof buf, value.get_uint64());
      out.append(buf, r.ptr);
      break;
    }
    case json::kind::double_: {
      double d = value.get_double();
      // JSON has no notation for infinity or NaN, and to_chars would write "inf" or "nan".
      if (!std::isfinite(d)) {
        out += "null";
        break;
      }
      // to_chars ignores the locale and adds no terminating zero, hence the append up to r.ptr. A
      // whole number such as 1200.0 comes out as 1200.
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, r.ptr);
      break;
    }
    case json::kind::string:
      appendJsonString(out, value.get_string());
      break;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        appendJson(out, item);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonString(out, member.key());
        out.push_back(':');
        appendJson(out, member.value());
      }
      out.push_back('}');
      break;
    }
  }
}

std::string toJson(const json::value& value) {
  std::string out;
  appendJson(out, value);
  return out;
}

// The result points into the given object and is valid only while that stays unchanged. A member
// holding JSON null gives a valid pointer, not nullptr. Keys that contain a dot cannot be reached.
const json::value* findPath(const json::object& object, std::string_view path) {
  const json::object* current = &object;
  while (true) {
    auto dot = path.find('.');
    std::string_view head = path.substr(0, dot);
    auto it = current->find(head);
    if (it == current->end()) return nullptr;
    if (dot == std::string_view::npos) return &it->value();
    if (!it->value().is_object()) return nullptr;
    current = &it->value().get_object();
    path.remove_prefix(dot + 1);
  }
}

}  // namespace tavo::possim
