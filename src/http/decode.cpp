#include "http/decode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ascii.hpp"
#include "core/utf8.hpp"

#include <charconv>
#include <cstdio>
#include <exception>

// Why a hand-written scanner and not Boost.JSON: the messages need the exact byte at which the
// grammar fails, a clear difference between "the input ran out" and "this byte is wrong", the
// caller's own text of every number (Boost.JSON converts numbers and cannot give their text
// back). The whole first value is checked first, strings down to their UTF-8; only then are its
// members mapped onto the target, over text that is known to be well-formed.

namespace tavo::http {

namespace {

constexpr std::string_view msgTooLarge = "请求体超过 1 MiB，请缩小请求范围";
constexpr std::string_view msgReadFailed = "请求体读取失败，请重新发送完整的 JSON";
constexpr std::string_view msgEmpty = "请求体为空，请在 Body 中选择 raw / JSON 并发送 JSON 对象";
constexpr std::string_view msgBOM = "请求体包含 UTF-8 BOM，请使用 UTF-8 无 BOM 编码";
constexpr std::string_view msgIncomplete = "请求 JSON 不完整，请检查引号、括号和请求体是否发送完整";
constexpr std::string_view msgType = "请求体必须是 JSON 对象，且字段类型必须符合接口参数说明";
constexpr std::string_view msgFields = "请求 JSON 格式或字段不正确";
constexpr std::string_view msgTrailing = "请求只能包含一个 JSON 对象";

// Deeper nesting than this is refused as a syntax error at the bracket that goes too deep.
constexpr std::size_t maxDepth = 10000;

Error invalid(std::string_view message) { return Error::api(ErrorCode::invalidBody, std::string(message)); }

Error busyError() { return Error::api(ErrorCode::serverBusy, "服务繁忙，请稍后重试"); }

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

using utf8::decodeRune;
using utf8::Rune;

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18);
    out += char(0x80 | (cp >> 12 & 0x3F));
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// The message of a syntax error whose offending byte is at index.
Error syntaxError(std::string_view body, std::size_t index) {
  if (index > body.size()) index = body.size();
  std::size_t line = 1, lineStart = 0;
  for (std::size_t k = 0; k < index; ++k)
    if (body[k] == '\n') ++line, lineStart = k + 1;
  // Characters, not bytes: each byte of an invalid sequence counts as one.
  const std::string_view before = body.substr(0, index);
  std::size_t column = 1;
  for (std::size_t k = lineStart; k < index; k += decodeRune(before, k).size) ++column;

  char text[256];
  if (index < body.size()) {
    const Rune r = decodeRune(body, index);
    if (r.valid && (r.cp == 0x00A0 || r.cp == 0x200B || r.cp == 0x3000)) {
      std::snprintf(text, sizeof text, "请求 JSON 第 %zu 行、第 %zu 列包含非法空白字符 U+%04X，请替换为普通空格", line,
                    column, unsigned(r.cp));
      return invalid(text);
    }
  }
  std::snprintf(text, sizeof text, "请求 JSON 第 %zu 行、第 %zu 列格式错误，请检查双引号、逗号和括号", line, column);
  return invalid(text);
}

// Checks that one JSON value starts at (or after white space from) the given index. On success
// `end` is the index just after the value; otherwise either the input ran out inside the value,
// or `end` is the index of the first byte that the grammar cannot accept.
class Scanner {
 public:
  enum class Outcome { ok, incomplete, syntax };

  explicit Scanner(std::string_view s) : s_(s) {}

