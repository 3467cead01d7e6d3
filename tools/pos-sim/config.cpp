// Scenario defaults, the scenario file reader and the usage text.
#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <set>
#include <sstream>

#include "jsonio.hpp"
#include "possim/scenario.hpp"

namespace tavo::possim {

namespace json = boost::json;

namespace {

// The built-in scenario before derived defaults are filled in, so that a file that changes only
// the store still gets employees and devices of that store.
Scenario builtIn() {
  // Fields left unset here, such as the login id, union id and most store ids, are the ones
  // normalizeScenario derives. A value set here counts as explicit and survives a scenario file
  // that changes only the store.
  Scenario s;
  s.tenant = "demo";
  s.storeId = "1001";
  s.storeCode = "S1001";
  s.storeName = "示范门店";
  // Gives each built-in device port 7506, so the addresses must differ: normalizeScenario refuses
  // a repeated address and port pair.
  auto device = [](const char* address, const char* id, const char* code, TokenRefusal refusal) {
    DeviceSpec d;
    d.address = address;
    d.port = 7506;
    d.deviceId = id;
    d.deviceCode = code;
    d.tokenRefusal = refusal;
    return d;
  };
  s.devices = {device("127.0.0.1", "pos-0001", "01", TokenRefusal::Http401),
               device("127.0.0.2", "pos-0002", "02", TokenRefusal::Http401),
               device("127.0.0.3", "pos-0003", "03", TokenRefusal::Code40002)};
  // Leaves loginId, unionId and storeId alone. For emp-1001 normalizeScenario later makes them
  // "+86-13800000001", "union-emp-1001" and the scenario's store id.
  auto employee = [](const char* id, const char* code, const char* name, const char* zone, const char* phone,
                     const char* password) {
    Employee e;
    e.id = id;
    e.code = code;
    e.name = name;
    e.zone = zone;
    e.phone = phone;
    e.password = password;
    return e;
  };
  s.employees = {employee("emp-1001", "E1001", "张伟", "+86", "13800000001", "Passw0rd!"),
                 employee("emp-1002", "E1002", "María Andrade", "+593", "0991234567", "Clave-2024"),
                 employee("emp-1003", "E1003", "李娜", "+86", "13800000003", "Passw0rd!"),
                 employee("emp-1004", "E1004", "王强", "+86", "13800000004", "Passw0rd!")};
  // These two lines pick employees by position, so reordering or shortening the list above moves
  // the special cases to other people or indexes past the end.
  s.employees[2].enabled = false;   // disabled: the cloud answers enabled=false
  s.employees[3].storeId = "1002";  // works in another store of the tenant
  // Each entry is raw JSON text, not a plain value: "\"+86\"" stands for a JSON string and "44"
  // for a JSON number, which lets the list mix both types.
  s.callingCodes = {"\"+86\"", "\"+1\"", "\"+593\"", "44", "\"+34\""};
  return s;
}

using Fail = std::unexpected<std::string>;

// Reads typed members of one JSON object and remembers the first error, prefixed with the member's
// place in the file. Once error is set, the getters do nothing more, so a caller may run a series
// of them and test error once at the end. It keeps a reference to the object, so the parsed tree
// must outlive it.
struct Reader {
  const json::object& obj;
  std::string where;
  std::string error;

