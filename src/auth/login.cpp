#include "auth/login.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <algorithm>
#include <chrono>
#include <set>

#include "peer/signing.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"
#include "peer/pos_client.hpp"

namespace tavo {

namespace bj = boost::json;

Error gatewayNotConfiguredError() {
  return Error::api(ErrorCode::gatewayNotConfigured,
                    "未配置云端网关地址，请使用 --gateway 或 TAVO_GATEWAY_URL 配置后重试");
}
Error loginUnavailableError() {
  return Error::api(ErrorCode::employeeLoginUnavailable, "无法连接员工登录服务，请检查网络或设备连接");
}
Error loginInvalidResponseError() {
  return Error::api(ErrorCode::employeeLoginInvalidResponse, "员工登录服务返回无效响应");
}
Error loginRejectedError(std::string_view peerMessage) {
  return Error::api(ErrorCode::employeeLoginRejected, "员工登录失败：" + std::string(peerMessage));
}
bool isLoginRejected(const Error& e) { return e.is(ErrorCode::employeeLoginRejected); }
Error contextMismatchError() {
  return Error::api(ErrorCode::employeeContextMismatch, "员工登录返回的租户、门店或身份不匹配");
}
Error invalidPhoneCredentialsError() {
  return Error::api(ErrorCode::invalidPhoneCredentials, "请输入区号、手机号和密码");
}

// The prefix is 7 characters long, and something other than white space must follow: "Bearer x"
// passes, "Bearer " and "Bearer   " do not.
bool validBearer(std::string_view text) {
  return text.size() >= 7 && text.starts_with("Bearer ") && !utf8::trimSpace(text.substr(7)).empty();
}

// A decoded result may have empty fields, since absent members are no error for the reader. This
// is where a result without a user id, or for another store or tenant, is turned down.
Result<void> validateEmployeeResult(const Binding& binding, const EmployeeLoginResult& result) {
  if (result.user.id.empty() || result.orgId != binding.store.id || result.user.tenant != binding.tenant ||
      !validBearer(result.token))
    return std::unexpected(contextMismatchError());
  return {};
}

Result<std::string> cloudURL(std::string_view gatewayOrigin, std::string_view path) {
  auto parsed = boost::urls::parse_absolute_uri(gatewayOrigin);
  // A URI can parse and still have no host, as one with just a scheme and a path does, so the host
  // is tested separately.
  if (gatewayOrigin.empty() || !parsed || parsed->encoded_host().empty())
    return std::unexpected(gatewayNotConfiguredError());
  boost::urls::url u(*parsed);
  // Replaces whatever path the gateway value had; the two are not joined.
  u.set_path(path);
  return std::string(u.buffer());
}

namespace {

// Rounds down to whole milliseconds: 1.0009 s after the epoch gives 1000.
std::int64_t unixMillis(const Clock& clock) {
  return std::chrono::floor<std::chrono::milliseconds>(clock.now()).time_since_epoch().count();
}

// The object of a peer's record: JSON null reads as an empty object, another type fails.
Result<const bj::object*> objectOf(const bj::value& v) {
  // Static, so that the pointer returned for null stays valid. In the other case the pointer
  // borrows from v and lasts no longer than v does.
  static const bj::object empty;
  if (v.is_null()) return &empty;
  if (!v.is_object()) return unexpectedPlain("not a JSON object");
  return &v.get_object();
}

// A member that must be an object when present; nullptr when absent or null.
Result<const bj::object*> memberObject(const bj::object& o, std::string_view name) {
  // There are three outcomes, so callers test twice: first the Result for a wrong type, then the
  // pointer for an absent member.
  const bj::value* v = json::findMember(o, name);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) return unexpectedPlain("member " + std::string(name) + ": not an object");
  return &v->get_object();
}

// Leaves the enclosing function with the error of expr. The do/while wrapper makes it one
// statement, so it can follow an if without braces, as in readOrgId. It uses a plain return and so
// cannot be used in a coroutine.
#define TAVO_READ(expr)                                            \
  do {                                                             \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

// Stops at the first member that fails, which can leave u partly filled. That does no harm to a
// login's target, because decodeInto assigns it after a complete read.
Result<void> readUser(const bj::object& o, EmployeeUser& u) {
  TAVO_READ(peer::readText(o, "id", u.id));
  TAVO_READ(peer::readText(o, "code", u.code));
  TAVO_READ(peer::readText(o, "name", u.name));
  TAVO_READ(peer::readText(o, "tenant", u.tenant));
  TAVO_READ(peer::readText(o, "unionId", u.unionId));
  TAVO_READ(peer::readText(o, "zone", u.zone));
  TAVO_READ(peer::readText(o, "phone", u.phone));
  return {};
}

// Without an org object id stays as it was, which is empty for both callers, and the read still
// succeeds.
Result<void> readOrgId(const bj::object& o, std::string& id) {
  auto org = memberObject(o, "org");
  if (!org) return std::unexpected(org.error());
  if (*org) TAVO_READ(peer::readText(**org, "id", id));
  return {};
}

// The phone login's `data`.
struct PhoneLoginData {
  std::string token;
  bool hasTenantOrg = false;
  std::string tenant, userId, unionId, orgId;
  // Kept optional because absent and false differ: phoneEmployeeLogin turns down an explicit false
  // and lets an absent value pass.
  std::optional<bool> enabled;
};

Result<PhoneLoginData> readPhoneLoginData(const bj::value& data) {
  auto o = objectOf(data);
  if (!o) return std::unexpected(o.error());
  PhoneLoginData d;
  TAVO_READ(peer::readText(**o, "token", d.token));
  auto to = memberObject(**o, "tenantOrg");
  if (!to) return std::unexpected(to.error());
  // An answer without tenantOrg is readable, so this is a success; hasTenantOrg stays false and
  // phoneEmployeeLogin reports a context mismatch instead of an invalid response.
  if (!*to) return d;
  const bj::object& t = **to;
  d.hasTenantOrg = true;
  TAVO_READ(peer::readText(t, "tenant", d.tenant));
  TAVO_READ(peer::readText(t, "userId", d.userId));
  TAVO_READ(peer::readText(t, "unionId", d.unionId));
  TAVO_READ(readOrgId(t, d.orgId));
  if (const bj::value* v = json::findMember(t, "enabled"); v && !v->is_null()) {
    if (!v->is_bool()) return unexpectedPlain("member enabled: not a boolean");
    d.enabled = v->get_bool();
  }
  return d;
}

}  // namespace

// Checks types, not content: null data gives a result with empty fields, which
// validateEmployeeResult refuses for its empty user id. A member of the wrong type fails here and
// ends as an invalid response.
Result<EmployeeLoginResult> readEmployeeLoginResult(const bj::value& data) {
  auto o = objectOf(data);
  if (!o) return std::unexpected(o.error());
  EmployeeLoginResult r;
  auto user = memberObject(**o, "user");
  if (!user) return std::unexpected(user.error());
  if (*user) TAVO_READ(readUser(**user, r.user));
  TAVO_READ(readOrgId(**o, r.orgId));
  TAVO_READ(peer::readText(**o, "token", r.token));
  TAVO_READ(peer::readInt(**o, "expireInSeconds", r.expireInSeconds));
  return r;
}

// Sends one login request and sorts the outcome: 503 when the request cannot be built or gets no
// answer, 502 when the answer cannot be read, 401 with the peer's message when it is a readable
// refusal. The decoded data leaves through decodeData, so success carries no value.
boost::asio::awaitable<Result<void>> credentialRequest(http::Client& client, const Clock& clock, std::string url,
                                                       Binding binding, std::string body, std::string deviceId,
                                                       DataDecoder decodeData) {
  // The bearer token is left empty, as these requests come before the employee has one.
  PosHeaders headers{binding.tenant, deviceId, {}};
  auto req = posRequest("POST", url, std::move(body), headers, clock);
  if (!req) {
    // The detailed reason goes to the log alone; the caller gets the general error.
    logLine("employee login: " + req.error().text());
    co_return std::unexpected(loginUnavailableError());
  }
  auto answer = co_await posSend(client, std::move(*req), kPosEnvelopeLimit, true);
  if (!answer) {
    logLine("employee login: " + answer.error().text());
    co_return std::unexpected(loginUnavailableError());
  }
  // The body is judged before the status: a refusal must still be a readable envelope.
  if (answer->bodyTooLarge || answer->bodyBroken) co_return std::unexpected(loginInvalidResponseError());
  auto envelope = readEnvelope(answer->body, EnvelopeExtent::wholeBody);
  if (!envelope) co_return std::unexpected(loginInvalidResponseError());
  // Both signs of success are needed. A 200 whose envelope does not say success, or another status
  // with an envelope that does, falls through to the rejection below.
  if (answer->status == 200 && envelope->success == true) {
    if (!envelope->data) co_return std::unexpected(loginInvalidResponseError());
    // The decoder's own error is dropped, so the caller cannot tell which member was wrong.
    if (auto d = decodeData(*envelope->data); !d) co_return std::unexpected(loginInvalidResponseError());
    co_return Result<void>{};
  }
  co_return std::unexpected(loginRejectedError(envelope->message.value_or("")));
}

// A decoder that reads the answer's data with read and keeps the result in target.
template <class T, class Reader>
DataDecoder decodeInto(T& target, Reader read) {
  // Captures target by reference, so target must outlive the decoder; here both live in the same
  // coroutine frame. It is assigned after read succeeds and keeps its old value otherwise.
  return [&target, read](const bj::value& data) -> Result<void> {
    auto r = read(data);
    if (!r) return std::unexpected(r.error());
    target = std::move(*r);
    return {};
  };
}

// Logs in with phone and password at the gateway, then trades the token received for the
// employee's result. The first answer must fit the binding before its token is sent on, and the
// second must name the same user as the first.
boost::asio::awaitable<Result<EmployeeLoginResult>> phoneEmployeeLogin(http::Client& client, const Clock& clock,
                                                                       std::string gatewayOrigin, Binding binding,
                                                                       std::string zone, std::string phone,
                                                                       std::string password) {
  auto loginURL = cloudURL(gatewayOrigin, "/xeb/v1/public/login");
  if (!loginURL) co_return std::unexpected(loginURL.error());
  // The second address is also made before anything is sent, so a bad gateway value fails before
  // the password goes out.
  auto refreshURL = cloudURL(gatewayOrigin, "/uas/v1/user/credential/refreshtoken");
  if (!refreshURL) co_return std::unexpected(refreshURL.error());

  // Read once, because the same number goes into the password envelope and the timestamp member;
  // two readings could differ by a millisecond.
  const std::int64_t t = unixMillis(clock);
  bj::object body;  // members in alphabetical order
  body["appId"] = kLoginAppId;
  body["orgId"] = binding.store.id;
  body["password"] = passwordEnvelope(password, phone, std::to_string(t));
  body["phone"] = phone;
  body["tenant"] = binding.tenant;
  body["tenantPolicy"] = "restrict";
  body["timestamp"] = t;
  body["validType"] = "password";
  body["zone"] = zone;
  PhoneLoginData login;
  DataDecoder readLogin = decodeInto(login, readPhoneLoginData);
  std::string loginBody = json::compact(body);
  auto sent =
      co_await credentialRequest(client, clock, *loginURL, binding, std::move(loginBody), std::string(), readLogin);
  if (!sent) co_return std::unexpected(sent.error());
  // An absent enabled does not compare equal to false, so just an explicit false fails here. The
  // user and union ids must be present because the second request sends them and its answer is
  // compared with them.
  if (!login.hasTenantOrg || login.tenant != binding.tenant || login.orgId != binding.store.id ||
      login.userId.empty() || login.unionId.empty() || login.enabled == false || !validBearer(login.token))
    co_return std::unexpected(contextMismatchError());

  bj::object refresh;
  refresh["appId"] = kLoginAppId;
  refresh["orgId"] = binding.store.id;
  refresh["tenant"] = binding.tenant;
  refresh["token"] = login.token;
  refresh["unionId"] = login.unionId;
  refresh["userId"] = login.userId;
  EmployeeLoginResult result;
  DataDecoder readResult = decodeInto(result, readEmployeeLoginResult);
  std::string refreshBody = json::compact(refresh);
  sent = co_await credentialRequest(client, clock, *refreshURL, binding, std::move(refreshBody), std::string(),
                                    readResult);
  if (!sent) co_return std::unexpected(sent.error());
  if (auto v = validateEmployeeResult(binding, result); !v) co_return std::unexpected(v.error());
  // The second answer may leave out unionId, but one that is given must match. The user id has no
  // such allowance: validateEmployeeResult has already refused an empty one.
  if (result.user.id != login.userId || (!result.user.unionId.empty() && result.user.unionId != login.unionId))
    co_return std::unexpected(contextMismatchError());
  co_return result;
}

// The account login needs one request and sends the device id given by the caller, where the phone
// login sends an empty one. The answer has the same form as the phone login's second answer and
// goes through the same validation.
boost::asio::awaitable<Result<EmployeeLoginResult>> employeeLogin(http::Client& client, const Clock& clock,
                                                                  std::string loginURL, Binding binding,
                                                                  std::string deviceId, EmployeeLoginInput input) {
  // One reading serves both the password envelope and the timestamp member, as in the phone login.
  const std::int64_t t = unixMillis(clock);
  // A request id from the caller is kept. The generated one goes into this coroutine's copy of
  // input, so the caller does not see it.
  if (input.requestId.empty()) input.requestId = randomID();
  bj::object body;  // members in alphabetical order
  body["appId"] = kLoginAppId;
  body["authCode"] = input.authCode;
  body["identityType"] = "account";
  body["loginId"] = input.username;
  body["orgId"] = binding.store.id;
  body["password"] = passwordEnvelope(input.password, input.username, std::to_string(t));
  body["requestId"] = input.requestId;
  body["tenant"] = binding.tenant;
  body["timestamp"] = t;
  EmployeeLoginResult result;
  DataDecoder readResult = decodeInto(result, readEmployeeLoginResult);
  std::string text = json::compact(body);
  auto sent = co_await credentialRequest(client, clock, std::move(loginURL), binding, std::move(text),
                                         std::move(deviceId), readResult);
  if (!sent) co_return std::unexpected(sent.error());
  if (auto v = validateEmployeeResult(binding, result); !v) co_return std::unexpected(v.error());
  co_return result;
}

// Turns the peer's zone values into a clean list, dropping unusable ones without an error. The set
// orders by number and removes duplicates: "86", 1, "+852" and "+86" give +1, +86, +852, where
// sorting by text would put +852 before +86.
std::vector<std::string> callingCodesOf(const std::vector<bj::value>& zones) {
  std::set<std::pair<int, std::string>> kept;
  for (const auto& z : zones) {
    // A zone may come as a number, so other types are taken in their JSON form: 86 becomes "86",
    // while null becomes "null" and fails the digit test.
    std::string text = z.is_string() ? std::string(z.get_string()) : bj::serialize(z);
    std::string_view s = utf8::trimSpace(text);
    if (s.starts_with('+')) s.remove_prefix(1);
    // The limit of 5 characters keeps stoi within range, at most 99999. Refusing a leading zero
    // leaves one spelling for each number, so equal codes collapse in the set.
    if (s.empty() || s.size() > 5 || s.front() == '0') continue;
    if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    kept.emplace(std::stoi(std::string(s)), "+" + std::string(s));
  }
  std::vector<std::string> out;
  for (auto& [value, code] : kept) out.push_back(code);
  return out;
}

boost::asio::awaitable<Result<std::vector<std::string>>> loginCountries(http::Client& client, const Clock& clock,
                                                                        std::string gatewayOrigin, Binding binding) {
  auto url = cloudURL(gatewayOrigin, "/mat/v1/public/countries");
  if (!url) co_return std::unexpected(url.error());
  bj::object body;
  body["tenant"] = binding.tenant;
  std::vector<bj::value> zones;
  DataDecoder readList = [&zones](const bj::value& data) -> Result<void> {
    // A null list counts as an empty one, so the caller gets no codes instead of an error.
    if (data.is_null()) return {};
    if (!data.is_array()) return unexpectedPlain("not a JSON array");
    for (const auto& element : data.get_array()) {
      // A null element reads as an empty object and is skipped for want of a zone, but an element
      // of another type fails the whole answer.
      auto o = objectOf(element);
      if (!o) return std::unexpected(o.error());
      const bj::value* zone = json::findMember(**o, "zone");
      // Copied, because the parsed answer belongs to credentialRequest and zones is used after
      // that has returned.
      if (zone) zones.push_back(*zone);
    }
    return {};
  };
  std::string text = json::compact(body);
  auto sent = co_await credentialRequest(client, clock, *url, binding, std::move(text), std::string(), readList);
  if (!sent) co_return std::unexpected(sent.error());
  co_return callingCodesOf(zones);
}

// Checks a phone login's input and puts it in one form: zone " 86 " becomes "+86", and the phone
// loses its outer white space. On failure input is left untouched, as the writes come after all
// the checks.
Result<void> normalizePhoneLogin(EmployeeLoginInput& input) {
  std::string_view zone = utf8::trimSpace(input.zone);
  if (zone.starts_with('+')) zone.remove_prefix(1);
  std::string_view phone = utf8::trimSpace(input.phone);
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // digits accepts an empty text, so the length tests are needed, and the zone's must stand before
  // front(). A username must be absent here; the lengths are counted in bytes.
  const bool ok = zone.size() >= 1 && zone.size() <= 5 && digits(zone) && zone.front() != '0' && phone.size() >= 3 &&
                  phone.size() <= 20 && digits(phone) && input.username.empty() && !input.password.empty() &&
                  input.password.size() <= 256 && input.requestId.size() <= 128 && input.authCode.size() <= 128;
  if (!ok) return std::unexpected(invalidPhoneCredentialsError());
  // zone is a view into input.zone, so the new string is built in full before the assignment; the
  // view must not be used afterwards.
  input.zone = "+" + std::string(zone);
  input.phone = std::string(phone);
  return {};
}

// Makes a phone number fit for display without giving it away, and takes input that has not been
// checked: zone "86" and phone "5550001234" give "+86 ******1234".
std::string maskedPhone(std::string_view zone, std::string_view phone) {
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  zone = utf8::trimSpace(zone);
  if (zone.starts_with('+')) zone.remove_prefix(1);
  phone = utf8::trimSpace(phone);
  // A zone that is not 1 to 5 digits is shown as "+?", so unchecked text never reaches the output.
  std::string out = digits(zone) && zone.size() <= 5 ? "+" + std::string(zone) : std::string("+?");
  out += ' ';
  if (phone.empty()) return out + "-";
  // The length is shown only up to what a real number has, so that junk cannot fill the line.
  const std::size_t shown = std::min<std::size_t>(phone.size(), 20);
  // The last four characters are kept from 7 digits up, so at least three stay hidden; a shorter
  // phone, or one with other characters, is masked whole.
  const bool keepTail = digits(phone) && phone.size() >= 7;
  // The tail counts towards the shown length: 7 digits give 3 stars and 4 digits, and 25 digits
  // give 16 stars and 4 digits.
  out.append(keepTail ? shown - 4 : shown, '*');
  if (keepTail) out += phone.substr(phone.size() - 4);
  return out;
}

}  // namespace tavo