  Outcome scan(std::size_t from) {
    i_ = from;
    std::vector<char> open;  // '{' or '[' of each enclosing container
    for (;;) {
      // A value is expected at i_.
      if (!skipSpace()) return Outcome::incomplete;
      const unsigned char c = s_[i_];
      bool needKey = false;
      if (c == '{' || c == '[') {
        if (open.size() >= maxDepth) return syntax();
        open.push_back(char(c));
        ++i_;
        if (!skipSpace()) return Outcome::incomplete;
        if (s_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
          open.pop_back();
        } else if (c == '{') {
          needKey = true;
        } else {
          continue;  // first element of the array
        }
      } else if (auto r = scalar(); r != Outcome::ok) {
        return r;
      }

      // After a value (or at a first member name): continue the enclosing containers.
      for (;;) {
        if (needKey) {
          needKey = false;
          if (s_[i_] != '"') return syntax();
          if (auto r = string(); r != Outcome::ok) return r;
          if (!skipSpace()) return Outcome::incomplete;
          if (s_[i_] != ':') return syntax();
          ++i_;
          break;  // the member's value
        }
        if (open.empty()) {
          end = i_;
          return Outcome::ok;
        }
        if (!skipSpace()) return Outcome::incomplete;
        const unsigned char d = s_[i_];
        const char close = open.back() == '{' ? '}' : ']';
        if (d == close) {
          ++i_;
          open.pop_back();
          continue;
        }
        if (d != ',') return syntax();
        ++i_;
        if (open.back() == '[') break;  // the next element
        if (!skipSpace()) return Outcome::incomplete;
        needKey = true;
      }
    }
  }

  std::size_t end = 0;  // after the value, or the offending byte

