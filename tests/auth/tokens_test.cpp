// The POS token cache: single flight, waiters and their cancellation, pauses, expiry, eviction and
// employee changes, with a scripted POS login and the manual clock.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>

#include "auth/tokens.hpp"
#include "core/crypto.hpp"
#include "fakes/service.hpp"
#include "state/protect.hpp"

namespace tavo::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The tenant and store ids are the ones loginAnswer returns by default, so a scripted login fits
// this binding unless a test changes the user.
const Binding kBinding{"t1", Store{"s1", "S001", "Store One"}, "sn", "remote"};

// Each n gives its own id and port, so device(1) at port 7001 and device(2) at port 7002 never
// share a cache entry.
Device device(int n) {
  Device d;
  d.id = "pos-" + std::to_string(n);
  d.ip = "127.0.0.1";
  d.port = 7000 + n;
  return d;
}

// With no lifetime and a token without dots, the default answer has no end, so advancing the clock
// does not lapse it.
EmployeeLoginResult loginAnswer(std::string token, std::int64_t expireInSeconds = 0, std::string userId = "e1") {
  EmployeeLoginResult r;
  r.user.id = std::move(userId);
  r.user.tenant = "t1";
  r.orgId = "s1";
  r.token = std::move(token);
  r.expireInSeconds = expireInSeconds;
  return r;
}

// A token whose middle piece carries the given claims.
std::string jwt(const std::string& claims) {
  // The padding must go: a middle piece that still ends in '=' counts as unreadable, and its exp
  // would be ignored.
  std::string mid = crypto::base64url(claims);
  while (!mid.empty() && mid.back() == '=') mid.pop_back();
  return "Bearer eyJhbGciOiJIUzI1NiJ9." + mid + ".c2ln";
}

class Tokens : public ::testing::Test {
 protected:
  // The first signIn runs before the cache exists and so writes straight to the store. It leaves
  // employeeVersion at 1, the version the eviction test puts in its first key.
  void SetUp() override {
    auto opened = StateStore::open(dir.file("state.json"), machineProtector(dir.file("machine.key")));
    ASSERT_TRUE(opened);
    store = *opened;
    signIn("e1");
    tokens = DeviceTokens::make(store, clock);
  }

  // Saves a credential as a sign-in does (raising the version and emptying the cache).
  void signIn(const std::string& id) {
    auto change = [&]() -> Result<void> {
      return store->update([&](State& s) -> Result<void> {
        EmployeeCredential e;
        e.loginId = "+86-138";
        e.password = "pw";
        e.id = id;
        s.employee = e;
        s.employeeVersion += 1;
        return {};
      });
    };
    // Once the cache exists the change must pass through replaceAfter, which empties the cache
    // along with the store update. Calling change() alone would leave the old entries in place.
    auto r = tokens ? tokens->replaceAfter(change) : change();
    ASSERT_TRUE(r);
  }

  // The scripted POS: each login waits for release() (or its caller's cancellation), then gives
  // the outcome set at that time.
  asio::awaitable<Result<EmployeeLoginResult>> posLogin() {
    // Counted before the wait, so a login still held at the gate already shows in logins.
    ++logins;
    if (hold) {
      // The local copy keeps this gate alive while the login waits on it, since release() replaces
      // the member.
      auto gate = this->gate;
      auto [ec] = co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
      // as_tuple hands a cancelled wait back as an error code rather than an exception, and the
      // login then ends as unavailable.
      if (ec) co_return std::unexpected(loginUnavailableError());
    }
    // Read after the gate opens, so a test may change the outcome while a login is held.
    co_return outcome;
  }
  DeviceTokens::Login login() {
    return [this](const EmployeeCredential&) { return posLogin(); };
  }
  // Fires the current gate, then sets up a new one before the loop runs, so that a login started
  // from then on is held again rather than passing through a gate already fired.
  void release() {
    gate->fire();
    gate = Completion::make();
    settle();
  }

