/*
 * Turns the state record into the JSON text of the state file and back, and builds the credential
 * errors and the employee summary. Encoding sends both passwords through the protector and stops
 * at its first error. Decoding parses the text, copies the members through Reader with type
 * checks, and unprotects the passwords last; until then the password fields hold their stored
 * form. Member names are spelled out separately for writing and reading, so a new field has to be
 * added on both sides.
 */
#include "state/state.hpp"

#include <boost/json.hpp>

#include "core/json.hpp"
#include "state/protect.hpp"

namespace tavo {

namespace bj = boost::json;

namespace {

// An omitted member reads back as an empty string, so leaving it out loses nothing.
void putIfNotEmpty(bj::object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

// Takes the protected password as its own argument because e.password is plain in memory and must
// not be written here.
bj::object toJSONProtected(const EmployeeCredential& e, const std::string& storedPassword) {
  bj::object o;
  o["loginId"] = e.loginId;
  o["password"] = storedPassword;
  o["id"] = e.id;
  o["code"] = e.code;
  o["name"] = e.name;
  putIfNotEmpty(o, "zone", e.zone);
  putIfNotEmpty(o, "phone", e.phone);
  o["user"] = toJSON(e.user);
  return o;
}

// Reads members the way the state file has always been read: names without regard to case, null
// leaves a member empty, unknown members ignored, a member of another type is an error.
class Reader {
 public:
  // Keeps a reference, so the object must outlive the reader. where is the path put before member
  // names in errors: "binding.store." and "id" give "member binding.store.id must be a string".
  explicit Reader(const bj::object& o, std::string where) : o_(o), where_(std::move(where)) {}

  Result<void> str(std::string_view name, std::string& out) {
    const bj::value* v = json::findMember(o_, name);
    // out is left untouched, so the field keeps its default.
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return typeError(name, "a string");
    out = std::string(v->get_string());
    return {};
  }
  Result<void> int64(std::string_view name, std::int64_t& out) {
    const bj::value* v = json::findMember(o_, name);
    if (!v || v->is_null()) return {};
    if (v->is_int64()) {
      out = v->get_int64();
      return {};
    }
    // The parser yields an unsigned value for integers above INT64_MAX, and those are refused:
    // 9223372036854775808 is an error. So is 1.0, which is parsed as a double.
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(v->get_uint64());
      return {};
    }
    return typeError(name, "an integer");
  }
  // The member as an object, or null when absent or null.
  Result<const bj::object*> object(std::string_view name) {
    const bj::value* v = json::findMember(o_, name);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) return std::unexpected(typeError(name, "an object").error());
    // Points into the parsed document and is valid only as long as that is.
    return &v->get_object();
  }
  const std::string& where() const { return where_; }