  // Refuses the object at the first member whose name is not in keys. Without this a misspelled
  // name would pass unnoticed, because the getters treat a missing member as fine.
  bool allow(std::initializer_list<std::string_view> keys) {
    for (const auto& m : obj) {
      if (std::find(keys.begin(), keys.end(), m.key()) == keys.end()) {
        error = where + ": unknown member \"" + std::string(m.key()) + "\"";
        return false;
      }
    }
    return true;
  }
  bool text(std::string_view key, std::string& out) {
    auto it = obj.find(key);
    // A missing member counts as success and leaves out at its earlier value, which is how
    // defaults survive. After an earlier error the answer is false, even for a member that is
    // present and valid.
    if (it == obj.end() || !error.empty()) return error.empty();
    if (!it->value().is_string()) {
      error = where + "." + std::string(key) + " must be a string";
      return false;
    }
    out = it->value().get_string();
    return true;
  }
  bool boolean(std::string_view key, bool& out) {
    auto it = obj.find(key);
    if (it == obj.end() || !error.empty()) return error.empty();
    if (!it->value().is_bool()) {
      error = where + "." + std::string(key) + " must be true or false";
      return false;
    }
    out = it->value().get_bool();
    return true;
  }
  template <class Int>
  bool integer(std::string_view key, Int& out, std::int64_t lo, std::int64_t hi) {
    auto it = obj.find(key);
    if (it == obj.end() || !error.empty()) return error.empty();
    // Boost.JSON keeps 7506 as an int64 but 7506.0 as a double, so the latter is refused. The
    // range test comes before the cast below, which keeps the value intact as long as the caller
    // picks lo and hi that fit Int.
    if (!it->value().is_int64() || it->value().get_int64() < lo || it->value().get_int64() > hi) {
      error = where + "." + std::string(key) + " must be an integer from " + std::to_string(lo) + " to " +
              std::to_string(hi);
      return false;
    }
    out = static_cast<Int>(it->value().get_int64());
    return true;
  }
  // Returns null both for a missing member and for one of the wrong type; only error tells them
  // apart, so the caller has to look at it at some point. The pointer leads into the parsed tree
  // and is valid only while that tree lives.
  const json::object* object(std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || !error.empty()) return nullptr;
    if (!it->value().is_object()) {
      error = where + "." + std::string(key) + " must be an object";
      return nullptr;
    }
    return &it->value().get_object();
  }
  // Same contract as object: null means absent, wrong type or an earlier error. An empty array
  // gives a non-null pointer, so a list that is present but empty differs from a missing one.
  const json::array* array(std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || !error.empty()) return nullptr;
    if (!it->value().is_array()) {
      error = where + "." + std::string(key) + " must be an array";
      return nullptr;
    }
    return &it->value().get_array();
  }
};