 private:
  Outcome syntax() {
    end = i_;
    return Outcome::syntax;
  }
  bool skipSpace() {
    while (i_ < s_.size() && isSpace(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ < s_.size();
  }
  bool more() const { return i_ < s_.size(); }
  // Whether the invalid sequence at i_ is only the start of a character that the end of the
  // input cut off.
  bool cutShort() const {
    const unsigned char c = cur();
    const std::size_t need = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (need == 0 || i_ + need <= s_.size()) return false;
    for (std::size_t k = i_ + 1; k < s_.size(); ++k)
      if ((static_cast<unsigned char>(s_[k]) & 0xC0) != 0x80) return false;
    return true;
  }
  unsigned char cur() const { return static_cast<unsigned char>(s_[i_]); }

  Outcome scalar() {
    const unsigned char c = cur();
    if (c == '"') return string();
    if (c == '-' || isDigit(c)) return number();
    std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : c == 'n' ? "null" : "";
    if (word.empty()) return syntax();
    for (char w : word) {
      if (!more()) return Outcome::incomplete;
      if (s_[i_] != w) return syntax();
      ++i_;
    }
    return Outcome::ok;
  }

  Outcome string() {
    ++i_;  // opening quote
    for (;;) {
      if (!more()) return Outcome::incomplete;
      const unsigned char c = cur();
      if (c == '"') {
        ++i_;
        return Outcome::ok;
      }
      if (c < 0x20) return syntax();
      if (c >= 0x80) {
        // A JSON text is UTF-8: a string with any other byte in it cannot be passed on.
        const Rune r = decodeRune(s_, i_);
        if (!r.valid) return cutShort() ? Outcome::incomplete : syntax();
        i_ += r.size;
        continue;
      }
      ++i_;
      if (c != '\\') continue;
      if (!more()) return Outcome::incomplete;
      const unsigned char e = cur();
      if (e == 'u') {
        ++i_;
        for (int k = 0; k < 4; ++k, ++i_) {
          if (!more()) return Outcome::incomplete;
          if (!isHex(cur())) return syntax();
        }
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(char(e)) == std::string_view::npos) return syntax();
      ++i_;
    }
  }

  // A number ends at the first byte that cannot continue it; the container judges that byte.
  Outcome number() {
    auto digitNeeded = [&]() -> Outcome {
      if (!more()) return Outcome::incomplete;
      if (!isDigit(cur())) return syntax();
      return Outcome::ok;
    };
    if (cur() == '-') {
      ++i_;
      if (auto r = digitNeeded(); r != Outcome::ok) return r;
    }
    if (cur() == '0') {
      ++i_;
    } else {
      while (more() && isDigit(cur())) ++i_;
    }
    if (more() && cur() == '.') {
      ++i_;
      if (auto r = digitNeeded(); r != Outcome::ok) return r;
      while (more() && isDigit(cur())) ++i_;
    }
    if (more() && (cur() == 'e' || cur() == 'E')) {
      ++i_;
      if (more() && (cur() == '+' || cur() == '-')) ++i_;
      if (auto r = digitNeeded(); r != Outcome::ok) return r;
      while (more() && isDigit(cur())) ++i_;
    }
    return Outcome::ok;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

enum class Fault { none, type, unknown };

// Reads values out of text that the Scanner has accepted, so nothing here checks the grammar.
class Mapper {
 public:
  explicit Mapper(std::string_view s) : s_(s) {}

  Fault record(std::size_t& i, const Record& target) {
    if (s_[i] == 'n') {
      i += 4;
      return Fault::none;
    }
    if (s_[i] != '{') {
      i = skip(i);
      return Fault::type;
    }
    return members(i, [&](const std::string& name, std::size_t& v) {
      const Field* f = find(target, name);
      if (!f) return Fault::unknown;
      return field(v, *f);
    });
  }

  Fault raw(std::size_t& i, std::optional<RawObject>& target) {
    if (s_[i] == 'n') {
      i += 4;
      target.reset();
      return Fault::none;
    }
    if (s_[i] != '{') {
      i = skip(i);
      return Fault::type;
    }
    target.emplace();
    return members(i, [&](const std::string& name, std::size_t& v) {
      const std::size_t start = v;
      v = skip(v);
      target->set(name, std::string(s_.substr(start, v - start)));
      return Fault::none;
    });
  }

  // The items of the array at i, each as its text, added to out; false as soon as there are more
  // than most.
  bool items(std::size_t i, std::size_t most, std::vector<std::string_view>& out) const {
    ++i;  // '['
    skipSpace(i);
    if (s_[i] == ']') return true;
    for (;;) {
      const std::size_t start = i;
      i = skip(i);
      if (out.size() == most) return false;
      out.push_back(s_.substr(start, i - start));
      skipSpace(i);
      if (s_[i++] == ']') return true;
      skipSpace(i);  // after ','
    }
  }

 private:
  // Walks the members of the object at i; each handler reads its value and moves past it.
  template <class Handler>
  Fault members(std::size_t& i, Handler&& handle) {
    ++i;  // '{'
    skipSpace(i);
    if (s_[i] == '}') {
      ++i;
      return Fault::none;
    }
    std::string name;
    for (;;) {
      i = string(i, name);
      skipSpace(i);
      ++i;  // ':'
      skipSpace(i);
      if (Fault f = handle(name, i); f != Fault::none) return f;
      skipSpace(i);
      if (s_[i++] == '}') return Fault::none;
      skipSpace(i);  // after ','
    }
  }

  Fault field(std::size_t& i, const Field& f) {
    const unsigned char c = static_cast<unsigned char>(s_[i]);
    if (auto* p = std::get_if<RawJSON*>(&f.target)) {
      const std::size_t start = i;
      i = skip(i);
      (*p)->text.assign(s_.substr(start, i - start));
      return Fault::none;
    }
    if (auto* r = std::get_if<Record>(&f.target)) return record(i, *r);
    if (c == 'n') {
      i += 4;
      return Fault::none;
    }
    const std::size_t start = i;
    if (auto* p = std::get_if<std::string*>(&f.target)) {
      if (c != '"') {
        i = skip(i);
        return Fault::type;
      }
      i = string(i, **p);
      return Fault::none;
    }
    i = skip(i);
    if (auto* p = std::get_if<bool*>(&f.target)) {
      if (c != 't' && c != 'f') return Fault::type;
      **p = c == 't';
      return Fault::none;
    }
    auto* p = std::get<std::int64_t*>(f.target);
    if (c != '-' && !isDigit(c)) return Fault::type;
    // Only whole numbers in range: 1.0, 1e2 and 2^63 do not fit.
    std::int64_t v = 0;
    const char* first = s_.data() + start;
    const char* last = s_.data() + i;
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || ptr != last) return Fault::type;
    *p = v;
    return Fault::none;
  }

  // Exact name first, else the first field whose name matches ignoring letter case.
  static const Field* find(const Record& target, std::string_view name) {
    for (const Field& f : target.fields)
      if (f.name == name) return &f;
    for (const Field& f : target.fields)
      if (foldEquals(name, f.name)) return &f;
    return nullptr;
  }

  // Case-insensitive comparison of a member name with an ASCII field name. Besides the ASCII
  // letters, two other letters fold onto ASCII ones: U+017F (long s) and U+212A (Kelvin sign).
  static bool foldEquals(std::string_view name, std::string_view field) {
    std::size_t j = 0;
    for (std::size_t k = 0; k < name.size();) {
      const Rune r = decodeRune(name, k);
      k += r.size;
      unsigned char folded;
      if (r.valid && r.cp < 0x80)
        folded = static_cast<unsigned char>(ascii::lower(static_cast<char>(r.cp)));
      else if (r.valid && r.cp == 0x017F)
        folded = 's';
      else if (r.valid && r.cp == 0x212A)
        folded = 'k';
      else
        return false;
      if (j >= field.size() || static_cast<unsigned char>(ascii::lower(field[j])) != folded) return false;
      ++j;
    }
    return j == field.size();
  }

  void skipSpace(std::size_t& i) const {
    while (i < s_.size() && isSpace(static_cast<unsigned char>(s_[i]))) ++i;
  }

  // Index just after the value at i.
  std::size_t skip(std::size_t i) const {
    const unsigned char c = static_cast<unsigned char>(s_[i]);
    if (c == '"') return skipString(i);
    if (c == 't' || c == 'n') return i + 4;
    if (c == 'f') return i + 5;
    if (c == '{' || c == '[') {
      std::size_t depth = 0;
      for (;;) {
        const char d = s_[i];
        if (d == '"') {
          i = skipString(i);
          continue;
        }
        ++i;
        if (d == '{' || d == '[')
          ++depth;
        else if ((d == '}' || d == ']') && --depth == 0)
          return i;
      }
    }
    while (i < s_.size() && std::string_view("0123456789+-.eE").find(s_[i]) != std::string_view::npos) ++i;
    return i;
  }

  std::size_t skipString(std::size_t i) const {
    for (++i; s_[i] != '"'; ++i)
      if (s_[i] == '\\') ++i;
    return i + 1;
  }

  static char32_t hex4(std::string_view s, std::size_t i) {
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) v = v << 4 | hexValue(static_cast<unsigned char>(s[i + k]));
    return v;
  }

  // Decodes the string at i into out and returns the index after it. Unpaired surrogate escapes
  // become U+FFFD, so a filled text is always valid UTF-8.
  std::size_t string(std::size_t i, std::string& out) const {
    out.clear();
    ++i;
    for (;;) {
      const unsigned char c = static_cast<unsigned char>(s_[i]);
      if (c == '"') return i + 1;
      if (c == '\\') {
        const char e = s_[i + 1];
        i += 2;
        switch (e) {
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            char32_t cp = hex4(s_, i);
            i += 4;
            if (cp >= 0xD800 && cp < 0xE000) {
              const bool pair = cp < 0xDC00 && i + 6 <= s_.size() && s_[i] == '\\' && s_[i + 1] == 'u';
              const char32_t low = pair ? hex4(s_, i + 2) : 0;
              if (pair && low >= 0xDC00 && low < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
              } else {
                cp = 0xFFFD;
              }
            }
            appendUtf8(out, cp);
            break;
          }
          default:
            out += e;
            break;  // " \ /
        }
        continue;
      }
      if (c < 0x80) {
        out += char(c);
        ++i;
        continue;
      }
      const Rune r = decodeRune(s_, i);
      if (r.valid)
        out.append(s_.substr(i, r.size));
      else
        appendUtf8(out, 0xFFFD);
      i += r.size;
    }
  }

  std::string_view s_;
};

// The checks common to both kinds of target; map fills the target from the first value.
template <class Map>
Result<void> decodeWith(std::string_view body, Map&& map) {
  std::size_t start = 0;
  while (start < body.size() && isSpace(static_cast<unsigned char>(body[start]))) ++start;
  if (start == body.size()) return std::unexpected(invalid(msgEmpty));
  if (body.starts_with("\xEF\xBB\xBF")) return std::unexpected(invalid(msgBOM));

  Scanner scanner(body);
  switch (scanner.scan(start)) {
    case Scanner::Outcome::incomplete:
      return std::unexpected(invalid(msgIncomplete));
    case Scanner::Outcome::syntax:
      return std::unexpected(syntaxError(body, scanner.end));
    case Scanner::Outcome::ok:
      break;
  }
  const std::size_t end = scanner.end;

  Mapper mapper(body.substr(0, end));
  switch (map(mapper, start)) {
    case Fault::type:
      return std::unexpected(invalid(msgType));
    case Fault::unknown:
      return std::unexpected(invalid(msgFields));
    case Fault::none:
      break;
  }

  std::size_t rest = end;
  while (rest < body.size() && isSpace(static_cast<unsigned char>(body[rest]))) ++rest;
  if (rest != body.size()) return std::unexpected(invalid(msgTrailing));
  return {};
}

// Reads the body within the limit; the errors are the read's own refusals.
boost::asio::awaitable<Result<std::string>> readLimited(Request& request, Response& response) {
  Body body;
  try {
    body = co_await request.readBody(bodyLimit);
  } catch (const std::exception&) {
    body.status = BodyStatus::failed;
  }
  if (body.status == BodyStatus::tooLarge) {
    // The rest of an oversized body is not read, so the connection cannot be reused.
    response.close = true;
    co_return std::unexpected(invalid(msgTooLarge));
  }
  if (body.status == BodyStatus::busy) {
    // Nothing of the body was read: the connection cannot carry another request.
    response.close = true;
    response.headers.set("Retry-After", "1");
    co_return std::unexpected(busyError());
  }
  if (body.status != BodyStatus::ok) co_return std::unexpected(invalid(msgReadFailed));
  co_return std::move(body.data);
}

}  // namespace

const std::string* RawObject::find(std::string_view name) const {
  for (const auto& [k, v] : members)
    if (k == name) return &v;
  return nullptr;
}

void RawObject::set(std::string_view name, std::string json) {
  for (auto& [k, v] : members)
    if (k == name) {
      v = std::move(json);
      return;
    }
  members.emplace_back(std::string(name), std::move(json));
}

Result<void> decodeBody(std::string_view body, const Record& target) {
  return decodeWith(body, [&](Mapper& m, std::size_t i) { return m.record(i, target); });
}

std::optional<std::vector<std::string_view>> rawItems(std::string_view array, std::size_t most) {
  std::vector<std::string_view> out;
  if (!Mapper(array).items(0, most, out)) return std::nullopt;
  return out;
}

Result<void> decodeBody(std::string_view body, std::optional<RawObject>& target) {
  return decodeWith(body, [&](Mapper& m, std::size_t i) { return m.raw(i, target); });
}

namespace {

// Bodies from this size on are checked on a thread of their own: checking a mebibyte takes a few
// milliseconds, and a burst of large bodies checked on a connection loop would hold up every other
// request that loop serves (the status page among them) for all of them in turn.
constexpr std::size_t kCheckAsideBytes = 64 * 1024;

boost::asio::thread_pool& checkThread() {
  static boost::asio::thread_pool pool(1);
  return pool;
}

// Runs check (a decodeBody call on a body of the given size) where it should run; the caller's
// coroutine goes on on its own executor either way.
template <class Check>
boost::asio::awaitable<Result<void>> runCheck(std::size_t size, Check check) {
  if (size < kCheckAsideBytes) co_return check();
  co_return co_await boost::asio::co_spawn(
      checkThread(), [&]() -> boost::asio::awaitable<Result<void>> { co_return check(); }, boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<Result<void>> decode(Request& request, Response& response, Record target) {
  auto body = co_await readLimited(request, response);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return co_await runCheck(body->size(), [&] { return decodeBody(*body, target); });
}

boost::asio::awaitable<Result<void>> decode(Request& request, Response& response, std::optional<RawObject>& target) {
  auto body = co_await readLimited(request, response);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return co_await runCheck(body->size(), [&] { return decodeBody(*body, target); });
}

}  // namespace tavo::http
