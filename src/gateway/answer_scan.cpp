#include "gateway/answer_scan.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <limits>

#include "core/ascii.hpp"

namespace tavo::gateway {

namespace bj = boost::json;

namespace {

// Watches the members of the top-level object only; everything below is parsed and dropped.
struct Handler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  enum class Member { other, success, code };

  EnvelopeSignal signal;
  int depth = 0;
  bool topIsObject = false;
  Member pending = Member::other;
  // Which member a value is taken from, as the document reader chooses (json::findMember over an
  // object that keeps the last value of a repeated name): the one spelled exactly, otherwise the
  // first spelling in another case to appear; of a repeated spelling, its last value.
  struct Source {
    bool exact = false;
    char spelling[8]{};      // of the member taken so far
    std::size_t length = 0;  // 0: none yet
  };
  Source successFrom, codeFrom;
  bool pendingExact = false;
  std::string_view pendingKey;
  char key[8]{};
  std::size_t keyLen = 0;
  bool keyTooLong = false;

  // A value at the top level of the object: what it is for the pending member.
  void value(std::optional<bool> b, std::optional<std::int64_t> n) {
    if (depth != 1) return;
    if (pending == Member::success && take(successFrom))
      signal.success = b;
    else if (pending == Member::code && take(codeFrom))
      signal.code = n;
    pending = Member::other;
  }
  // Whether the pending member's value replaces what was taken so far for its name.
  bool take(Source& from) {
    if (pendingExact) {
      from.exact = true;
      return true;
    }
    if (from.exact) return false;
    if (from.length == 0) {
      std::copy(pendingKey.begin(), pendingKey.end(), from.spelling);
      from.length = pendingKey.size();
      return true;
    }
    return std::string_view(from.spelling, from.length) == pendingKey;
  }
  void nested() {
    value(std::nullopt, std::nullopt);
    ++depth;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    if (depth == 0) {
      topIsObject = true;
      ++depth;
      return true;
    }
    nested();
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    --depth;
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    nested();
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    --depth;
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth != 1) return true;
    append(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth != 1) return true;
    append(s);
    std::string_view k(key, keyLen);
    pending = keyTooLong                     ? Member::other
              : ascii::iequals(k, "success") ? Member::success
              : ascii::iequals(k, "code")    ? Member::code
                                             : Member::other;
    pendingExact = k == "success" || k == "code";
    pendingKey = k;  // valid until the next key, which comes after this member's value
    keyLen = 0;
    keyTooLong = false;
    return true;
  }
  void append(bj::string_view s) {
    if (keyTooLong || keyLen + s.size() > sizeof key) {
      keyTooLong = true;
      return;
    }
    std::copy(s.begin(), s.end(), key + keyLen);
    keyLen += s.size();
  }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) {
    value(std::nullopt, std::nullopt);
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    value(std::nullopt, i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      value(std::nullopt, static_cast<std::int64_t>(u));
    else
      value(std::nullopt, std::nullopt);
    return true;
  }
  bool on_double(double, bj::string_view, bj::error_code&) {
    value(std::nullopt, std::nullopt);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    value(b, std::nullopt);
    return true;
  }
  bool on_null(bj::error_code&) {
    value(std::nullopt, std::nullopt);
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

}  // namespace

EnvelopeSignal scanAnswer(std::string_view body) {
  bj::parse_options options;
  options.max_depth = 1000;  // as the peers' answers are read everywhere else
  options.allow_invalid_utf8 = true;
  bj::basic_parser<Handler> p(options);
  bj::error_code ec;
  std::size_t used = p.write_some(false, body.data(), body.size(), ec);
  if (ec || !p.done() || !p.handler().topIsObject) return {};
  for (std::size_t i = used; i < body.size(); ++i)  // one value, white space around it allowed
    if (body[i] != ' ' && body[i] != '\t' && body[i] != '\r' && body[i] != '\n') return {};
  EnvelopeSignal s = p.handler().signal;
  s.object = true;
  return s;
}

}  // namespace tavo::gateway