bool privateIPv4(const boost::asio::ip::address& a) {
  if (!a.is_v4()) return false;
  auto b = a.to_v4().to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

// Empty text is refused, so callers need no separate check for it. Only ASCII 0 to 9 count,
// whatever the locale.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Checks a scenario and fills in its derived fields, stopping at the first problem. It works on
// its own copy, so the caller's scenario stays as it was unless moved in. Fields that already have
// a value are kept, so normalizing a result again changes nothing.
std::expected<Scenario, std::string> normalizeScenario(Scenario s) {
  if (s.tenant.empty()) return Fail("tenant must not be empty");
  if (s.storeId.empty()) return Fail("store.id must not be empty");
  // Shared by all devices in the loop, so a repeat is reported at the later device: two devices
  // with id "pos-0001" at positions 0 and 1 fail as devices[1].
  std::set<std::string> ids, endpoints;
  for (std::size_t i = 0; i < s.devices.size(); ++i) {
    auto& d = s.devices[i];
    std::string where = "devices[" + std::to_string(i) + "]";
    boost::system::error_code ec;
    // The error-code overload is used so that a bad address becomes a message instead of an
    // exception. The parsed form is needed again for the multicast check below.
    auto addr = boost::asio::ip::make_address(d.address, ec);
    if (ec) return Fail(where + ".address is not an IP address: " + d.address);
    if (d.deviceId.empty()) return Fail(where + ".deviceId must not be empty");
    if (!ids.insert(d.deviceId).second) return Fail(where + ".deviceId is used twice: " + d.deviceId);
    if (d.port != 0 && !endpoints.insert(d.address + "|" + std::to_string(d.port)).second)
      return Fail(where + ": address and port are used twice");
    // Relies on s.storeId being final by now, which is why parseScenario normalizes only after
    // reading the whole file.
    if (d.storeId.empty()) d.storeId = s.storeId;
    if (!d.multicastInterface.empty() && (!privateIPv4(addr) || addr.is_loopback()))
      return Fail(where + ": multicast needs a private, non-loopback IPv4 address");
  }
  for (std::size_t i = 0; i < s.employees.size(); ++i) {
    auto& e = s.employees[i];
    std::string where = "employees[" + std::to_string(i) + "]";
    if (e.id.empty()) return Fail(where + ".id must not be empty");
    if (e.password.empty()) return Fail(where + ".password must not be empty");
    // The size test has to come first: substr(1) on an empty view would throw, and "+" alone has
    // no digits. For "+86" the part tested is "86".
    if (e.zone.size() < 2 || e.zone[0] != '+' || !allDigits(std::string_view(e.zone).substr(1)))
      return Fail(where + ".zone must be \"+\" and digits");
    if (!allDigits(e.phone)) return Fail(where + ".phone must be digits");
    // Built from parts already checked above, so the derived form has one shape, such as
    // "+593-0991234567". A login id given explicitly is not checked against zone and phone.
    if (e.loginId.empty()) e.loginId = e.zone + "-" + e.phone;
    if (e.unionId.empty()) e.unionId = "union-" + e.id;
    if (e.storeId.empty()) e.storeId = s.storeId;
  }
  // Only the syntax matters here and the parsed value is dropped. scenarioJson later parses the
  // same text with the overload that throws, so bad text has to be stopped at this point.
  for (const auto& raw : s.callingCodes) {
    boost::system::error_code ec;
    json::parse(raw, ec);
    if (ec) return Fail("callingCodes holds a value that is not JSON: " + raw);
  }
  for (const auto& raw : s.extraCatalogueRecords) {
    boost::system::error_code ec;
    auto v = json::parse(raw, ec);
    if (ec || !v.is_object()) return Fail("extraCatalogueRecords must hold JSON objects");
  }
  // Values from a file were already bounded by Reader::integer; these two tests cover a Scenario
  // that was filled in by code.
  if (s.tokenLifetimeSeconds < 0) return Fail("tokens.lifetimeSeconds must not be negative");
  if (s.maxClockSkewSeconds < 0) return Fail("signing.maxClockSkewSeconds must not be negative");
  return s;
}

// The result is dereferenced without a test, so the values in builtIn must pass every check in
// normalizeScenario. Keep that true when editing them.
Scenario defaultScenario() { return *normalizeScenario(builtIn()); }

// Lays the file's members over the built-in scenario and normalizes the result. Single members and
// the members of "store", "cloud", "data", "tokens" and "signing" are overridden one by one, while
// a given "devices", "employees" or "callingCodes" list replaces the whole built-in list.
std::expected<Scenario, std::string> parseScenario(std::string_view text) {
  boost::system::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec) return Fail("scenario is not valid JSON: " + ec.message());
  if (!root.is_object()) return Fail("scenario must be a JSON object");
  // Starts from the scenario before normalization on purpose. With "store": {"id": "2002"},
  // emp-1001 still has no store here and ends up in 2002, while emp-1004 keeps its explicit 1002.
  // Starting from defaultScenario would leave 1001 in the devices and employees.
  Scenario s = builtIn();
  Reader r{root.get_object(), "scenario", {}};
  if (!r.allow({"tenant", "store", "devices", "cloud", "employees", "data", "tokens", "signing", "callingCodes",
                "extraCatalogueRecords"}))
    return Fail(r.error);
  // The result is not tested here. If tenant has the wrong type, the error stays in r, each later
  // r.object and r.array call returns null, and the check near the end reports it.
  r.text("tenant", s.tenant);
  if (auto store = r.object("store")) {
    Reader sr{*store, "store", {}};
    // The chain stops at the first failure, and allow runs first, so an unknown member is reported
    // before a wrong type.
    if (!sr.allow({"id", "code", "name"}) || !sr.text("id", s.storeId) || !sr.text("code", s.storeCode) ||
        !sr.text("name", s.storeName))
      return Fail(sr.error);
  }
  if (auto devices = r.array("devices")) {
    // Cleared as soon as the member is an array, so "devices": [] gives a scenario with no
    // devices.
    s.devices.clear();
    for (std::size_t i = 0; i < devices->size(); ++i) {
      std::string where = "devices[" + std::to_string(i) + "]";
      if (!(*devices)[i].is_object()) return Fail(where + " must be an object");
      Reader dr{(*devices)[i].get_object(), where, {}};
      DeviceSpec d;
      // Holds the text form until it is mapped to the enum below; this value applies when the
      // member is missing.
      std::string refusal = "http401";
      if (!dr.allow({"address", "port", "deviceId", "deviceCode", "state", "ready", "storeId", "tokenRefusal",
                     "multicastInterface"}))
        return Fail(dr.error);
      // The results of these calls can be ignored because the reader keeps the first error and
      // skips the rest; the single test after them is enough.
      dr.text("address", d.address);
      dr.integer("port", d.port, 0, 65535);
      dr.text("deviceId", d.deviceId);
      dr.text("deviceCode", d.deviceCode);
      dr.text("state", d.state);
      dr.boolean("ready", d.ready);
      dr.text("storeId", d.storeId);
      dr.text("tokenRefusal", refusal);
      dr.text("multicastInterface", d.multicastInterface);
      // Has to come before the checks below. Otherwise an address given as a number would be
      // reported as missing instead of as having the wrong type.
      if (!dr.error.empty()) return Fail(dr.error);
      if (refusal == "http401") {
        d.tokenRefusal = TokenRefusal::Http401;
      } else if (refusal == "code40002") {
        d.tokenRefusal = TokenRefusal::Code40002;
      } else {
        return Fail(where + ".tokenRefusal must be \"http401\" or \"code40002\"");
      }
      // normalizeScenario would refuse an empty address too, but as an invalid IP address; testing
      // here names the real cause.
      if (d.address.empty()) return Fail(where + ".address is required");
      s.devices.push_back(std::move(d));
    }
  }
  if (auto cloud = r.object("cloud")) {
    Reader cr{*cloud, "cloud", {}};
    if (!cr.allow({"enabled", "address", "port"}) || !cr.boolean("enabled", s.cloud.enabled) ||
        !cr.text("address", s.cloud.address) || !cr.integer("port", s.cloud.port, 0, 65535))
      return Fail(cr.error);
  }
  if (auto employees = r.array("employees")) {
    s.employees.clear();
    for (std::size_t i = 0; i < employees->size(); ++i) {
      std::string where = "employees[" + std::to_string(i) + "]";
      if (!(*employees)[i].is_object()) return Fail(where + " must be an object");
      Reader er{(*employees)[i].get_object(), where, {}};
      // A fresh Employee for each entry, so nothing carries over from a built-in employee, not
      // even one with the same id.
      Employee e;
      if (!er.allow({"id", "code", "name", "zone", "phone", "loginId", "password", "unionId", "storeId", "enabled"}))
        return Fail(er.error);
      er.text("id", e.id);
      er.text("code", e.code);
      er.text("name", e.name);
      er.text("zone", e.zone);
      er.text("phone", e.phone);
      // An empty or missing loginId, unionId or storeId is accepted here and filled in by
      // normalizeScenario, so "" in the file means "derive it".
      er.text("loginId", e.loginId);
      er.text("password", e.password);
      er.text("unionId", e.unionId);
      er.text("storeId", e.storeId);
      er.boolean("enabled", e.enabled);
      if (!er.error.empty()) return Fail(er.error);
      s.employees.push_back(std::move(e));
    }
  }
  if (auto data = r.object("data")) {
    Reader dr{*data, "data", {}};
    if (!dr.allow({"companies", "keyAccounts", "customers", "orders", "returns"})) return Fail(dr.error);
    // Each count has its own limit of 0 to 20000. Counts that are not given keep their defaults.
    dr.integer("companies", s.data.companies, 0, 20000);
    dr.integer("keyAccounts", s.data.keyAccounts, 0, 20000);
    dr.integer("customers", s.data.customers, 0, 20000);
    dr.integer("orders", s.data.orders, 0, 20000);
    dr.integer("returns", s.data.returns, 0, 20000);
    if (!dr.error.empty()) return Fail(dr.error);
  }
  if (auto tokens = r.object("tokens")) {
    Reader tr{*tokens, "tokens", {}};
    // Seeded from the current setting so that a "tokens" object without "format" leaves the token
    // kind unchanged.
    std::string format = s.jwtTokens ? "jwt" : "opaque";
    if (!tr.allow({"lifetimeSeconds", "format"}) ||
        !tr.integer("lifetimeSeconds", s.tokenLifetimeSeconds, 0, 315360000) || !tr.text("format", format))
      return Fail(tr.error);
    if (format != "opaque" && format != "jwt") return Fail("tokens.format must be \"opaque\" or \"jwt\"");
    s.jwtTokens = format == "jwt";
  }
  if (auto signing = r.object("signing")) {
    Reader sr{*signing, "signing", {}};
    if (!sr.allow({"maxClockSkewSeconds"}) || !sr.integer("maxClockSkewSeconds", s.maxClockSkewSeconds, 0, 315360000))
      return Fail(sr.error);
  }
  if (auto codes = r.array("callingCodes")) {
    s.callingCodes.clear();
    // Each value is turned back into JSON text, the form the field holds: 44 becomes 44, and the
    // string +86 becomes "+86" with its quotes. Values of other JSON types are accepted as well.
    for (const auto& v : *codes) s.callingCodes.push_back(toJson(v));
  }
  if (auto extra = r.array("extraCatalogueRecords")) {
    // Appends without clearing first, unlike the lists above; builtIn itself adds no records.
    for (const auto& v : *extra) {
      if (!v.is_object()) return Fail("extraCatalogueRecords must hold JSON objects");
      s.extraCatalogueRecords.push_back(toJson(v));
    }
  }
  // Catches a top-level member of the wrong type. For "devices": 5, r.array returned null just as
  // for a missing member, so without this test the built-in devices would quietly be used.
  if (!r.error.empty()) return Fail(r.error);
  return normalizeScenario(std::move(s));
}