 private:
  Result<void> typeError(std::string_view name, std::string_view want) {
    return unexpectedPlain("member " + where_ + std::string(name) + " must be " + std::string(want));
  }
  const bj::object& o_;
  std::string where_;
};

// Returns the error from the enclosing function, whatever its Result type. The do/while makes it a
// single statement, so it can stand unbraced after an if.
#define TAVO_TRY(expr)                                             \
  do {                                                             \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

Result<void> readStore(const bj::object& o, Store& s) {
  Reader r(o, "binding.store.");
  TAVO_TRY(r.str("id", s.id));
  TAVO_TRY(r.str("code", s.code));
  TAVO_TRY(r.str("name", s.name));
  return {};
}

Result<void> readBinding(const bj::object& o, Binding& b) {
  Reader r(o, "binding.");
  TAVO_TRY(r.str("tenant", b.tenant));
  // Two separate tests follow: the first for a member of the wrong type, the second for an absent
  // or null one, which leaves b.store empty without an error.
  auto store = r.object("store");
  if (!store) return std::unexpected(store.error());
  if (*store) TAVO_TRY(readStore(**store, b.store));
  TAVO_TRY(r.str("deviceId", b.deviceId));
  TAVO_TRY(r.str("remoteDeviceId", b.remoteDeviceId));
  return {};
}

Result<void> readUser(const bj::object& o, EmployeeUser& u) {
  Reader r(o, "employee.user.");
  TAVO_TRY(r.str("id", u.id));
  TAVO_TRY(r.str("code", u.code));
  TAVO_TRY(r.str("name", u.name));
  TAVO_TRY(r.str("tenant", u.tenant));
  TAVO_TRY(r.str("unionId", u.unionId));
  TAVO_TRY(r.str("zone", u.zone));
  TAVO_TRY(r.str("phone", u.phone));
  return {};
}

// e.password receives the text as stored, possibly still protected; decodeStateFile replaces it
// afterwards.
Result<void> readEmployee(const bj::object& o, EmployeeCredential& e) {
  Reader r(o, "employee.");
  TAVO_TRY(r.str("loginId", e.loginId));
  TAVO_TRY(r.str("password", e.password));
  TAVO_TRY(r.str("id", e.id));
  TAVO_TRY(r.str("code", e.code));
  TAVO_TRY(r.str("name", e.name));
  TAVO_TRY(r.str("zone", e.zone));
  TAVO_TRY(r.str("phone", e.phone));
  auto user = r.object("user");
  if (!user) return std::unexpected(user.error());
  if (*user) TAVO_TRY(readUser(**user, e.user));
  return {};
}

}  // namespace

Error notBoundError() {
  return Error::api(ErrorCode::storeNotBound, "服务尚未绑定门店，请先在本机运行 tavo-openapi-bind 绑定门店");
}

Error credentialsChangedError(CredentialChange what) {
  switch (what) {
    case CredentialChange::employeeSettings:
      return Error::api(ErrorCode::credentialsChanged, "员工已变化，请重新登录");
    case CredentialChange::binding:
      return Error::api(ErrorCode::credentialsChanged, "门店绑定已变化，请重新登录");
    // Leaves the switch for the last return, which also answers a value outside the enumerators.
    case CredentialChange::employee:
      break;
  }
  return Error::api(ErrorCode::credentialsChanged, "员工已变化，请重试查询");
}

// Leaves out the password and the nested user. Unlike in the state file, phone and zone are
// present even when empty.
bj::object employeeSummary(const EmployeeCredential& e) {
  bj::object o;
  o["code"] = e.code;
  o["id"] = e.id;
  o["loginId"] = e.loginId;
  o["name"] = e.name;
  o["phone"] = e.phone;
  o["zone"] = e.zone;
  return o;
}

bj::object toJSON(const Store& s) {
  bj::object o;
  o["id"] = s.id;
  o["code"] = s.code;
  o["name"] = s.name;
  return o;
}

// Members are written even when empty, so a binding has the same shape in every file.
bj::object toJSON(const Binding& b) {
  bj::object o;
  o["tenant"] = b.tenant;
  o["store"] = toJSON(b.store);
  o["deviceId"] = b.deviceId;
  o["remoteDeviceId"] = b.remoteDeviceId;
  return o;
}

bj::object toJSON(const EmployeeUser& u) {
  bj::object o;
  o["id"] = u.id;
  o["code"] = u.code;
  o["name"] = u.name;
  o["tenant"] = u.tenant;
  putIfNotEmpty(o, "unionId", u.unionId);
  putIfNotEmpty(o, "zone", u.zone);
  putIfNotEmpty(o, "phone", u.phone);
  return o;
}

Result<std::string> encodeStateFile(const State& s, SecretProtector& protector) {
  // Done before the object is built, and for an empty password too.
  auto password = protector.protect(s.password);
  if (!password) return std::unexpected(password.error());
  // Boost.JSON objects keep insertion order, so the order of these assignments sets the order of
  // members in the file.
  bj::object o;
  o["deviceSN"] = s.deviceSN;
  // Without a binding the member is absent, which decoding turns back into an unset optional.
  if (s.binding) o["binding"] = toJSON(*s.binding);
  o["password"] = *password;
  o["credentialVersion"] = s.credentialVersion;
  putIfNotEmpty(o, "basicUsername", s.basicUsername);
  if (s.employee) {
    auto employeePassword = protector.protect(s.employee->password);
    if (!employeePassword) return std::unexpected(employeePassword.error());
    o["employee"] = toJSONProtected(*s.employee, *employeePassword);
  }
  o["employeeVersion"] = s.employeeVersion;
  return json::indented(o);
}

Result<State> decodeStateFile(std::string_view text, SecretProtector& protector) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) {
    // Empty or blank text gets a message of its own; other syntax errors carry the parser's.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
      return unexpectedPlain("invalid JSON: unexpected end of input");
    return unexpectedPlain("invalid JSON: " + ec.message());
  }
  State s;
  // The text "null" gives a default record with an empty deviceSN, which StateStore::open then
  // refuses.
  if (v.is_null()) return s;
  if (!v.is_object()) return unexpectedPlain("invalid JSON: the state must be an object");
  const auto& o = v.get_object();
  Reader r(o, "");
  TAVO_TRY(r.str("deviceSN", s.deviceSN));
  auto binding = r.object("binding");
  if (!binding) return std::unexpected(binding.error());
  if (*binding) {
    // Set before its members are read, so "binding": {} yields a binding with empty fields, while
    // null or a missing member yields none.
    s.binding.emplace();
    TAVO_TRY(readBinding(**binding, *s.binding));
  }
  TAVO_TRY(r.str("password", s.password));
  TAVO_TRY(r.int64("credentialVersion", s.credentialVersion));
  TAVO_TRY(r.str("basicUsername", s.basicUsername));
  auto employee = r.object("employee");
  if (!employee) return std::unexpected(employee.error());
  if (*employee) {
    s.employee.emplace();
    TAVO_TRY(readEmployee(**employee, *s.employee));
  }
  TAVO_TRY(r.int64("employeeVersion", s.employeeVersion));

  // A missing password is an empty string here; it has no marker, so the machine protector hands
  // it back unchanged. The wrap text tells which of the two passwords failed.
  auto password = protector.unprotect(s.password);
  if (!password) return std::unexpected(password.error().wrap("Basic password"));
  s.password = std::move(*password);
  if (s.employee) {
    auto ep = protector.unprotect(s.employee->password);
    if (!ep) return std::unexpected(ep.error().wrap("employee password"));
    s.employee->password = std::move(*ep);
  }
  return s;
}

}  // namespace tavo
