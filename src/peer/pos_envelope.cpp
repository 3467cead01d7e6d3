// The pure half of the POS client: reading the peers' answers. Kept apart from the sending half
// so that code which only reads answers does not pull in the HTTP client.
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <limits>

#include "core/ascii.hpp"

#include "core/json.hpp"
#include "peer/pos_client.hpp"

namespace tavo {

namespace bj = boost::json;

Result<bj::value> parsePeerJSON(std::string_view text, EnvelopeExtent extent) {
  bj::parse_options options;
  options.max_depth = 1000;
  options.allow_invalid_utf8 = true;
  // The parser's working stack starts in this buffer: an envelope rarely needs more.
  unsigned char temp[2048];
  bj::parser p(bj::storage_ptr(), options, temp, sizeof temp);
  boost::system::error_code ec;
  if (extent == EnvelopeExtent::firstValue)
    p.write_some(text.data(), text.size(), ec);
  else
    p.write(text.data(), text.size(), ec);
  if (ec) return unexpectedPlain("invalid JSON: " + ec.message());
  // write_some stops after the first value, but also at the end of a truncated one, which
  // release refuses by throwing.
  try {
    return p.release();
  } catch (const boost::system::system_error& e) {
    return unexpectedPlain(std::string("invalid JSON: ") + e.what());
  }
}

namespace {

// The integer of a JSON number written without fraction or exponent, if it fits.
std::optional<std::int64_t> integerOf(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get_uint64());
  return std::nullopt;
}

std::unexpected<Error> wrongType(std::string_view name, std::string_view want) {
  return unexpectedPlain("member " + std::string(name) + ": not " + std::string(want));
}

}  // namespace

namespace peer {

Result<> readText(const bj::object& o, std::string_view name, std::string& field) {
  const bj::value* v = json::findMember(o, name);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return wrongType(name, "a text");
  field = std::string(v->get_string());
  return {};
}

Result<> readBool(const bj::object& o, std::string_view name, bool& field) {
  const bj::value* v = json::findMember(o, name);
  if (!v || v->is_null()) return {};
  if (!v->is_bool()) return wrongType(name, "a boolean");
  field = v->get_bool();
  return {};
}

Result<> readInt(const bj::object& o, std::string_view name, std::int64_t& field) {
  const bj::value* v = json::findMember(o, name);
  if (!v || v->is_null()) return {};
  auto n = integerOf(*v);
  if (!n) return wrongType(name, "an integer");
  field = *n;
  return {};
}

Result<> readInt(const bj::object& o, std::string_view name, int& field) {
  std::int64_t n = field;
  if (auto r = readInt(o, name, n); !r) return r;
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
    return wrongType(name, "an integer in range");
  field = static_cast<int>(n);
  return {};
}

}  // namespace peer

Result<PosEnvelope> readEnvelope(std::string_view body, EnvelopeExtent extent) {
  auto parsed = parsePeerJSON(body, extent);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return unexpectedPlain("answer envelope: not a JSON object");
  const bj::object& o = parsed->get_object();

  PosEnvelope env;
  if (const bj::value* v = json::findMember(o, "success"); v && !v->is_null()) {
    if (!v->is_bool()) return wrongType("success", "a boolean");
    env.success = v->get_bool();
  }
  if (const bj::value* v = json::findMember(o, "code"); v && !v->is_null()) {
    env.code = integerOf(*v);
    if (!env.code) return wrongType("code", "an integer");
  }
  if (const bj::value* v = json::findMember(o, "message"); v && !v->is_null()) {
    if (!v->is_string()) return wrongType("message", "a text");
    env.message = std::string(v->get_string());
  }
  // The document is not used again: its data member is moved out rather than copied.
  if (const bj::value* v = json::findMember(o, "data")) env.data = std::move(*const_cast<bj::value*>(v));
  return env;
}

namespace {

// Which of the members that match a name a document reader returns: json::findMember over an
// object that keeps the last value of a repeated name in the place of its first: the one spelled
// exactly, otherwise the first spelling in another case to appear; of a repeated spelling, its
// last value.
struct Pick {
  bool exact = false;
  char spelling[24]{};
  std::size_t length = 0;  // 0: none yet