std::expected<Scenario, std::string> loadScenario(const std::string& path) {
  // Binary mode keeps the platform from translating line ends, so the parser sees the file's exact
  // bytes.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot open scenario file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file yields empty text, which parseScenario refuses as invalid JSON. The path is put
  // before its message because parseScenario knows only the text.
  auto s = parseScenario(text.str());
  if (!s) return Fail(path + ": " + s.error());
  return s;
}

// Writes the scenario with the member names that parseScenario accepts, so the output can serve as
// a scenario file. A member added to the reader's allow lists needs a matching entry here. Expects
// a normalized scenario, since raw JSON text that does not parse would throw.
std::string scenarioJson(const Scenario& s) {
  json::array devices;
  for (const auto& d : s.devices) {
    // Boost.JSON turns a braced list into an object only if every element is a pair that starts
    // with a string; otherwise it becomes an array. Any refusal kind other than Http401 is written
    // as "code40002", so a new kind needs a change here and in parseScenario.
    devices.push_back({{"address", d.address},
                       {"port", d.port},
                       {"deviceId", d.deviceId},
                       {"deviceCode", d.deviceCode},
                       {"state", d.state},
                       {"ready", d.ready},
                       {"storeId", d.storeId},
                       {"tokenRefusal", d.tokenRefusal == TokenRefusal::Http401 ? "http401" : "code40002"},
                       {"multicastInterface", d.multicastInterface}});
  }
  json::array employees;
  for (const auto& e : s.employees) {
    employees.push_back({{"id", e.id},
                         {"code", e.code},
                         {"name", e.name},
                         {"zone", e.zone},
                         {"phone", e.phone},
                         {"loginId", e.loginId},
                         {"password", e.password},
                         {"unionId", e.unionId},
                         {"storeId", e.storeId},
                         {"enabled", e.enabled}});
  }
  json::array codes, extra;
  // Parsed back into values so that they print as JSON: 44 appears as 44. Adding the raw text
  // itself would print "44" and turn the number into a string.
  for (const auto& raw : s.callingCodes) codes.push_back(json::parse(raw));
  for (const auto& raw : s.extraCatalogueRecords) extra.push_back(json::parse(raw));
  json::object root{
      {"tenant", s.tenant},
      {"store", {{"id", s.storeId}, {"code", s.storeCode}, {"name", s.storeName}}},
      {"devices", std::move(devices)},
      {"cloud", {{"enabled", s.cloud.enabled}, {"address", s.cloud.address}, {"port", s.cloud.port}}},
      {"employees", std::move(employees)},
      {"data",
       {{"companies", s.data.companies},
        {"keyAccounts", s.data.keyAccounts},
        {"customers", s.data.customers},
        {"orders", s.data.orders},
        {"returns", s.data.returns}}},
      {"tokens", {{"lifetimeSeconds", s.tokenLifetimeSeconds}, {"format", s.jwtTokens ? "jwt" : "opaque"}}},
      {"signing", {{"maxClockSkewSeconds", s.maxClockSkewSeconds}}},
      {"callingCodes", std::move(codes)},
      {"extraCatalogueRecords", std::move(extra)}};
  // Indented by hand: one member per line at the top level, nested values compact.
  std::string out = "{\n";
  bool first = true;
  // Boost.JSON objects iterate in insertion order, so the members print in the order listed above.
  for (const auto& m : root) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    appendJsonString(out, m.key());
    out += ": ";
    // Only a non-empty array is split, one item per line. An empty one goes to the other branch
    // and prints as [] on its member's line.
    if (m.value().is_array() && !m.value().get_array().empty()) {
      out += "[\n";
      bool firstItem = true;
      for (const auto& item : m.value().get_array()) {
        if (!firstItem) out += ",\n";
        firstItem = false;
        out += "    " + toJson(item);
      }
      out += "\n  ]";
    } else {
      out += toJson(m.value());
    }
  }
  out += "\n}\n";
  return out;
}

