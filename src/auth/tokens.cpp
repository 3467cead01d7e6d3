#include "auth/tokens.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <algorithm>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "peer/pos_client.hpp"

namespace tavo {

namespace bj = boost::json;
using namespace std::chrono;

Error employeeRequiredError() { return Error::api(ErrorCode::employeeRequired, "请先使用员工账号登录管理页面"); }
Error employeeChangedError() { return credentialsChangedError(CredentialChange::employee); }

namespace {

Error busyError() { return Error::api(ErrorCode::deviceAuthBusy, "设备认证繁忙，请稍后重试"); }
Error posRejectedError() {
  return Error::api(ErrorCode::posAuthRejected, "POS 员工登录失败，请检查员工账号、密码及门店权限");
}
Error posOtherEmployeeError() {
  return Error::api(ErrorCode::employeeContextMismatch, "POS 员工身份与已登录员工不一致");
}
// What a caller whose own request went away (or ran out of time) gets.
Error contextError() { return Error::plain("context canceled"); }

// Bounds that keep instants within what the clock's type holds (its nanoseconds end in 2262).
constexpr std::int64_t kMaxLifetimeSeconds = 100LL * 366 * 86400;
// 7,000,000,000 s is 7.0e18 ns, below the signed 64-bit limit of about 9.2e18, so the conversion
// in tokenExpiration cannot overflow.
constexpr std::int64_t kMaxExpSeconds = 7'000'000'000;

// The `exp` claim of a three-piece token, if readable.
std::optional<std::int64_t> tokenExp(std::string_view token) {
  if (token.starts_with("Bearer ")) token.remove_prefix(7);
  if (std::count(token.begin(), token.end(), '.') != 2) return std::nullopt;
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  std::string_view middle = token.substr(first + 1, second - first - 1);
  // URL-safe alphabet without padding: a "=" (or any other character) makes it unreadable.
  auto urlSafe = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  // Base64 text never has a length of 4n + 1, so such a piece is refused before padding.
  if (!std::all_of(middle.begin(), middle.end(), urlSafe) || middle.size() % 4 == 1) return std::nullopt;
  std::string padded(middle);
  // Pads to a multiple of four: 6 characters get two "=", 7 get one. The outer % 4 turns a
  // computed 4 into 0, so 8 characters get none.
  padded.append((4 - padded.size() % 4) % 4, '=');
  auto bytes = crypto::unbase64url(padded);
  if (!bytes) return std::nullopt;
  boost::system::error_code ec;
  bj::value v = bj::parse(*bytes, ec);
  if (ec || !v.is_object()) return std::nullopt;
  std::int64_t exp = 0;
  if (!peer::readInt(v.get_object(), "exp", exp)) return std::nullopt;
  return exp;
}

}  // namespace

TimePoint tokenExpiration(const EmployeeLoginResult& result, TimePoint now) {
  std::optional<TimePoint> bound;
  // With 60 s the margin is 6 s and the bound is now + 54 s; with 600 s a tenth would be 60 s, so
  // the 30 s cap applies and the bound is now + 570 s.
  if (result.expireInSeconds > 0) {
    const std::int64_t e = std::min(result.expireInSeconds, kMaxLifetimeSeconds);
    const milliseconds margin = std::min<milliseconds>(milliseconds(e * 100), seconds(30));
    bound = now + duration_cast<Duration>(seconds(e) - margin);
  }
  // A zero or negative exp is ignored, and no margin is taken off a positive one. If the lifetime
  // gives 1570 and exp is 1500, the result is 1500.
  if (auto exp = tokenExp(result.token); exp && *exp > 0) {
    const TimePoint at(duration_cast<Duration>(seconds(std::min(*exp, kMaxExpSeconds))));
    bound = bound ? std::min(*bound, at) : at;
  }
  return bound.value_or(TimePoint{});
}

// With the version in the key, a new sign-in never matches an earlier employee's entry, and a
// changed device.key() leads to a new login.
std::string tokenCacheKey(const Binding& binding, const Device& device, std::int64_t employeeVersion) {
  return binding.tenant + "|" + binding.store.id + "|" + device.id + "|" + device.key() + "|" +
         std::to_string(employeeVersion);
}

// Makes sure a login that started is recorded and its waiters woken, even if the coroutine
// running it is destroyed before it resumes.
struct LoginInFlight {
  std::shared_ptr<DeviceTokens> tokens;
  std::shared_ptr<DeviceToken> entry;
  std::int64_t version;
  bool done = false;
  ~LoginInFlight() {
    // finish locks tokenMu_, so this guard must not be destroyed while that lock is held.
    if (!done) tokens->finish(entry, version, std::unexpected(loginUnavailableError()));
  }
};

boost::asio::awaitable<Result<std::string>> DeviceTokens::authorize(Binding binding, std::string rejectedToken,
                                                                    Device device, Login login) {
  auto self = shared_from_this();
  const auto first = state_->view();
  if (!first->employee) co_return std::unexpected(employeeRequiredError());
  const std::int64_t version = first->employeeVersion;
  const std::string key = tokenCacheKey(binding, device, version);

  std::shared_ptr<DeviceToken> entry;
  EmployeeCredential credential;
  // Each round ends in an answer, a login of our own, or a wait for another caller's login; a
  // round only repeats after such a login has been recorded.
  for (;;) {
    std::shared_ptr<Completion> running;
    {
      std::lock_guard lock(tokenMu_);
      const auto s = state_->view();
      // Checked again in each round, because another employee may have signed in during the wait;
      // key belongs to the version read on entry.
      if (s->employeeVersion != version || !s->employee) co_return std::unexpected(employeeChangedError());
      const TimePoint now = clock_.now();
      if (auto it = deviceTokens_.find(key); it != deviceTokens_.end()) {
        const auto& e = it->second;
        // Tested first: while a login runs, the entry may still hold the old token or the old
        // error, and neither may be handed out.
        if (e->ready) {
          running = e->ready;
        } else if (e->err && now < e->retryAfter) {
          co_return std::unexpected(*e->err);
        } else if (!e->token.empty() && e->token != rejectedToken && (e->expires == TimePoint{} || now < e->expires)) {
          co_return e->token;
        } else {
          // The token is missing, lapsed or the one the caller saw rejected, or the failure pause
          // is over, so the same entry is used for a new login.
          entry = e;
        }
      } else {
        if (deviceTokens_.size() >= maxEntries) {
          // Makes room by dropping an arbitrary entry with no login in flight. Dropping a busy one
          // would let a second login start for the same key. If all 512 are busy, the caller gets
          // the busy error.
          auto idle = std::find_if(deviceTokens_.begin(), deviceTokens_.end(),
                                   [](const auto& kv) { return !kv.second->ready; });
          if (idle != deviceTokens_.end()) deviceTokens_.erase(idle);
        }
        if (deviceTokens_.size() >= maxEntries) co_return std::unexpected(busyError());
        entry = std::make_shared<DeviceToken>();
        deviceTokens_.emplace(key, entry);
      }
      if (!running) {
        // Set before the lock is released, so later callers of this key wait instead of logging in
        // too. The credential is copied from the same snapshot whose version was just checked.
        entry->ready = Completion::make();
        credential = *s->employee;
      }
    }
    if (!running) break;

    bool ended = false;
    try {
      auto [ec] = co_await running->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      ended = static_cast<bool>(ec);
    } catch (const boost::system::system_error&) {
      ended = true;  // cancelled before the wait began
    }
    if (ended) co_return std::unexpected(contextError());
  }

  LoginInFlight guard{self, entry, version};
  Result<EmployeeLoginResult> outcome = std::unexpected(loginUnavailableError());
  try {
    outcome = co_await login(credential);
  } catch (const boost::system::system_error& e) {
    // Cancellation ends the login quietly; anything else is worth a line.
    if (e.code() != boost::asio::error::operation_aborted) logLine(std::string("POS login: ") + e.what());
    // A cancelled login is recorded as a failure too, so its waiters get this error during the
    // pause.
    outcome = std::unexpected(loginUnavailableError());
  } catch (const std::exception& e) {
    logLine(std::string("POS login: ") + e.what());
    outcome = std::unexpected(loginUnavailableError());
  }
  if (!outcome) {
    if (isLoginRejected(outcome.error())) outcome = std::unexpected(posRejectedError());
  } else if (outcome->user.id != credential.id) {
    // The token is dropped when the POS answers for a different employee than the saved credential
    // names.
    outcome = std::unexpected(posOtherEmployeeError());
  }
  // From here finish is called directly, so the guard must not record a second outcome.
  guard.done = true;
  co_return finish(entry, version, std::move(outcome));
}

Result<std::string> DeviceTokens::finish(const std::shared_ptr<DeviceToken>& entry, std::int64_t version,
                                         Result<EmployeeLoginResult> outcome) {
  std::lock_guard lock(tokenMu_);
  // Overrides even a successful login. replaceAfter commits the new version under this same lock,
  // so the version cannot change through it between this check and the answer.
  if (state_->view()->employeeVersion != version) outcome = std::unexpected(employeeChangedError());
  const TimePoint now = clock_.now();
  // Cleared before the waiters are woken; one that still found it set would wait again on a login
  // that has ended.
  auto ready = std::move(entry->ready);
  entry->ready.reset();
  Result<std::string> answer;
  if (!outcome) {
    entry->err = outcome.error();
    entry->token.clear();
    entry->retryAfter = now + failurePause;
    answer = std::unexpected(outcome.error());
  } else {
    entry->err.reset();
    entry->token = outcome->token;
    entry->expires = tokenExpiration(*outcome, now);
    answer = outcome->token;
  }
  if (ready) ready->fire();
  return answer;
}

// change runs with the non-recursive tokenMu_ held, so it must not call back into this object.
// Logins in flight keep their entries through their own pointers and finish outside the new map.
Result<void> DeviceTokens::replaceAfter(const std::function<Result<void>()>& change) {
  std::lock_guard lock(tokenMu_);
  auto r = change();
  if (r) deviceTokens_ = {};
  return r;
}

std::size_t DeviceTokens::size() const {
  std::lock_guard lock(tokenMu_);
  return deviceTokens_.size();
}

std::optional<DeviceToken> DeviceTokens::entry(const std::string& key) const {
  std::lock_guard lock(tokenMu_);
  auto it = deviceTokens_.find(key);
  if (it == deviceTokens_.end()) return std::nullopt;
  // The copy's ready pointer still shares the live completion.
  return *it->second;
}

}  // namespace tavo