  // Whether the member named key replaces what was taken so far for the name.
  bool take(std::string_view key, bool keyExact) {
    if (keyExact) return exact = true;
    if (exact) return false;
    if (length == 0) {
      std::copy(key.begin(), key.end(), spelling);
      length = key.size();
      return true;
    }
    return std::string_view(spelling, length) == key;
  }
};

// A key as it arrives in parts; longer ones match no name of interest.
struct KeyText {
  char text[24]{};
  std::size_t length = 0;
  bool tooLong = false;

  void append(bj::string_view s) {
    if (tooLong || length + s.size() > sizeof text) {
      tooLong = true;
      return;
    }
    std::copy(s.begin(), s.end(), text + length);
    length += s.size();
  }
  std::string_view view() const { return {text, length}; }
  void clear() {
    length = 0;
    tooLong = false;
  }
};

enum class Shape { null, boolean, integer, number, text, object, array };

// Watches the envelope's own members and the named members of its data object; everything else
// is parsed (and so checked) and dropped.
struct EnvelopeHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  enum class Top { other, success, code, message, data };

  EnvelopeData out;
  std::array<std::string_view, EnvelopeData::kMaxMembers> names{};
  std::size_t nameCount = 0;

  int depth = 0;
  bool topIsObject = false;
  bool successWrong = false, codeWrong = false, messageWrong = false;
  std::array<bool, EnvelopeData::kMaxMembers> memberWrong{};
  Pick successPick, codePick, messagePick, dataPick;
  std::array<Pick, EnvelopeData::kMaxMembers> memberPicks{};

  KeyText key;
  Top pending = Top::other;
  bool pendingExact = false;
  int innerPending = -1;  // the named data member whose value comes next
  bool innerExact = false;
  bool collecting = false;  // inside the chosen data object
  bool inString = false;
  std::string* target = nullptr;  // where the text being read goes

  explicit EnvelopeHandler(std::span<const std::string_view> asked) {
    for (std::string_view n : asked)
      if (nameCount < names.size()) names[nameCount++] = n;
  }

  void topValue(Shape shape, std::optional<bool> b, std::optional<std::int64_t> n) {
    const std::string_view k = key.view();
    switch (pending) {
      case Top::success:
        if (successPick.take(k, pendingExact)) {
          successWrong = shape != Shape::null && shape != Shape::boolean;
          out.success = b;
        }
        break;
      case Top::code:
        if (codePick.take(k, pendingExact)) {
          codeWrong = shape != Shape::null && shape != Shape::integer;
          out.code = n;
        }
        break;
      case Top::message:
        if (messagePick.take(k, pendingExact)) messageWrong = shape != Shape::null && shape != Shape::text;
        break;
      case Top::data:
        if (dataPick.take(k, pendingExact)) {
          out.data = shape == Shape::null     ? EnvelopeData::Kind::null
                     : shape == Shape::text   ? EnvelopeData::Kind::text
                     : shape == Shape::object ? EnvelopeData::Kind::object
                                              : EnvelopeData::Kind::other;
          out.text.clear();
          for (auto& m : out.members) m.reset();
          memberWrong = {};
          memberPicks = {};
          collecting = shape == Shape::object;
          if (shape == Shape::text) target = &out.text;
        }
        break;
      case Top::other:
        break;
    }
    pending = Top::other;
  }

  void innerValue(Shape shape) {
    if (innerPending < 0) return;
    const auto i = static_cast<std::size_t>(innerPending);
    innerPending = -1;
    if (!memberPicks[i].take(key.view(), innerExact)) return;
    out.members[i].reset();
    memberWrong[i] = shape != Shape::null && shape != Shape::text;
    if (shape == Shape::text) target = &out.members[i].emplace();
  }

  void value(Shape shape, std::optional<bool> b = std::nullopt, std::optional<std::int64_t> n = std::nullopt) {
    if (depth == 1)
      topValue(shape, b, n);
    else if (depth == 2 && collecting)
      innerValue(shape);
  }

