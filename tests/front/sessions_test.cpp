/*
 * Checks how Sessions limits attempts, limits wrong passwords and keeps browser sessions behind
 * the tavo_session cookie. The helper login has loginCookie write a Set-Cookie header and cuts the
 * identifier out of it; from puts that identifier into a new request, as a browser would send it
 * back. The caller tells authenticated whether an employee is saved and which version is current.
 * The tests move time only through clock.advance, so they can stand exactly on the edge of a
 * window or a lifetime. requestCookie and sameSecret are tested on their own.
 */
#include "front/sessions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavo::front {
namespace {

using namespace std::chrono_literals;

// With an empty cookie text no Cookie header is added at all, which is not the same request as one
// with an empty header. The path matters to allow, which counts by address and path together.
Request from(std::string host, std::string path = "/api/login", std::string cookie = "") {
  Request r;
  r.method = "POST";
  r.path = std::move(path);
  r.remoteHost = std::move(host);
  if (!cookie.empty()) r.headers.add("Cookie", cookie);
  return r;
}

// The session identifier carried by the cookie that loginCookie set.
std::string login(Sessions& s, std::int64_t version) {
  Response res;
  s.loginCookie(res, version);
  const auto cookies = res.headers.all("Set-Cookie");
  EXPECT_EQ(cookies.size(), 1u);
  // The check above does not stop the helper, so at is used: on an empty list it throws and ends
  // the test.
  const std::string value(cookies.at(0));
  // 28800 seconds are eight hours, the same span that SessionLastsEightHours checks on the
  // server's side.
  const std::string prefix = "tavo_session=", suffix = "; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict";
  EXPECT_TRUE(value.starts_with(prefix) && value.ends_with(suffix)) << value;
  return value.substr(prefix.size(), value.size() - prefix.size() - suffix.size());
}

class SessionsTest : public ::testing::Test {
 protected:
  // Declared before sessions because sessions is built from it; members are initialised in the
  // order of declaration.
  ManualClock clock;
  Sessions sessions{clock};
};

TEST_F(SessionsTest, PathLimiterAllowsTenAttemptsPerWindow) {
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(sessions.allow(from("10.0.0.1"))) << i;
  EXPECT_FALSE(sessions.allow(from("10.0.0.1")));
  // Each address and each path has its own count.
  EXPECT_TRUE(sessions.allow(from("10.0.0.2")));
  EXPECT_TRUE(sessions.allow(from("10.0.0.1", "/api/other")));
  // Refusals are counted but do not move the window, which began with the first attempt.
  clock.advance(59s);
  EXPECT_FALSE(sessions.allow(from("10.0.0.1")));
  // Now 60.001 s after the first attempt. Had the refusal at 59 s moved the window, these ten
  // would still be refused.
  clock.advance(1s + 1ms);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(sessions.allow(from("10.0.0.1"))) << i;
  EXPECT_FALSE(sessions.allow(from("10.0.0.1")));
}

TEST_F(SessionsTest, SessionLastsEightHours) {
  const std::string id = login(sessions, 3);
  EXPECT_EQ(id.size(), 64u);
  // Another cookie stands before the session's, so the lookup has to go past it.
  const Request withCookie = from("10.0.0.1", "/api/devices", "theme=dark; tavo_session=" + id);
  EXPECT_TRUE(sessions.authenticated(withCookie, true, 3));
  EXPECT_FALSE(sessions.authenticated(withCookie, false, 3));  // no saved employee
  EXPECT_FALSE(sessions.authenticated(from("10.0.0.1", "/api/devices"), true, 3));
  EXPECT_FALSE(
      sessions.authenticated(from("10.0.0.1", "/api/devices", "tavo_session=" + std::string(64, '0')), true, 3));
  clock.advance(7h + 59min);
  EXPECT_TRUE(sessions.authenticated(withCookie, true, 3));
  // Exactly eight hours after the login: the end itself no longer counts as inside. The successful
  // check a minute earlier did not extend the session.
  clock.advance(1min);
  EXPECT_FALSE(sessions.authenticated(withCookie, true, 3));
}

TEST_F(SessionsTest, NewerEmployeeLoginEndsOlderSessions) {
  const std::string first = login(sessions, 1);
  const std::string second = login(sessions, 2);
  // The second login alone does not decide which session is good; the version handed to
  // authenticated does. With 2 as the current version, the session opened at 1 fails and the one
  // opened at 2 passes.
  EXPECT_NE(first, second);
  const Request firstBrowser = from("10.0.0.1", "/", "tavo_session=" + first);
  const Request secondBrowser = from("10.0.0.1", "/", "tavo_session=" + second);
  // The state now holds version 2.
  EXPECT_FALSE(sessions.authenticated(firstBrowser, true, 2));
  EXPECT_TRUE(sessions.authenticated(secondBrowser, true, 2));

  // A second object on the same clock knows none of the sessions opened in the first, so a cookie
  // of the right version is refused there.
  Sessions restarted{clock};
  EXPECT_FALSE(restarted.authenticated(secondBrowser, true, 2));
}

TEST_F(SessionsTest, LogoutEndsTheSessionAndClearsTheCookie) {
  const std::string id = login(sessions, 1);
  const Request browser = from("10.0.0.1", "/api/logout", "tavo_session=" + id);
  Response res;
  sessions.logout(browser, res);
  // The empty value with Max-Age=0 makes the browser drop the cookie. Path has to match the one it
  // was set with, or the browser would keep the old cookie.
  EXPECT_EQ(res.headers.all("Set-Cookie"),
            std::vector<std::string_view>{"tavo_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"});
  // The request still carries the old identifier and the version is unchanged, so the refusal
  // shows that the session itself has ended, whatever the browser does with its cookie.
  EXPECT_FALSE(sessions.authenticated(browser, true, 1));
}

TEST_F(SessionsTest, CookiesOverTLSAreSecure) {
  // Set and cleared over TLS, the cookie carries Secure as its last attribute, after the usual ones.
  Response opened;
  sessions.loginCookie(opened, 1, true);
  const std::string value(opened.headers.get("Set-Cookie"));
  EXPECT_TRUE(value.ends_with("; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict; Secure")) << value;
  // Cut at the first semicolon, which leaves the name and the identifier without the attributes,
  // as a Cookie header has them.
  Request browser = from("10.0.0.1", "/api/logout", std::string(value.substr(0, value.find(';'))));
  // logout takes no TLS argument, unlike loginCookie; it goes by this field of the request.
  browser.secure = true;
  EXPECT_TRUE(sessions.authenticated(browser, true, 1));
  Response cleared;
  sessions.logout(browser, cleared);
  EXPECT_EQ(cleared.headers.get("Set-Cookie"), "tavo_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict; Secure");
}

// Headers are searched in order, and the pairs within each in order, until a pair has exactly this
// name and a well-formed value. The backslash spoils the first value of the fourth case, so e is
// taken; quotes around a value are dropped. An empty value gives an empty text, while nullopt
// means that no such cookie was found.
TEST(SessionCookie, FirstWellFormedCookieOfTheName) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> want;
  } cases[] = {
      {{"tavo_session=a"}, "a"},
      {{" a=1 ;  tavo_session=b ; tavo_session=c"}, "b"},
      {{"other=1", "tavo_session=\"q\"", "tavo_session=d"}, "q"},
      {{"tavo_session=bad\\value; tavo_session=e"}, "e"},
      {{"TAVO_SESSION=x; xtavo_session=y"}, std::nullopt},
      {{"tavo_session="}, ""},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Request r;
    for (const auto& h : c.headers) r.headers.add("Cookie", h);
    EXPECT_EQ(requestCookie(r, "tavo_session"), c.want) << (c.headers.empty() ? "" : c.headers[0]);
  }
}

