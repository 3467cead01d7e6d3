#pragma once
// The strict reader of every JSON request body of the service's own API.
//
// One set of rules for every endpoint: at most 1 MiB, no byte-order mark, exactly one JSON value,
// no member the target does not know, members of the right type. Each violation becomes a 400
// INVALID_BODY whose message tells a person with an HTTP tool what to fix (down to the line and
// column of a syntax error).
//
// Targets:
//  - a Record: a table of the members a record accepts and where each value goes, e.g.
//      std::string username, password;
//      http::Record fields{{"username", &username}, {"password", &password}};
//      auto r = co_await http::decode(req, res, std::move(fields));
//    (built before the co_await: g++ 12 mishandles braced temporaries inside one)
//    A type with a member `Record fields()` can be passed directly.
//  - a RawObject: every top-level member of the body with the caller's exact JSON text of its
//    value (numbers are never converted), for bodies that are relayed.
#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "http/message.hpp"

namespace tavo::http {

// Largest request body read; one byte more is refused.
inline constexpr std::size_t bodyLimit = 1048576;

// A value kept as the caller's JSON text (a JSON null is kept as "null").
struct RawJSON {
  std::string text;
};

struct Field;

// The members a record accepts. Names must outlive the Record (string literals in practice).
struct Record {
  Record() = default;
  Record(std::initializer_list<Field> list);
  std::vector<Field> fields;
};

// One member of a record and where its value goes. A JSON null leaves the destination as it was
// (except for RawJSON, which keeps the text "null").
struct Field {
  using Target = std::variant<std::string*, std::int64_t*, bool*, RawJSON*, Record>;

  Field(std::string_view n, std::string* p) : name(n), target(p) {}
  Field(std::string_view n, std::int64_t* p) : name(n), target(p) {}
  Field(std::string_view n, bool* p) : name(n), target(p) {}
  Field(std::string_view n, RawJSON* p) : name(n), target(p) {}
  Field(std::string_view n, Record nested) : name(n), target(std::move(nested)) {}

  std::string_view name;
  Target target;
};

inline Record::Record(std::initializer_list<Field> list) : fields(list) {}

// The top-level members of a JSON object, in document order, each with the exact JSON text of
// its value. A name given twice keeps its first place and its last value.
struct RawObject {
  std::vector<std::pair<std::string, std::string>> members;

  // JSON text of the member, or nullptr when absent. Names compare exactly.
  const std::string* find(std::string_view name) const;
  // Replaces the member's text, or appends the member.
  void set(std::string_view name, std::string json);
};

// Applies every body rule except the size limit and the read to a body already in memory.
// A body that is JSON null leaves a Record's fields untouched and a RawObject target empty
// (nullopt). On failure the target may be partly filled and must not be used.
Result<void> decodeBody(std::string_view body, const Record& target);
Result<void> decodeBody(std::string_view body, std::optional<RawObject>& target);

// The items of an array's text as a RawObject holds it (decoded, starting at '['), each as its
// exact text, or nullopt when there are more than `most`. Nothing is built from them: a long list
// is refused for the cost of reading it once, and a large item costs its text, never a tree.
std::optional<std::vector<std::string_view>> rawItems(std::string_view array, std::size_t most);

// Reads the request's body (at most bodyLimit bytes) and decodes it. A body over the limit also
// marks the response to close the connection. The error is a 400 INVALID_BODY that the caller
// answers with fail.
boost::asio::awaitable<Result<void>> decode(Request& request, Response& response, Record target);
boost::asio::awaitable<Result<void>> decode(Request& request, Response& response, std::optional<RawObject>& target);

template <class T>
requires requires(T& t) {
  { t.fields() } -> std::convertible_to<Record>;
}
boost::asio::awaitable<Result<void>> decode(Request& request, Response& response, T& target) {
  return decode(request, response, Record(target.fields()));
}

}  // namespace tavo::http