  struct Call {
    std::optional<Result<std::string>> result;
    // Must stay at one address for as long as the call runs, because the spawned coroutine is
    // bound to its slot.
    asio::cancellation_signal cancel;
  };
  // Starts one caller; its result arrives in the returned record once the loop has run.
  Call& start(const Device& d = device(1), std::string rejected = {}) {
    calls.emplace_back();
    Call& c = calls.back();
    asio::co_spawn(ioc, tokens->authorize(kBinding, std::move(rejected), d, login()),
                   asio::bind_cancellation_slot(c.cancel.slot(), [&c](std::exception_ptr ep, Result<std::string> r) {
                     // On an exception the result arrives as a default value, an empty string that
                     // would pass for success, so it is turned into an error.
                     if (ep) r = unexpectedPlain("exception");
                     c.result = std::move(r);
                   }));
    settle();
    return c;
  }
  // For calls that can finish without release(). If one is still waiting, the test fails and gets
  // an error back instead of reading an empty optional.
  Result<std::string> get(const Device& d = device(1), std::string rejected = {}) {
    Call& c = start(d, std::move(rejected));
    EXPECT_TRUE(c.result.has_value()) << "still waiting";
    return c.result ? *c.result : unexpectedPlain("still waiting");
  }
  // Runs whatever is ready without blocking, so a held login simply stays suspended. The restart
  // is needed because a loop that ran out of work is stopped, and poll() would then run nothing.
  // The limit of 1000 rounds keeps handlers that requeue themselves from hanging the test.
  void settle() {
    ioc.restart();
    for (int i = 0; i < 1000 && ioc.poll() > 0; ++i) {}
  }

  TempDir dir;
  ManualClock clock;
  std::shared_ptr<StateStore> store;
  std::shared_ptr<DeviceTokens> tokens;
  asio::io_context ioc;
  // A list, because growth must not move a Call: tests and completion handlers keep references to
  // its elements.
  std::list<Call> calls;
  int logins = 0;
  bool hold = false;
  std::shared_ptr<Completion> gate = Completion::make();
  Result<EmployeeLoginResult> outcome = loginAnswer("Bearer one");
};

std::string codeOf(const Result<std::string>& r) { return r ? std::string("OK") : r.error().code; }

TEST_F(Tokens, TenCallersShareOneLoginAndLaterCallersTheToken) {
  hold = true;
  std::vector<Call*> waiting;
  for (int i = 0; i < 10; ++i) waiting.push_back(&start());
  EXPECT_EQ(logins, 1);
  for (auto* c : waiting) EXPECT_FALSE(c->result);
  release();
  for (auto* c : waiting) {
    ASSERT_TRUE(c->result);
    EXPECT_EQ(**c->result, "Bearer one");
  }
  hold = false;
  // With hold off a second login would finish at once, so only the unchanged count shows that the
  // token came from the cache.
  EXPECT_EQ(*get(), "Bearer one");
  EXPECT_EQ(logins, 1);
  // Another device (or the same device at another address) has its own entry.
  Device moved = device(1);
  // The id stays pos-1 and only the port differs, which is enough for a separate entry.
  moved.port = 9999;
  EXPECT_TRUE(get(moved));
  EXPECT_EQ(logins, 2);
}

TEST_F(Tokens, EveryCallerGetsTheSameFailureAndItIsPausedFiveSeconds) {
  struct Case {
    const char* name;
    Result<EmployeeLoginResult> outcome;
    int status;
    std::string code, message;
  };
  std::vector<Case> cases{
      {"refused by the POS", std::unexpected(loginRejectedError("bad password")), 502, "POS_AUTH_REJECTED",
       "POS 员工登录失败，请检查员工账号、密码及门店权限"},
      {"another employee", loginAnswer("Bearer x", 0, "e2"), 403, "EMPLOYEE_CONTEXT_MISMATCH",
       "POS 员工身份与已登录员工不一致"},
      {"unreachable passes through", std::unexpected(loginUnavailableError()), 503, "EMPLOYEE_LOGIN_UNAVAILABLE",
       "无法连接员工登录服务，请检查网络或设备连接"},
      {"wrong store passes through", std::unexpected(contextMismatchError()), 403, "EMPLOYEE_CONTEXT_MISMATCH",
       "员工登录返回的租户、门店或身份不匹配"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes a fresh device, so the pause left by one failure cannot answer for the next.
    const Device d = device(++n);
    logins = 0;
    outcome = c.outcome;
    hold = true;
    Call& a = start(d);
    Call& b = start(d);
    release();
    hold = false;
    ASSERT_TRUE(a.result && b.result);
    for (auto* r : {&*a.result, &*b.result}) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().status, c.status);
      EXPECT_EQ(r->error().code, c.code);
      EXPECT_EQ(r->error().message, c.message);
    }
    // A login would succeed from here on, so the old code at 4 s can only be the remembered
    // failure. At 4 + 2 = 6 s the pause is over and the second login goes out.
    outcome = loginAnswer("Bearer later");
    clock.advance(4s);
    EXPECT_EQ(codeOf(get(d)), c.code);
    EXPECT_EQ(logins, 1);
    clock.advance(2s);
    EXPECT_EQ(*get(d), "Bearer later");
    EXPECT_EQ(logins, 2);
  }
}