// The built-in values, member names and defaults in this text are typed by hand, so a change to
// builtIn or to the reader's allow lists must be repeated here. The raw string ends at the first
// closing parenthesis directly followed by a double quote, so the text must not contain that pair.
std::string usageText() {
  return R"(pos-sim: a simulator of the store's POS devices and of the platform's cloud gateway,
for demonstrations and end-to-end tests of tavo-openapi.

Usage: pos-sim [-config FILE] [-quiet] [-canned PATH=FILE]... [-print-config] [-h]

  -config FILE    read the scenario from FILE (JSON, below); without it the built-in scenario runs
  -quiet          do not log requests
  -canned PATH=FILE  every device answers requests to PATH with FILE's bytes (status 200,
                  no checks), e.g. a large answer for load tests
  -print-config   print the effective scenario (the built-in one, or FILE with its defaults
                  filled in) as JSON and exit
  -h, -help       this text

Runs until interrupted (Ctrl-C / SIGTERM). Requests are logged to standard error, one line each,
with a time stamp; passwords, password envelopes and tokens are never logged.

Built-in scenario (every device on its own loopback address, port 7506):
  tenant "demo", store id "1001", code "S1001", name "示范门店"
  device 0  127.0.0.1:7506  deviceId pos-0001  display code 01  (the POS on "this computer")
  device 1  127.0.0.2:7506  deviceId pos-0002  display code 02
  device 2  127.0.0.3:7506  deviceId pos-0003  display code 03  refuses tokens with code 40002
  (devices 0 and 1 refuse tokens with HTTP 401)
  cloud gateway  http://127.0.0.1:7580
  employees (calling code, phone, password; POS login id is "+<code>-<phone>"):
    emp-1001 张伟           +86  13800000001  Passw0rd!
    emp-1002 María Andrade  +593 0991234567   Clave-2024
    emp-1003 李娜           +86  13800000003  Passw0rd!   disabled (cloud answers enabled=false)
    emp-1004 王强           +86  13800000004  Passw0rd!   belongs to store 1002
  calling codes: "+86", "+1", "+593", 44, "+34"
  tokens: opaque "Bearer <64 hex>", expireInSeconds 7200; Timestamp window 300 s
  data: 6 companies, 8 key accounts, 10 customers (shared); 24 orders, 6 returns and one
        transaction per order and return on each device

