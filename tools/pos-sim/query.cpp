#include "query.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <optional>

#include "jsonio.hpp"

namespace tavo::possim {

namespace json = boost::json;

namespace {

enum class Op { Eq, Ne, Gt, Ge, Lt, Le };

struct Filter {
  std::string field;
  Op op;
  json::value value;
};

struct Sorter {
  std::string field;
  bool desc;
};

// Splits "billId:>=" into field and operator.
std::optional<std::pair<std::string, Op>> splitProperty(std::string_view property) {
  // Every suffix starts with its colon, so none of them is the tail of another and the order of
  // the table does not matter: "a:>=" does not end with ":=".
  static const std::pair<std::string_view, Op> ops[] = {{":!=", Op::Ne}, {":>=", Op::Ge}, {":<=", Op::Le},
                                                        {":=", Op::Eq},  {":>", Op::Gt},  {":<", Op::Lt}};
  for (auto [suffix, op] : ops) {
    // The strict size test refuses a bare operator such as ":=", which would leave an empty field
    // name.
    if (property.size() > suffix.size() && property.ends_with(suffix)) {
      std::string_view field = property.substr(0, property.size() - suffix.size());
      // A colon left in the field means a malformed property, such as "a::=", which leaves "a:".
      if (field.find(':') != std::string_view::npos) return std::nullopt;
      return std::make_pair(std::string(field), op);
    }
  }
  return std::nullopt;
}

// Fields are named as the record writes them ("store.id"); the form queries name some as column
// names ("member_id", "is_master_customer"), which are tried as "member.id" and "isMasterCustomer".
const json::value* lookup(const json::object& record, std::string_view field) {
  // The name as given wins; the two rewritten spellings are tried only when it finds nothing and
  // contains an underscore.
  if (auto v = findPath(record, field)) return v;
  if (field.find('_') == std::string_view::npos) return nullptr;
  std::string dotted(field);
  // Every underscore becomes a dot, so "is_master_customer" is first tried as the path
  // "is.master.customer" before the camel-case form below.
  std::replace(dotted.begin(), dotted.end(), '_', '.');
  if (auto v = findPath(record, dotted)) return v;
  std::string camel;
  bool upper = false;
  for (char c : field) {
    if (c == '_') {
      upper = true;
    } else {
      // 32 is the distance between lower and upper case in ASCII. Anything else after an
      // underscore, such as a digit, is kept as it is.
      camel.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
      upper = false;
    }
  }
  return findPath(record, camel);
}

// Gives the sort order between kinds: absent, null, bool, number, string, then objects and arrays.
// The three numeric kinds share one rank so that 2 and 2.5 are compared by value.
int typeRank(const json::value* v) {
  if (!v) return 0;
  switch (v->kind()) {
    case json::kind::null:
      return 1;
    case json::kind::bool_:
      return 2;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return 3;
    case json::kind::string:
      return 4;
    default:
      return 5;
  }
}

// Three-way comparison of a record's value with a wanted value; nullopt when they do not compare.
// An object compares through its "id" (so "device:=" matches {"device":{"id":...}}).
std::optional<int> compare(const json::value* have, const json::value& want) {
  if (!have) return std::nullopt;
  // The step into "id" is taken only when the wanted value is not itself an object; two objects
  // end at the final nullopt.
  if (have->is_object() && !want.is_object()) {
    auto it = have->get_object().find("id");
    if (it == have->get_object().end()) return std::nullopt;
    have = &it->value();
  }
  if (have->is_number() && want.is_number()) {
    double a = have->to_number<double>(), b = want.to_number<double>();
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  if (have->is_string() && want.is_string()) {
    int c = have->get_string().subview().compare(want.get_string().subview());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (have->is_bool() && want.is_bool()) return have->get_bool() == want.get_bool() ? 0 : 1;
  if (have->is_null() && want.is_null()) return 0;
  return std::nullopt;
}

// An absent field or an incomparable kind gives no result, which fails every operator except Ne.
// So "x:!=" accepts a record that has no "x" at all.
bool matches(const json::object& record, const Filter& f) {
  auto c = compare(lookup(record, f.field), f.value);
  switch (f.op) {
    case Op::Eq:
      return c && *c == 0;
    case Op::Ne:
      return !c || *c != 0;
    case Op::Gt:
      return c && *c > 0;
    case Op::Ge:
      return c && *c >= 0;
    case Op::Lt:
      return c && *c < 0;
    case Op::Le:
      return c && *c <= 0;
  }
  return false;
}

int orderValues(const json::value* a, const json::value* b) {
  int ra = typeRank(a), rb = typeRank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  // Two absent values or two nulls tie. Returning here also keeps the dereference of b valid,
  // because equal ranks mean both pointers are null or neither is.
  if (!a || ra == 1) return 0;
  auto c = compare(a, *b);
  return c ? *c : 0;
}

QueryOutcome refuse(int status, int code, std::string message) {
  QueryOutcome out;
  out.httpStatus = status;
  out.code = code;
  out.message = std::move(message);
  return out;
}

// An absent key leaves the caller's default in place and counts as success. An explicit null, a
// string or a fraction such as 1.5 fails.
bool readInt(const json::object& query, std::string_view key, std::int64_t& out) {
  auto it = query.find(key);
  if (it == query.end()) return true;
  if (it->value().is_int64()) {
    out = it->value().get_int64();
    return true;
  }
  if (it->value().is_uint64() && it->value().get_uint64() <= INT64_MAX) {
    out = static_cast<std::int64_t>(it->value().get_uint64());
    return true;
  }
  return false;
}

void erasePath(json::object& obj, std::string_view path) {
  auto dot = path.find('.');
  if (dot == std::string_view::npos) {
    obj.erase(path);
    return;
  }
  auto it = obj.find(path.substr(0, dot));
  if (it == obj.end()) return;
  std::string_view rest = path.substr(dot + 1);
  if (it->value().is_object()) {
    erasePath(it->value().get_object(), rest);
  } else if (it->value().is_array()) {
    // An array is passed through without using up a path step, so "items.price" erases "price"
    // from each object in "items".
    for (auto& item : it->value().get_array())
      if (item.is_object()) erasePath(item.get_object(), rest);
  }
}

}  // namespace

bool readFetchParts(const json::object& query, std::vector<std::string>& out) {
  auto it = query.find("fetchParts");
  if (it == query.end() || it->value().is_null()) return true;
  if (!it->value().is_array()) return false;
  for (const auto& item : it->value().get_array()) {
    if (!item.is_string()) return false;
    // Names are appended as they are read, so after a false return the output may already hold the
    // first few.
    out.emplace_back(item.get_string());
  }
  return true;
}

void stripParts(json::object& record, const std::vector<std::string>& parts,
                const std::vector<std::string>& requested) {
  for (const auto& part : parts) {
    // Names are compared whole. A requested name that is not in the list of parts has no effect.
    if (std::find(requested.begin(), requested.end(), part) != requested.end()) continue;
    erasePath(record, part);
  }
}

QueryOutcome runQuery(const std::vector<json::object>& records, const json::object& query,
                      const std::vector<std::string>& parts) {
  std::int64_t page = 0, pageSize = 100, probePages = -1;
  if (!readInt(query, "page", page) || !readInt(query, "pageSize", pageSize) ||
      !readInt(query, "probePages", probePages) || page < 0 || pageSize < 0 || probePages < -1)
    return refuse(400, 40000, "分页参数无效：page、pageSize、probePages 必须是非负整数（probePages 可为 -1）");

  std::vector<Filter> filters;
  if (auto it = query.find("filters"); it != query.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return refuse(400, 40000, "filters 必须是数组");
    for (const auto& item : it->value().get_array()) {
      if (!item.is_object()) return refuse(400, 40000, "filters 的每一项必须是对象");
      const auto& obj = item.get_object();
      auto prop = obj.find("property");
      if (prop == obj.end() || !prop->value().is_string())
        return refuse(400, 40000, "filters 的每一项必须包含 property");
      auto split = splitProperty(prop->value().get_string());
      if (!split) return refuse(200, 40000, "不支持的过滤条件：" + std::string(prop->value().get_string()));
      auto val = obj.find("value");
      filters.push_back({split->first, split->second, val == obj.end() ? json::value() : val->value()});
    }
  }

  std::vector<Sorter> sorters;
  if (auto it = query.find("sorters"); it != query.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return refuse(400, 40000, "sorters 必须是数组");
    for (const auto& item : it->value().get_array()) {
      if (!item.is_object()) return refuse(400, 40000, "sorters 的每一项必须是对象");
      const auto& obj = item.get_object();
      auto prop = obj.find("property");
      auto dir = obj.find("direction");
      if (prop == obj.end() || !prop->value().is_string())
        return refuse(400, 40000, "sorters 的每一项必须包含 property");
      std::string direction =
          dir != obj.end() && dir->value().is_string() ? std::string(dir->value().get_string()) : "asc";
      if (direction != "asc" && direction != "desc") return refuse(400, 40000, "排序方向必须是 asc 或 desc");
      sorters.push_back({std::string(prop->value().get_string()), direction == "desc"});
    }
  }

  std::vector<std::string> requested;
  if (!readFetchParts(query, requested)) return refuse(400, 40000, "fetchParts 必须是字符串数组");

  std::vector<const json::object*> hits;
  for (const auto& r : records) {
    bool ok = std::all_of(filters.begin(), filters.end(), [&](const Filter& f) { return matches(r, f); });
    if (ok) hits.push_back(&r);
  }
  if (!sorters.empty()) {
    std::stable_sort(hits.begin(), hits.end(), [&](const json::object* a, const json::object* b) {
      for (const auto& s : sorters) {
        int c = orderValues(lookup(*a, s.field), lookup(*b, s.field));
        if (c != 0) return s.desc ? c > 0 : c < 0;
      }
      return false;
    });
  }

  std::size_t n = hits.size();
  std::size_t begin = 0, end = n;
  if (pageSize > 0) {
    begin = static_cast<std::size_t>(std::min<std::int64_t>(page * pageSize, static_cast<std::int64_t>(n)));
    end = std::min(n, begin + static_cast<std::size_t>(pageSize));
  }
  // probePages >= 0 counts only as far as that many pages past this one; -1 counts every record.
  std::size_t recordCount = n;
  bool more = end < n;
  if (probePages >= 0 && pageSize > 0) {
    std::size_t horizon = static_cast<std::size_t>((page + 1 + probePages) * pageSize);
    recordCount = std::min(n, horizon);
  }
  // A page size of 0 puts every record on one page.
  std::size_t pageCount = pageSize > 0 ? (recordCount + static_cast<std::size_t>(pageSize) - 1) /
                                             static_cast<std::size_t>(pageSize)
                                       : (recordCount > 0 ? 1 : 0);

  json::array out;
  for (std::size_t i = begin; i < end; ++i) {
    json::object rec = *hits[i];
    stripParts(rec, parts, requested);
    out.push_back(std::move(rec));
  }
  QueryOutcome result;
  result.ok = true;
  result.data = {{"page", page},
                 {"pageSize", pageSize},
                 {"recordCount", static_cast<std::int64_t>(recordCount)},
                 {"pageCount", static_cast<std::int64_t>(pageCount)},
                 {"more", more},
                 {"records", std::move(out)}};
  return result;
}

}  // namespace tavo::possim