TEST_F(Tokens, AWaiterThatGivesUpLeavesTheOthersWaiting) {
  hold = true;
  Call& first = start();
  Call& quitter = start();
  Call& patient = start();
  // The second caller only waits on the login that the first one started, so its cancellation must
  // end its own wait and nothing else.
  quitter.cancel.emit(asio::cancellation_type::terminal);
  settle();
  ASSERT_TRUE(quitter.result);
  EXPECT_FALSE(*quitter.result);
  // The caller left by itself, so it gets a plain error and not an API one.
  EXPECT_FALSE(quitter.result->error().isApi());
  EXPECT_FALSE(first.result);
  EXPECT_FALSE(patient.result);
  release();
  EXPECT_EQ(**first.result, "Bearer one");
  EXPECT_EQ(**patient.result, "Bearer one");
  EXPECT_EQ(logins, 1);
}

TEST_F(Tokens, TheInitiatorGivingUpEndsTheLoginForEveryoneForFiveSeconds) {
  hold = true;
  Call& first = start();
  Call& waiter = start();
  // Here the cancelled caller is the one whose call started the login.
  first.cancel.emit(asio::cancellation_type::terminal);
  settle();
  ASSERT_TRUE(first.result && waiter.result);
  EXPECT_EQ(codeOf(*first.result), "EMPLOYEE_LOGIN_UNAVAILABLE");
  EXPECT_EQ(codeOf(*waiter.result), "EMPLOYEE_LOGIN_UNAVAILABLE");
  hold = false;
  clock.advance(4900ms);
  EXPECT_EQ(codeOf(get()), "EMPLOYEE_LOGIN_UNAVAILABLE");
  EXPECT_EQ(logins, 1);
  // 4900 ms + 100 ms is exactly five seconds, so the pause must already be over at its end.
  clock.advance(100ms);
  EXPECT_EQ(*get(), "Bearer one");
}

TEST_F(Tokens, ASignInDuringALoginFailsEveryCallerOfThatLogin) {
  hold = true;
  Call& first = start();
  Call& waiter = start();
  signIn("e1");
  // The entry is gone although its login is still held at the gate.
  EXPECT_EQ(tokens->size(), 0u);
  release();
  hold = false;
  for (auto* c : {&first, &waiter}) {
    ASSERT_TRUE(c->result);
    ASSERT_FALSE(*c->result);
    EXPECT_EQ(c->result->error().status, 409);
    EXPECT_EQ(c->result->error().code, "CREDENTIALS_CHANGED");
    EXPECT_EQ(c->result->error().message, "员工已变化，请重试查询");
  }
  // The next call logs in afresh, under the new version.
  outcome = loginAnswer("Bearer two");
  EXPECT_EQ(*get(), "Bearer two");
  EXPECT_EQ(logins, 2);
  // A token cached before a sign-in is never handed out after it.
  signIn("e1");
  outcome = loginAnswer("Bearer three");
  EXPECT_EQ(*get(), "Bearer three");
}

TEST_F(Tokens, NoSavedEmployee) {
  // Writes to the store directly, so employeeVersion stays as it was and only the employee is
  // missing.
  ASSERT_TRUE(store->update([](State& s) -> Result<void> {
    s.employee.reset();
    return {};
  }));
  auto r = get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 503);
  EXPECT_EQ(r.error().code, "EMPLOYEE_REQUIRED");
  EXPECT_EQ(logins, 0);
}

