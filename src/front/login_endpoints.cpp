// The console's sign-in: the calling-code list and the phone login, which saves the employee's
// credential, drops every POS token and opens a new console session.
#include <boost/json.hpp>

#include "auth/login.hpp"
#include "core/log.hpp"
#include "front/front.hpp"
#include "front/respond.hpp"
#include "http/decode.hpp"

namespace tavo {

namespace bj = boost::json;

namespace {

// The operator's view of a sign-in: who (phone masked), from where, and why it failed. Never the
// password, the cloud's token or the session.
void logSignIn(const http::Request& r, const EmployeeLoginInput& in, const Error* failure,
               std::string_view employeeId = {}) {
  std::string line = failure ? "employee sign-in failed: " : "employee sign-in succeeded: ";
  line += maskedPhone(in.zone, in.phone);
  if (!employeeId.empty()) {
    // The id comes from the cloud: kept short and on one line.
    line += " (employee ";
    for (char c : employeeId.substr(0, 64)) line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    line += ')';
  }
  line += " from ";
  line += r.remoteHost.empty() ? std::string_view("-") : std::string_view(r.remoteHost);
  if (failure) {
    line += ": ";
    line += failure->isApi() ? std::string_view(failure->code) : std::string_view("LOCAL_STORAGE_ERROR");
  }
  logLine(line);
}

}  // namespace

boost::asio::awaitable<void> Front::getLoginCountries(http::Request&, http::Response& w, const State& s) {
  if (!s.binding) {
    fail(w, notBoundError());
    co_return;
  }
  auto self = shared_from_this();
  Binding binding = *s.binding;
  auto codes = co_await signIn_->callingCodes(std::move(binding));
  if (!codes) {
    fail(w, codes.error());
    co_return;
  }
  bj::array list;
  for (auto& c : *codes) list.emplace_back(c);
  jsonResponse(w, 200, list);
}

boost::asio::awaitable<void> Front::postLogin(http::Request& r, http::Response& w, const State& s) {
  if (!s.binding) {
    fail(w, notBoundError());
    co_return;
  }
  // Counted before the body is read, successful or not.
  if (auto admitted = sessions_.allow(r); !admitted) {
    refusals_.refused("sign-in limiter refused", r.remoteHost, r.rawPath);
    metrics_->limiterRefusal(LimiterKind::signIn);
    fail(w, Error::api(ErrorCode::rateLimited, "登录尝试过于频繁"));
    w.headers.set("Retry-After", std::to_string(admitted.retryAfter.count()));
    co_return;
  }
  auto self = shared_from_this();
  const Binding binding = *s.binding;
  EmployeeLoginInput in;
  http::Record fields{{std::string_view("username"), &in.username},   {std::string_view("zone"), &in.zone},
                      {std::string_view("phone"), &in.phone},         {std::string_view("password"), &in.password},
                      {std::string_view("requestId"), &in.requestId}, {std::string_view("authCode"), &in.authCode}};
  if (auto d = co_await http::decode(r, w, std::move(fields)); !d) {
    logSignIn(r, in, &d.error());
    fail(w, d.error());
    co_return;
  }
  auto signedIn = co_await signIn_->signIn(binding, in);
  // Refused: the gateway or the employee's account said no (a 4xx); failed: anything else.
  metrics_->signIn(signedIn                                                          ? SignInResult::ok
                   : signedIn.error().status >= 400 && signedIn.error().status < 500 ? SignInResult::refused
                                                                                     : SignInResult::failed);
  if (!signedIn) {
    logSignIn(r, in, &signedIn.error());
    fail(w, signedIn.error());
    co_return;
  }
  const EmployeeCredential& credential = signedIn->credential;
  logSignIn(r, in, nullptr, credential.id);
  sessions_.loginCookie(w, signedIn->employeeVersion, r.secure);
  jsonResponse(w, 200, employeeSummary(credential));
}

}  // namespace tavo
