// The console's sign-in: the calling-code list and the phone login, which saves the employee's
// credential, drops every POS token and opens a new console session.
#include <boost/json.hpp>

#include "auth/login.hpp"
#include "core/log.hpp"
#include "http/app.hpp"
#include "http/decode.hpp"
#include "http/refusal_log.hpp"
#include "http/respond.hpp"

namespace tavo {

namespace bj = boost::json;

namespace {

Error bindingChangedError() {
  return Error::api(409, "CREDENTIALS_CHANGED", "门店绑定已变化，请重新登录");
}

// The operator's view of a sign-in: who (phone masked), from where, and why it failed. Never the
// password, the cloud's token or the session.
void logSignIn(const http::Request& r, const employeeLoginInput& in, const Error* failure,
               std::string_view employeeId = {}) {
  std::string line = failure ? "employee sign-in failed: " : "employee sign-in succeeded: ";
  line += maskedPhone(in.zone, in.phone);
  if (!employeeId.empty()) {
    // The id comes from the cloud: kept short and on one line.
    line += " (employee ";
    for (char c : employeeId.substr(0, 64))
      line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    line += ')';
  }
  line += " from ";
  line += r.remoteHost.empty() ? std::string_view("-") : std::string_view(r.remoteHost);
  if (failure) {
    line += ": ";
    line += failure->isApi() ? std::string_view(failure->Code) : std::string_view("LOCAL_STORAGE_ERROR");
  }
  logLine(line);
}

}  // namespace

boost::asio::awaitable<void> App::getLoginCountries(http::Request&, http::Response& w, const State& s) {
  if (!s.binding) {
    fail(w, notBoundError());
    co_return;
  }
  auto self = shared_from_this();
  Binding binding = *s.binding;
  auto codes = co_await loginCountries(*client_, *clock_, config_.GatewayURL, std::move(binding));
  if (!codes) {
    fail(w, codes.error());
    co_return;
  }
  bj::array list;
  for (auto& c : *codes) list.emplace_back(c);
  jsonResponse(w, 200, list);
}

boost::asio::awaitable<void> App::postLogin(http::Request& r, http::Response& w, const State& s) {
  if (!s.binding) {
    fail(w, notBoundError());
    co_return;
  }
  // Counted before the body is read, successful or not.
  if (!sessions_->allow(r)) {
    refusals_->refused("sign-in limiter refused", r.remoteHost, r.rawPath);
    fail(w, Error::api(429, "RATE_LIMITED", "登录尝试过于频繁"));
    co_return;
  }
  auto self = shared_from_this();
  const Binding binding = *s.binding;
  employeeLoginInput in;
  http::Record fields{{std::string_view("username"), &in.username}, {std::string_view("zone"), &in.zone},
                      {std::string_view("phone"), &in.phone},       {std::string_view("password"), &in.password},
                      {std::string_view("requestId"), &in.requestId}, {std::string_view("authCode"), &in.authCode}};
  if (auto d = co_await http::decode(r, w, std::move(fields)); !d) {
    logSignIn(r, in, &d.error());
    fail(w, d.error());
    co_return;
  }
  if (auto v = normalizePhoneLogin(in); !v) {
    logSignIn(r, in, &v.error());
    fail(w, v.error());
    co_return;
  }
  auto result = co_await phoneEmployeeLogin(*client_, *clock_, config_.GatewayURL, binding, in.zone, in.phone,
                                            in.password);
  if (!result) {
    logSignIn(r, in, &result.error());
    fail(w, result.error());
    co_return;
  }

  EmployeeCredential credential;
  credential.loginId = in.zone + "-" + in.phone;
  credential.password = in.password;
  credential.id = result->user.id;
  credential.code = result->user.code;
  credential.name = result->user.name;
  credential.zone = in.zone;
  credential.phone = in.phone;
  credential.user = result->user;
  // Under the token lock: the new version is committed and the old tokens dropped in one step, so
  // no token of the previous employee can be handed out under the new version.
  std::int64_t version = 0;
  auto saved = tokens_->replaceAfter([&]() -> Result<void> {
    return state_->Update([&](State& st) -> Result<void> {
      if (!st.binding || st.binding->tenant != binding.tenant || st.binding->store.id != binding.store.id)
        return std::unexpected(bindingChangedError());
      st.employee = credential;
      st.employeeVersion += 1;
      version = st.employeeVersion;
      return {};
    });
  });
  if (!saved) {
    logSignIn(r, in, &saved.error());
    fail(w, saved.error().wrap("save employee credential"));
    co_return;
  }
  logSignIn(r, in, nullptr, credential.id);
  sessions_->loginCookie(w, version);
  jsonResponse(w, 200, employeeSummary(credential));
}

}  // namespace tavo
