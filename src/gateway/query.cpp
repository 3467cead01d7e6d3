#include "gateway/query.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <charconv>
#include <cstdint>
#include <vector>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "gateway/catalog.hpp"
#include "http/message.hpp"

namespace tavo::gateway {

namespace bj = boost::json;

namespace {

constexpr std::string_view kPagingMessage = "page 从 0 开始，pageSize 为 1 至 1000，probePages 为 -1 至 100";

Error invalidQuery(std::string message) { return Error::api(ErrorCode::invalidQuery, std::move(message)); }

std::unexpected<Error> refuse(std::string message) { return std::unexpected(invalidQuery(std::move(message))); }

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The whole signed 64-bit integer a JSON number's text stands for: no fraction, no exponent,
// in range.
std::optional<std::int64_t> wholeInteger(std::string_view text) {
  if (text.empty() || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be used up: "1.0" and "1e2" stop after the 1 and are refused, and
  // 9223372036854775808 fails as out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Items of a list are read with a parser that takes what the body decoder took: invalid UTF-8
// inside strings and deep nesting.
std::optional<bj::value> parseValue(std::string_view text) {
  bj::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = 100000;
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec, {}, options);
  if (ec) return std::nullopt;
  return v;
}

// The text of a JSON string value, or nullopt for any other value.
std::optional<std::string> stringValue(std::string_view text) {
  if (text.empty() || text[0] != '"') return std::nullopt;
  auto v = parseValue(text);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// A filter or sorter item: `property` and `direction`, matched without regard to letter case, a
// null leaving the field empty; other members are the device's business.
struct Item {
  std::string property;
  std::string direction;
};

std::optional<Item> readItem(std::string_view text) {
  Item item;
  std::optional<http::RawObject> object;
  if (text == "null") return item;
  if (text[0] != '{' || !http::decodeBody(text, object) || !object) return std::nullopt;
  for (const auto& [key, value] : object->members) {
    std::string* field = nullptr;
    if (ascii::iequals(key, "property"))
      field = &item.property;
    else if (ascii::iequals(key, "direction"))
      field = &item.direction;
    else
      continue;
    if (value == "null") continue;
    auto text = stringValue(value);
    if (!text) return std::nullopt;
    *field = std::move(*text);
  }
  return item;
}

// Checks one list member (filters, sorters or fetchParts) if present.
Result<void> checkList(const http::RawObject& body, std::string_view key) {
  const std::string* text = body.find(key);
  if (!text) return {};
  const std::string shape = std::string(key) + " 必须是最多 100 项的数组";
  if (text->empty() || (*text)[0] != '[') return refuse(shape);
  const auto items = http::rawItems(*text, kMaxListItems);
  if (!items) return refuse(shape);

  if (key == "fetchParts") {
    for (std::string_view v : *items) {
      auto part = stringValue(v);
      if (!part || part->empty() || part->size() > kMaxItemBytes) return refuse("fetchParts 的每一项必须是非空字符串");
    }
    return {};
  }
  const bool sorter = key == "sorters";
  for (std::string_view v : *items) {
    auto item = readItem(v);
    if (!item || utf8::trimSpace(item->property).empty() || item->property.size() > kMaxItemBytes)
      return refuse(std::string(key) + " 的每一项必须包含 property 字符串");
    if (sorter && item->direction != "asc" && item->direction != "desc")
      return refuse("排序 direction 必须是 asc 或 desc");
  }
  return {};
}

Result<void> checkLists(const http::RawObject& body) {
  for (std::string_view key : {"filters", "sorters", "fetchParts"})
    if (auto r = checkList(body, key); !r) return r;
  return {};
}

Result<void> onlyKeys(const http::RawObject& body, std::initializer_list<std::string_view> allowed) {
  // Top-level names are compared exactly, unlike the members of a list item: "Page" is refused.
  for (const auto& [k, v] : body.members)
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) return refuse("不支持的查询字段：" + k);
  return {};
}

}  // namespace

std::optional<QueryRoute> matchQueryPath(std::string_view method, std::string_view path) {
  constexpr std::string_view prefix = "/openapi/v1/";
  if (method != "POST" || !path.starts_with(prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  auto slash = rest.find('/');
  // At least two segments are needed after the prefix; with a trailing slash the verb is empty and
  // matches neither case below.
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view id = rest.substr(0, slash), verb = rest.substr(slash + 1);
  if (verb.find('/') != std::string_view::npos) return std::nullopt;
  if (verb == "query" && posQueryPath(id)) return QueryRoute{std::string(id), false};
  if (id == "retailorder" && verb == "get") return QueryRoute{std::string(id), true};
  return std::nullopt;
}

Error notWhitelistedError() { return Error::api(ErrorCode::notFound, "只开放白名单中的只读查询接口"); }

Result<void> validateQuery(http::RawObject& body) {
  if (auto r = onlyKeys(body, {"page", "pageSize", "probePages", "filters", "sorters", "fetchParts"}); !r) return r;
  struct Paging {
    std::string_view key, fallback;
    std::int64_t min, max;
  };
  // The fallbacks are JSON text, written out here; keep them equal to kPageSizeDefault and
  // kProbePagesDefault.
  constexpr Paging paging[] = {
      {"page", "0", 0, INT64_MAX},
      {"pageSize", "100", kPageSizeMin, kPageSizeMax},
      {"probePages", "-1", kProbePagesMin, kProbePagesMax},
  };
  // Must run before the range checks, which dereference find() without a test. A member given as
  // null counts as present, gets no default and is refused below.
  for (const auto& p : paging)
    if (!body.find(p.key)) body.set(p.key, std::string(p.fallback));
  for (const auto& p : paging) {
    auto n = wholeInteger(*body.find(p.key));
    if (!n || *n < p.min || *n > p.max) return refuse(std::string(kPagingMessage));
  }
  return checkLists(body);
}

Result<void> validateRetailOrderGet(const http::RawObject& body) {
  if (auto r = onlyKeys(body, {"id", "fetchParts"}); !r) return r;
  const std::string* id = body.find("id");
  std::optional<bj::value> v;
  // `v` stays empty for a missing or non-string id, so one test below covers those cases along
  // with blank and overlong ids.
  if (id && !id->empty() && (*id)[0] == '"') v = parseValue(*id);
  if (!v || !v->is_string() || utf8::trimSpace(v->get_string()).empty() || v->get_string().size() > kMaxIdBytes)
    return refuse("id 必须是零售单内部 ID");
  if (const std::string* parts = body.find("fetchParts")) {
    http::RawObject alone;
    alone.set("fetchParts", *parts);
    return checkList(alone, "fetchParts");
  }
  return {};
}

bool asksAsDefault(const http::RawObject& body) {
  const std::string* text = body.find("filters");
  if (!text || text->empty() || (*text)[0] != '[') return false;
  const auto items = http::rawItems(*text, kMaxListItems);
  if (!items) return false;
  for (std::string_view v : *items) {
    auto item = readItem(v);
    if (item && utf8::trimSpace(item->property) == "asDefault:=") return true;
  }
  return false;
}

Error asDefaultError() { return invalidQuery("本地客户公司查询不支持 asDefault:=，该条件会触发中台查询和同步"); }

std::string compactJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      out += c;
      // Copies an escape as a pair, so an escaped quote does not end the string and later blanks
      // inside it are kept.
      if (c == '\\' && i + 1 < text.size())
        out += text[++i];
      else if (c == '"')
        inString = false;
      continue;
    }
    if (isJSONSpace(c)) continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

std::string forwardedBody(const http::RawObject& body) {
  // Sorts pointers, leaving the caller's body in its own order and its values uncopied.
  std::vector<const std::pair<std::string, std::string>*> members;
  members.reserve(body.members.size());
  for (const auto& m : body.members) members.push_back(&m);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out = "{";
  for (const auto* m : members) {
    // More than the opening brace means a member is already written. A body of just pageSize 50,
    // once validated, becomes {"page":0,"pageSize":50,"probePages":-1}.
    if (out.size() > 1) out += ',';
    json::appendString(out, m->first);
    out += ':';
    out += compactJSON(m->second);
  }
  out += '}';
  return out;
}

std::string escapePathSegment(std::string_view text) {
  // The unreserved characters and the few delimiters a device reads as part of a segment.
  static constexpr auto kKeep = boost::urls::unreserved_chars + "$&+:=@";
  return boost::urls::encode(text, kKeep);
}

std::string devicePath(const QueryRoute& route, std::string_view tenant) {
  // The lookup is not tested here, and matchQueryPath accepts the detail route without one, so
  // "retailorder" must stay in the routing table.
  std::string tpl = posQueryPath(route.id);
  std::string path = tpl;
  // Plain text replacement of the first %s, not printf formatting; other percent signs in the
  // template or the encoded tenant are left alone.
  if (auto at = path.find("%s"); at != std::string::npos) path.replace(at, 2, escapePathSegment(tenant));
  if (route.detail && path.ends_with("query")) {
    // Drops the five letters of "query" and keeps the slash before them.
    path.resize(path.size() - 5);
    path += "get";
  }
  return path;
}

}  // namespace tavo::gateway
