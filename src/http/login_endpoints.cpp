// The console's sign-in: the calling-code list and the phone login, which saves the employee's
// credential, drops every POS token and opens a new console session.
#include <boost/json.hpp>

#include "auth/login.hpp"
#include "core/log.hpp"
#include "http/app.hpp"
#include "http/decode.hpp"
#include "http/respond.hpp"

namespace tavo {

namespace bj = boost::json;

namespace {

Error bindingChangedError() {
  return Error::api(409, "CREDENTIALS_CHANGED", "门店绑定已变化，请重新登录");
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
    fail(w, d.error());
    co_return;
  }
  if (auto v = normalizePhoneLogin(in); !v) {
    fail(w, v.error());
    co_return;
  }
  auto result = co_await phoneEmployeeLogin(*client_, *clock_, config_.GatewayURL, binding, in.zone, in.phone,
                                            in.password);
  if (!result) {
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
    if (!saved.error().isApi()) logLine("save employee credential: " + saved.error().text());
    fail(w, saved.error());
    co_return;
  }
  logLine("employee " + credential.id + " signed in");
  sessions_->loginCookie(w, version);
  jsonResponse(w, 200, employeeSummary(credential));
}

}  // namespace tavo