  void onKey() {
    const std::string_view k = key.view();
    if (depth == 1) {
      pending = key.tooLong                  ? Top::other
                : ascii::iequals(k, "success") ? Top::success
                : ascii::iequals(k, "code")    ? Top::code
                : ascii::iequals(k, "message") ? Top::message
                : ascii::iequals(k, "data")    ? Top::data
                                               : Top::other;
      pendingExact = k == "success" || k == "code" || k == "message" || k == "data";
    } else if (depth == 2 && collecting && !key.tooLong) {
      innerPending = -1;
      for (std::size_t i = 0; i < nameCount; ++i)
        if (ascii::iequals(k, names[i])) {
          innerPending = static_cast<int>(i);
          innerExact = k == names[i];
          break;
        }
    }
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    if (depth == 0)
      topIsObject = true;
    else
      value(Shape::object);
    key.clear();
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    if (--depth == 1) collecting = false;
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    value(Shape::array);
    key.clear();
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    --depth;
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key.append(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    key.append(s);
    onKey();
    return true;
  }
  void text(bj::string_view s, bool last) {
    if (!inString) {
      inString = true;
      value(Shape::text);
    }
    if (target) target->append(s.data(), s.size());
    if (last) {
      inString = false;
      target = nullptr;
      key.clear();
    }
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text(s, false);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    text(s, true);
    return true;
  }
  // A key is cleared once its value is known (a container's value is known before its own keys).
  void scalar(Shape shape, std::optional<bool> b = std::nullopt, std::optional<std::int64_t> n = std::nullopt) {
    value(shape, b, n);
    key.clear();
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    scalar(Shape::integer, std::nullopt, i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      scalar(Shape::integer, std::nullopt, static_cast<std::int64_t>(u));
    else
      scalar(Shape::number);
    return true;
  }
  bool on_double(double, bj::string_view, bj::error_code&) {
    scalar(Shape::number);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    scalar(Shape::boolean, b);
    return true;
  }
  bool on_null(bj::error_code&) {
    scalar(Shape::null);
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

}  // namespace

Result<EnvelopeData> readEnvelopeData(std::string_view body, EnvelopeExtent extent,
                                      std::span<const std::string_view> names) {
  bj::parse_options options;
  options.max_depth = 1000;  // as parsePeerJSON reads them
  options.allow_invalid_utf8 = true;
  bj::basic_parser<EnvelopeHandler> p(options, names);
  bj::error_code ec;
  const std::size_t used = p.write_some(false, body.data(), body.size(), ec);
  if (ec || !p.done()) return unexpectedPlain("invalid JSON: " + (ec ? ec.message() : std::string("incomplete")));
  if (extent == EnvelopeExtent::wholeBody)
    for (std::size_t i = used; i < body.size(); ++i)
      if (body[i] != ' ' && body[i] != '\t' && body[i] != '\r' && body[i] != '\n')
        return unexpectedPlain("invalid JSON: extra data");
  auto& h = p.handler();
  if (!h.topIsObject) return unexpectedPlain("answer envelope: not a JSON object");
  if (h.successWrong) return wrongType("success", "a boolean");
  if (h.codeWrong) return wrongType("code", "an integer");
  if (h.messageWrong) return wrongType("message", "a text");
  for (std::size_t i = 0; i < h.nameCount; ++i) h.out.memberWrongType = h.out.memberWrongType || h.memberWrong[i];
  return std::move(h.out);
}

EnvelopeSignal readEnvelopeSignal(std::string_view body) {
  EnvelopeSignal s;
  auto parsed = parsePeerJSON(body, EnvelopeExtent::wholeBody);
  if (!parsed || !parsed->is_object()) return s;
  s.object = true;
  const bj::object& o = parsed->get_object();
  if (const bj::value* v = json::findMember(o, "success"); v && v->is_bool()) s.success = v->get_bool();
  if (const bj::value* v = json::findMember(o, "code")) s.code = integerOf(*v);
  return s;
}

bool tokenRefused(unsigned httpStatus, std::optional<bool> success, std::optional<std::int64_t> code) {
  if (httpStatus == 401) return true;
  return code == kTokenRefusedCode && success != true;
}

bool tokenRefused(unsigned httpStatus, const Result<PosEnvelope>& envelope) {
  if (!envelope) return httpStatus == 401;
  return tokenRefused(httpStatus, envelope->success, envelope->code);
}

bool tokenRefused(unsigned httpStatus, const EnvelopeSignal& signal) {
  return tokenRefused(httpStatus, signal.success, signal.code);
}

}  // namespace tavo