TEST_F(SessionsTest, TenWrongPasswordsThenRefusedUntilTheWindowEnds) {
  const Request client = from("10.0.0.9", "/openapi/v1/company/query");
  // Each of the ten failures still reaches the Basic check (and is answered as a failure there).
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(sessions.allowPassword(client, false)) << i;
  // The second argument says whether the password was right. After ten failures a right one is
  // refused too.
  EXPECT_FALSE(sessions.allowPassword(client, true));
  EXPECT_FALSE(sessions.allowPassword(client, false));
  // Another address is not affected, nor is the path limiter's count of this one.
  EXPECT_TRUE(sessions.allowPassword(from("10.0.0.8"), true));
  EXPECT_TRUE(sessions.allow(client));
  clock.advance(59s);
  EXPECT_FALSE(sessions.allowPassword(client, true));
  // Exactly 60 s after the first failure the address is admitted again.
  clock.advance(1s);
  EXPECT_TRUE(sessions.allowPassword(client, true));
}

// Nine failures and two right passwords leave the count at nine. If right ones counted, the tenth
// failure would be refused; if they reset the count, the last call would pass.
TEST_F(SessionsTest, RightPasswordNeitherCountsNorResets) {
  const Request client = from("10.0.0.9");
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(sessions.allowPassword(client, false)) << i;
  EXPECT_TRUE(sessions.allowPassword(client, true));
  EXPECT_TRUE(sessions.allowPassword(client, true));
  EXPECT_TRUE(sessions.allowPassword(client, false));  // the tenth failure
  EXPECT_FALSE(sessions.allowPassword(client, true));
}

TEST_F(SessionsTest, StalePasswordWindowStartsAfresh) {
  const Request client = from("10.0.0.9");
  for (int i = 0; i < 10; ++i) sessions.allowPassword(client, false);
  clock.advance(60s);
  // The old bucket was never pruned (no allow call), but it is not honoured.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(sessions.allowPassword(client, false)) << i;
  EXPECT_FALSE(sessions.allowPassword(client, false));
}

TEST(SameSecret, ComparesWholeTexts) {
  EXPECT_TRUE(sameSecret("", ""));
  EXPECT_TRUE(sameSecret("s3cret-密码", "s3cret-密码"));
  EXPECT_FALSE(sameSecret("s3cret", "s3creT"));
  EXPECT_FALSE(sameSecret("s3cret", "s3cret "));
  EXPECT_FALSE(sameSecret("", "x"));
  // The explicit length 3 keeps the zero byte in the text. A comparison that stopped at that byte
  // would see just a on both sides and call them equal.
  EXPECT_FALSE(sameSecret(std::string("a\0b", 3), "a"));
}

}  // namespace
}  // namespace tavo::front