Scenario file (every member optional; a given "devices" or "employees" list replaces the
built-in one; unknown members are refused):
  {
    "tenant": "demo",
    "store": {"id": "1001", "code": "S1001", "name": "示范门店"},
    "devices": [
      {"address": "127.0.0.2", "port": 7506, "deviceId": "pos-0002", "deviceCode": "02",
       "state": "enabled", "ready": true, "storeId": "",
       "tokenRefusal": "http401",            // or "code40002"
       "multicastInterface": ""}             // interface name or IPv4 address; needs a private,
                                             // non-loopback device address; empty: no multicast
    ],
    "cloud": {"enabled": true, "address": "127.0.0.1", "port": 7580},
    "employees": [
      {"id": "emp-1001", "code": "E1001", "name": "张伟", "zone": "+86",
       "phone": "13800000001", "password": "Passw0rd!",
       "loginId": "", "unionId": "", "storeId": "", "enabled": true}
    ],
    "data": {"companies": 6, "keyAccounts": 8, "customers": 10, "orders": 24, "returns": 6},
    "tokens": {"lifetimeSeconds": 7200, "format": "opaque"},      // or "jwt" (with an exp claim)
    "signing": {"maxClockSkewSeconds": 300},                       // 0: not checked
    "callingCodes": ["+86", "+1", 44],
    "extraCatalogueRecords": [{"id": "x", "type": "POS", "state": "enabled", "clientIp": "10.0.0.9",
                               "displayCode": "09", "store": {"id": "1001"}}]
  }
  (the // notes above are explanations, not part of the format)

Every device answers, signed with the headers Nonce, Timestamp and Sign:
  GET  /v1/manager/status, GET /v1/manager/echo
  POST /v1/user/credential/login                       (headers Tenant, Deviceid)
  POST /v1/{tenant}/device/query                       (headers Tenant, Deviceid, Authorization)
  POST /v1/{tenant}/form/document/kavrit/{CustomerMember|MatCustomer|CustomerInfo}/query
  POST /v1/{tenant}/company/query, /kv/{tenant}/keyaccount/query,
       /v1/{tenant}/retailorder/query, /v1/{tenant}/retailorder/get,
       /v1/{tenant}/retailreturn/query, /v1/{tenant}/retailTransaction/query
The cloud gateway answers POST /xeb/v1/public/login, /uas/v1/user/credential/refreshtoken and
/mat/v1/public/countries.

Sample data: order n of device k has id "ro-k-000n" and bill id "TO0k000n"; its member is
scenario (n-1) mod 11: 0 ticket type 1 (newest invoice info cif), 1 type 2 (nif), 2 type 3 (dni),
3 code 444 without customer (4), 4 code 444 with customer but no invoice info (4), 5 type " CIF "
(1), 6 type ruc (5), 7 cifType null (5), 8 two master customers (lookup fails), 9 link to a missing
customer (memberCustomer null, 5), 10 no member (5).
)";
}

}  // namespace tavo::possim