TEST_F(Tokens, ARejectedTokenIsReplacedOnlyWhenItIsTheCachedOne) {
  EXPECT_EQ(*get(), "Bearer one");
  outcome = loginAnswer("Bearer two");
  // A caller may report a token that has since been replaced. It gets the cached one, and no login
  // is spent.
  EXPECT_EQ(*get(device(1), "Bearer other"), "Bearer one");
  EXPECT_EQ(logins, 1);
  EXPECT_EQ(*get(device(1), "Bearer one"), "Bearer two");
  EXPECT_EQ(logins, 2);
  EXPECT_EQ(*get(), "Bearer two");
}

TEST_F(Tokens, TokensLapseBeforeTheirEnd) {
  const auto now = clock.now();
  struct Case {
    const char* name;
    std::string token;
    std::int64_t expireIn;
    std::optional<std::chrono::seconds> handedOutFor;  // nullopt: no end
  };
  // exp counts whole seconds, so the exact comparison below relies on the manual clock standing on
  // a whole second.
  const auto exp60 = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch() + 60s).count();
  // A tenth of 100 s is 10 s, leaving 90 s. A tenth of 3600 s would be 360 s, so the 30 s limit
  // applies and leaves 3570 s. With both ends present, 60 s comes before 3570 s.
  std::vector<Case> cases{
      {"a tenth off", "Bearer plain", 100, 90s},
      {"at most 30 seconds off", "Bearer plain", 3600, 3570s},
      {"the token's own exp, nothing off", jwt("{\"exp\":" + std::to_string(exp60) + "}"), 0, 60s},
      {"the earlier of both", jwt("{\"exp\":" + std::to_string(exp60) + "}"), 3600, 60s},
      {"no dot, no lifetime: no end", "Bearer nodots", 0, std::nullopt},
      {"a padded middle piece is unreadable", "Bearer a." + crypto::base64url("{\"exp\":12}") + ".c", 0, std::nullopt},
      {"exp not a whole number", jwt("{\"exp\":1.5}"), 0, std::nullopt},
      {"two pieces", "Bearer a.b", -5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TimePoint at = tokenExpiration(loginAnswer(c.token, c.expireIn), now);
    if (c.handedOutFor) {
      EXPECT_EQ(at, now + *c.handedOutFor);
    } else {
      // A default TimePoint stands for a token without an end.
      EXPECT_EQ(at, TimePoint{});
    }
  }

  // Through the cache: handed out until just before the end, then a new login.
  outcome = loginAnswer("Bearer short", 100);
  EXPECT_EQ(*get(), "Bearer short");
  clock.advance(89s);
  EXPECT_EQ(*get(), "Bearer short");
  EXPECT_EQ(logins, 1);
  // 89 + 1 = 90 s is the computed end itself, and the token is no longer handed out at that
  // moment.
  clock.advance(1s);
  outcome = loginAnswer("Bearer next", 100);
  EXPECT_EQ(*get(), "Bearer next");
  EXPECT_EQ(logins, 2);
}

TEST_F(Tokens, AtMost512EntriesAndNeverOneInFlightEvicted) {
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(get(device(i)));
  EXPECT_EQ(tokens->size(), 512u);
  // The 513th key pushes out a finished entry, so the size stays at 512 and the new key is
  // present.
  ASSERT_TRUE(get(device(1000)));
  EXPECT_EQ(tokens->size(), 512u);
  EXPECT_TRUE(tokens->entry(tokenCacheKey(kBinding, device(1000), 1)));

  // All in flight: a new key is refused and nothing changes.
  signIn("e1");  // empties the cache
  hold = true;
  for (int i = 0; i < 512; ++i) start(device(i));
  EXPECT_EQ(tokens->size(), 512u);
  // Refused at once although hold is set, so the result is there without a release().
  auto busy = start(device(2000)).result;
  ASSERT_TRUE(busy);
  ASSERT_FALSE(*busy);
  EXPECT_EQ(busy->error().status, 503);
  EXPECT_EQ(busy->error().code, "DEVICE_AUTH_BUSY");
  EXPECT_EQ(busy->error().message, "设备认证繁忙，请稍后重试");
  EXPECT_EQ(tokens->size(), 512u);
  // The key carries version 2 because the second signIn raised it; with version 1 the lookup would
  // prove nothing.
  EXPECT_FALSE(tokens->entry(tokenCacheKey(kBinding, device(2000), 2)));
  // Lets the 512 held logins finish before the fixture is torn down.
  release();
}

}  // namespace
}  // namespace tavo::testing
