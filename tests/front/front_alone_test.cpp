// The front on its own: built from the components and the manual clock, requests handed to
// serveHTTP without a server, so that its time rules are checked by moving the clock (and its
// endpoints without starting the service).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "core/crypto.hpp"
#include "fakes/run.hpp"
#include "fakes/service.hpp"
#include "front/front.hpp"
#include "gateway/openapi_document.hpp"
#include "state/protect.hpp"

namespace tavo::testing {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using gateway::DocumentLanguage;
using namespace std::chrono_literals;

// Fixture that wires a Front to real components over a state store in a temporary folder, with a
// ManualClock in place of real time. The state starts out bound, with a known OpenAPI password and
// an employee at version 1. serve() builds a request by hand and runs it to its end on the test's
// own thread, so nothing happens between two calls and time moves only when a test moves it.
class FrontAlone : public ::testing::Test {
 protected:
  void SetUp() override {
    store = openTestStore(dir);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->update([](State& s) -> Result<void> {
      s.binding = Binding{"t1", Store{"s1", "S001", "Store One"}, s.deviceSN, "remote-1"};
      // Together with the user name below, this is what basic("right-password") encodes; any other
      // password given to basic() is a wrong one.
      s.password = "right-password";
      s.basicUsername = "admin";
      EmployeeCredential e;
      e.id = "e1";
      s.employee = e;
      // Sessions made with loginCookie(..., 1) match this version and are therefore signed in.
      s.employeeVersion = 1;
      return {};
    }));
    auto client = std::make_shared<http::Client>(ioc.get_executor(), std::chrono::seconds(5));
    DeviceService::Settings settings;
    // serve() runs ioc until it has no work left, so a refresh that keeps coming back on it would
    // keep serve() from returning.
    settings.backgroundRefresh = false;
    settings.interfaceAddresses = [] {
      using boost::asio::ip::make_address;
      // A fixed list, so the result does not depend on the machine running the test. It mixes
      // private IPv4 addresses with loopback, public, link-local and IPv6 ones, one just outside a
      // private range, and one address given twice.
      return Result<std::vector<boost::asio::ip::address>>(std::vector<boost::asio::ip::address>{
          make_address("127.0.0.1"), make_address("192.168.1.20"), make_address("8.8.8.8"), make_address("10.1.2.3"),
          make_address("172.16.0.9"), make_address("172.32.0.1"), make_address("fd00::1"), make_address("169.254.3.4"),
          make_address("192.168.1.20")});
    };
    auto devices = DeviceService::make(store, client, clock, ioc.get_executor(), settings);
    auto authorization = DeviceAuthorization::make(store, client, clock);
    auto signIn = EmployeeSignIn::make(store, client, clock, "", authorization);
    auto gateway = QueryGateway::make(store, devices, authorization, clock, std::chrono::seconds(5));
    // The start time is the clock's value now, so the uptime is exactly what a test later advances
    // the clock by.
    SystemFacts facts{"9.8.7", clock.now(), dir.file("state.json"), "", dir.file("access.log")};
    front = Front::make(Front::Parts{store, devices, signIn, gateway, nullptr, facts, metrics}, clock);
  }

  // A request body handed over whole, as the server would read it.
  class TextBody final : public http::BodySource {
   public:
    explicit TextBody(std::string text) : text_(std::move(text)) {}
    asio::awaitable<http::Body> read(std::size_t limit) override {
      // A text of exactly limit bytes is still accepted; one byte more gives tooLarge and an empty
      // body.
      if (text_.size() > limit) co_return http::Body{http::BodyStatus::tooLarge, {}};
      co_return http::Body{http::BodyStatus::ok, text_};
    }

   private:
    std::string text_;
  };

  http::Response serve(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers,
                       std::optional<std::string> body = std::nullopt) {
    auto r = std::make_shared<http::Request>();
    // Lives in this frame because the request keeps only a pointer to it; it has to stay until
    // runToCompletion returns. Without a body the pointer is left as the Request was made, which
    // differs from passing an empty string.
    std::optional<TextBody> source;
    if (body) r->bodySource = &source.emplace(*body);
    r->method = std::move(method);
    r->target = path;
    // "/openapi/openapi.json?lang=en" is split into that path and the raw query "lang=en". Without
    // a question mark substr(0, npos) keeps the whole target. Nothing is percent-decoded, so path
    // and rawPath are the same here.
    const auto question = path.find('?');
    if (question != std::string::npos) r->rawQuery = path.substr(question + 1);
    r->path = r->rawPath = path.substr(0, question);
    // All requests come from one address, so they look like a single client to whatever counts by
    // address.
    r->remoteHost = "127.0.0.1";
    for (auto& [name, value] : headers) r->headers.set(name, value);
    auto w = std::make_shared<http::Response>();
    runToCompletion(ioc, front->serveHTTP(*r, *w));
    return *w;
  }

  static std::string basic(const std::string& password) { return "Basic " + crypto::base64("admin:" + password); }

  // Members are destroyed in reverse order: the front and the store go first, then the context and
  // the clock they were built with, and the folder holding the state file last.
  TempDir dir;
  ManualClock clock;
  std::shared_ptr<FrontMetrics> metrics = std::make_shared<FrontMetrics>();
  asio::io_context ioc;
  std::shared_ptr<StateStore> store;
  std::shared_ptr<Front> front;
};

// Ten wrong passwords fill the window. From then on the right password is refused as well, so the
// limiter is asked before the password is compared. The refused attempt at 59 s does not prolong
// the window: at 61 s the same request succeeds.
TEST_F(FrontAlone, PasswordLimiterWindowFollowsTheClock) {
  const std::string document = "/openapi/openapi.json";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(serve("GET", document, {{"Authorization", basic("wrong")}}).status, 401u);
  EXPECT_EQ(serve("GET", document, {{"Authorization", basic("right-password")}}).status, 429u);
  clock.advance(59s);
  EXPECT_EQ(serve("GET", document, {{"Authorization", basic("right-password")}}).status, 429u);
  clock.advance(2s);  // the window has passed
  EXPECT_EQ(serve("GET", document, {{"Authorization", basic("right-password")}}).status, 200u);
}

// Both limiters tell a refused client, in whole seconds rounded up and never 0, when the window
// that refused it ends.
TEST_F(FrontAlone, RefusalsCarryTheSecondsLeftInTheWindow) {
  // A request that its limiter counts, repeated unchanged until it is refused. The sign-in request
  // carries no body, as only its difference from 429 matters.
  struct Limiter {
    const char* name;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Limiter> limiters{
      {"password", "GET", "/openapi/openapi.json", {{"Authorization", basic("wrong")}}},
      {"sign-in", "POST", "/api/login", {{"Content-Type", "application/json"}}},
  };
  for (const auto& l : limiters) {
    SCOPED_TRACE(l.name);
    // Read anew for each limiter, because the clock has moved on by the time the second one is
    // tested.
    const TimePoint windowStart = clock.now();
    for (int i = 0; i < 10; ++i) {
      auto admitted = serve(l.method, l.path, l.headers);
      EXPECT_NE(admitted.status, 429u) << i;
      // An admitted request must not carry the header, whatever else is wrong with it.
      EXPECT_EQ(admitted.headers.get("Retry-After"), "") << i;
    }
    struct Step {
      std::chrono::milliseconds at;  // since the window started
      std::string retryAfter;
    };
    // At 58,001 ms the window has 1,999 ms left, which rounds up to 2; at 59,999 ms a single
    // millisecond is left and still gives 1. The 40 at 20 s also shows that the refusal at 0 ms
    // did not restart the window.
    for (const Step& step :
         std::vector<Step>{{0ms, "60"}, {20s, "40"}, {58'001ms, "2"}, {59'500ms, "1"}, {59'999ms, "1"}}) {
      // Each step is set from the start of the window, so the offsets do not add up.
      clock.set(windowStart + step.at);
      auto refused = serve(l.method, l.path, l.headers);
      EXPECT_EQ(refused.status, 429u) << step.at.count();
      EXPECT_EQ(refused.headers.get("Retry-After"), step.retryAfter) << step.at.count();
    }
    clock.set(windowStart + 61s);  // the next limiter starts from a clean window
  }
}

TEST_F(FrontAlone, ARefusedHostNameNeverReachesTheSignInLimiter) {
  const std::vector<std::pair<std::string, std::string>> rebound{
      {"Host", "evil.example:7781"}, {"Origin", "http://evil.example:7781"}, {"Content-Type", "application/json"}};
  // Eleven is one more than a window admits. If these requests were counted, the last of them, or
  // the request with the service's own host below, would get 429 instead.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(serve("POST", "/api/login", rebound).status, 421u) << i;
  auto own = serve("POST", "/api/login", {{"Host", "127.0.0.1:7781"}, {"Content-Type", "application/json"}});
  // Only the two refusals are ruled out: the request has no body, so it is not expected to sign
  // anyone in.
  EXPECT_NE(own.status, 429u);
  EXPECT_NE(own.status, 421u);
}

// The end is exclusive: one second before eight hours the session is valid, at exactly eight hours
// it is not. The request made just before the end also shows that using a session does not extend
// it.
TEST_F(FrontAlone, SessionsLastEightHoursOfTheClock) {
  http::Response login;
  front->sessions().loginCookie(login, 1);
  std::string cookie(login.headers.get("Set-Cookie"));
  // Drops the cookie's attributes, as a browser does when it sends the cookie back.
  cookie = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(serve("GET", "/api/settings", {{"Cookie", cookie}}).status, 200u);
  clock.advance(8h - 1s);
  EXPECT_EQ(serve("GET", "/api/settings", {{"Cookie", cookie}}).status, 200u);
  clock.advance(1s);
  auto expired = serve("GET", "/api/settings", {{"Cookie", cookie}});
  EXPECT_EQ(expired.status, 401u);
  EXPECT_NE(expired.body.find("AUTH_REQUIRED"), std::string::npos);
}

// The status answer is made once per state and reused; every change it shows must show in the very
// next answer: a sign-in, a newer sign-in, a logout, the session's end, the binding.
TEST_F(FrontAlone, StatusShowsEveryChangeAtOnce) {
  struct Shown {
    bool authenticated;
    std::string employee;  // its name, or "null"
    std::string store;     // the binding's store name, or "null"
  };
  auto status = [&](const std::string& cookie) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    const auto a = serve("GET", "/api/status", headers);
    // The status is answered with 200 with or without a session; only its content differs.
    EXPECT_EQ(a.status, 200u);
    const auto data = bj::parse(a.body).at("data");
    const auto& e = data.at("employee");
    const auto& b = data.at("binding");
    return Shown{data.at("authenticated").as_bool(), e.is_null() ? "null" : std::string(e.at("name").as_string()),
                 b.is_null() ? "null" : std::string(b.at("store").at("name").as_string())};
  };
  auto expect = [&](const std::string& cookie, const Shown& want, const char* when) {
    SCOPED_TRACE(when);
    // Twice: the second is answered from what the first left behind.
    for (int i = 0; i < 2; ++i) {
      const Shown got = status(cookie);
      EXPECT_EQ(got.authenticated, want.authenticated);
      EXPECT_EQ(got.employee, want.employee);
      EXPECT_EQ(got.store, want.store);
    }
  };
  // Makes a session directly, without a login request. The version is the caller's choice and has
  // to equal the state's employeeVersion for the session to count.
  auto cookieFor = [&](std::int64_t version) {
    http::Response login;
    front->sessions().loginCookie(login, version);
    std::string cookie(login.headers.get("Set-Cookie"));
    return cookie.substr(0, cookie.find(';'));
  };
  // ASSERT_TRUE leaves its function with a plain return, so it can be used only where the return
  // type is void, as in this lambda.
  auto update = [&](const std::function<void(State&)>& change) {
    ASSERT_TRUE(store->update([&](State& s) -> Result<void> {
      change(s);
      return {};
    }));
  };

  // The store's name is shown to anyone, the employee only to a session. This also leaves an
  // answer without a session behind for the next steps to get past.
  expect("", {false, "null", "Store One"}, "no session");
  const std::string first = cookieFor(1);
  // Only the name changes, not employeeVersion, so the session made just before stays valid and
  // must show the new name.
  update([](State& s) { s.employee->name = "Han Meimei"; });
  expect(first, {true, "Han Meimei", "Store One"}, "signed in");
  // Nothing was saved since the last call, so an answer reused without regard to the session would
  // show the employee here.
  expect("", {false, "null", "Store One"}, "the same state without the session");

  update([](State& s) {
    s.employee->name = "Li Lei";
    // The first cookie is well within its eight hours; the version alone ends its session.
    s.employeeVersion = 2;
  });
  expect(first, {false, "null", "Store One"}, "a newer sign-in ends the older session");
  const std::string second = cookieFor(2);
  expect(second, {true, "Li Lei", "Store One"}, "the newer session");

  update([](State& s) { s.binding->store.name = "Store Two"; });
  expect(second, {true, "Li Lei", "Store Two"}, "the binding changed");
  update([](State& s) { s.binding.reset(); });
  expect("", {false, "null", "null"}, "the binding removed");
  // Restores the binding, so that the steps below again expect "Store One".
  update([](State& s) { s.binding = Binding{"t1", Store{"s1", "S001", "Store One"}, s.deviceSN, "remote-1"}; });

  // Logging out ends this session but leaves the employee and the version as they are: a new
  // session for the same version 2 is signed in again right after.
  EXPECT_EQ(serve("POST", "/api/logout", {{"Cookie", second}}).status, 200u);
  expect(second, {false, "null", "Store One"}, "signed out");
  const std::string third = cookieFor(2);
  expect(third, {true, "Li Lei", "Store One"}, "signed in again");
  // The state is not touched here, so a reused answer has to take the session's end into account
  // and not just changes to the state.
  clock.advance(8h);
  expect(third, {false, "null", "Store One"}, "the session's time is up");
}

// The system page: what the root told the front, the uptime by the clock, and of this computer's
// addresses only the private IPv4 ones, each once.
TEST_F(FrontAlone, SystemAnswerTellsWhereTheServiceRunsAndIsReached) {
  // The page is for sessions only; without a cookie it is refused.
  EXPECT_EQ(serve("GET", "/api/system", {}).status, 401u);
  http::Response login;
  front->sessions().loginCookie(login, 1);
  std::string cookie(login.headers.get("Set-Cookie"));
  cookie = cookie.substr(0, cookie.find(';'));
  front->setListenAddresses({"0.0.0.0:7781"});
  // 90 minutes are 5,400 s, which with the 5 s gives the uptime of 5405 expected below.
  clock.advance(90min + 5s);

  auto answer = serve("GET", "/api/system", {{"Cookie", cookie}});
  ASSERT_EQ(answer.status, 200u) << answer.body;
  auto data = boost::json::parse(answer.body).at("data").as_object();
  EXPECT_EQ(data.at("version"), "9.8.7");
  EXPECT_EQ(data.at("uptimeSeconds").as_int64(), 5405);
  // Taking the advance off again yields the time at which SetUp filled in the facts.
  EXPECT_EQ(std::string_view(data.at("startedAt").as_string()), formatTime(clock.now() - 90min - 5s));
  EXPECT_EQ(boost::json::serialize(data.at("listen")), R"(["0.0.0.0:7781"])");
  EXPECT_EQ(std::string_view(data.at("statePath").as_string()), dir.file("state.json"));
  EXPECT_EQ(data.at("processLog"), "");
  EXPECT_EQ(std::string_view(data.at("accessLog").as_string()), dir.file("access.log"));
  EXPECT_EQ(boost::json::serialize(data.at("privateAddresses")), R"(["192.168.1.20","10.1.2.3","172.16.0.9"])");
  // Discovery has not been set up here: nowhere listening, nothing failed yet.
  EXPECT_EQ(boost::json::serialize(data.at("discovery")),
            R"({"error":"","interface":"","listening":[],"started":false})");
  // Members in alphabetical order, like every console answer.
  std::vector<std::string> names;
  // A boost::json object keeps its members in the order they were parsed, so this checks the order
  // in the answer's text.
  for (const auto& m : data) names.emplace_back(m.key());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

// The value of one sample line of the exposition ("name{labels}"); -1 when absent.
double sample(const std::string& body, const std::string& series) {
  // The newline ties the match to the start of a line and the space to the end of the series name,
  // so neither a comment line nor a longer name matches. Skipping the series plus those 2
  // characters leads to the value.
  const auto at = body.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(body.substr(at + series.size() + 2));
}

TEST_F(FrontAlone, MetricsNeedTheOpenAPICredentialsAndCountTheRequests) {
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  // The counts checked below follow from this list: three refused /metrics requests make 3 for
  // that family, and each other family gets one request. A case added here changes those numbers.
  const Case cases[] = {
      {"GET", "/metrics", {}, 401},
      {"GET", "/metrics", {{"Authorization", basic("wrong")}}, 401},
      {"POST", "/metrics", {{"Authorization", basic("right-password")}}, 404},
      {"GET", "/api/status", {}, 200},
      {"GET", "/api/devices", {}, 401},
      {"GET", "/assets/no-such-file.js", {}, 404},
      {"POST", "/openapi/v1/nothing/query", {{"Authorization", basic("right-password")}}, 404},
  };
  for (const auto& c : cases)
    EXPECT_EQ(serve(c.method, c.path, c.headers).status, c.status) << c.method << " " << c.path;

  auto w = serve("GET", "/metrics", {{"Authorization", basic("right-password")}});
  ASSERT_EQ(w.status, 200u);
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = w.body;
  EXPECT_EQ(sample(text, "tavo_http_requests_total{family=\"metrics\",status=\"4xx\"}"), 3);
  EXPECT_EQ(sample(text, "tavo_http_requests_total{family=\"status\",status=\"2xx\"}"), 1);
  EXPECT_EQ(sample(text, "tavo_http_requests_total{family=\"console\",status=\"4xx\"}"), 1);
  EXPECT_EQ(sample(text, "tavo_http_requests_total{family=\"static\",status=\"4xx\"}"), 1);
  EXPECT_EQ(sample(text, "tavo_http_requests_total{family=\"openapi\",status=\"4xx\"}"), 1);
  // The scrape itself is counted once answered, so it shows in the next one.
  EXPECT_EQ(sample(text, "tavo_http_requests_total{family=\"metrics\",status=\"2xx\"}"), 0);
  // An unknown interface is counted as "unknown", never under the caller's path.
  EXPECT_EQ(sample(text, "tavo_openapi_queries_total{interface=\"unknown\",code=\"NOT_FOUND\"}"), 1);
  // The word comes from the path of the last case, and the password from the headers; neither may
  // leak into a page that monitoring tools collect.
  EXPECT_EQ(text.find("nothing"), std::string::npos);
  EXPECT_EQ(text.find("right-password"), std::string::npos);
}

// Wrong passwords sent to /metrics fill the same kind of window as those for the document. The
// counter ends at 1 because only the eleventh request was refused by the limiter; the ten 401
// answers were admitted and then failed on the password.
TEST_F(FrontAlone, MetricsShareThePasswordLimiter) {
  for (int i = 0; i < 10; ++i) EXPECT_EQ(serve("GET", "/metrics", {{"Authorization", basic("wrong")}}).status, 401u);
  EXPECT_EQ(serve("GET", "/metrics", {{"Authorization", basic("right-password")}}).status, 429u);
  clock.advance(61s);
  auto w = serve("GET", "/metrics", {{"Authorization", basic("right-password")}});
  ASSERT_EQ(w.status, 200u);
  EXPECT_EQ(sample(w.body, "tavo_limiter_refusals_total{kind=\"password\"}"), 1);
}

TEST_F(FrontAlone, InterfacesSessionGetsTheCatalogue) {
  http::Response login;
  front->sessions().loginCookie(login, 1);
  std::string cookie(login.headers.get("Set-Cookie"));
  cookie = cookie.substr(0, cookie.find(';'));

  auto a = serve("GET", "/api/interfaces", {{"Cookie", cookie}});
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");
  // Checked on the raw text, since parsing the JSON would hide a missing newline at the end.
  ASSERT_TRUE(a.body.ends_with("}\n"));
  auto v = boost::json::parse(a.body);
  EXPECT_EQ(v.at("code"), 0);
  EXPECT_EQ(v.at("success"), true);
  const auto& list = v.at("data").as_array();
  ASSERT_EQ(list.size(), 6u);
  // Together with the size this pins the catalogue's order, not just its content.
  EXPECT_EQ(list[3].at("id"), "retailorder-get");

  EXPECT_EQ(serve("GET", "/api/interfaces", {}).status, 401u);  // no session
  // Sent with a valid session, so the 404 is due to the method and not to a missing sign-in.
  auto post = serve("POST", "/api/interfaces", {{"Cookie", cookie}});
  EXPECT_EQ(post.status, 404u);
  EXPECT_NE(post.body.find("\"NOT_FOUND\""), std::string::npos);
}

// The query proxy's refusals that come before any call to a device: none of these requests may
// reach a device.
std::string envelope(const std::string& code, const std::string& message) {
  // Members are inserted in alphabetical order and serialized in that order, so the result can be
  // compared with an answer byte for byte.
  boost::json::object o;
  o["code"] = code;
  o["message"] = message;
  o["success"] = false;
  return boost::json::serialize(o) + "\n";
}

// Several cases break more than one rule, and the answer shows which is checked first. A GET
// without a device code gets the whitelist's 404, so the route comes before the header; a missing
// code with the broken body "{" gets DEVICE_CODE_REQUIRED, so the header comes before the body.
// Only a request that passes all of these has its device looked up, as the last case shows.
TEST_F(FrontAlone, ProxyRefusalsInOrder) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  auto query = [&](std::string method, std::string path, std::string body, std::optional<std::string> code) {
    Headers h{{"Authorization", basic("right-password")}, {"Content-Type", "application/json"}};
    // nullopt sends no header at all, while " \t " sends a blank one; both have to end in the same
    // refusal.
    if (code) h.emplace_back("x-device-code", *code);
    return serve(std::move(method), std::move(path), std::move(h), std::move(body));
  };
  const std::string whitelist = envelope("NOT_FOUND", "只开放白名单中的只读查询接口");
  const std::string noCode = envelope("DEVICE_CODE_REQUIRED", "请求头 x-device-code 不能为空");
  struct Case {
    const char* name;
    std::string method, path, body;
    std::optional<std::string> code;
    unsigned status;
    std::string answer;
  } cases[] = {
      {"GET before the header", "GET", "/openapi/v1/company/query", "{}", std::nullopt, 404, whitelist},
      {"trailing slash", "POST", "/openapi/v1/company/query/", "{}", "01", 404, whitelist},
      {"return with get", "POST", "/openapi/v1/retailreturn/get", "{}", "01", 404, whitelist},
      {"unknown id", "POST", "/openapi/v1/orders/query", "{}", "01", 404, whitelist},
      {"no device code, bad body", "POST", "/openapi/v1/company/query", "{", std::nullopt, 400, noCode},
      {"blank device code", "POST", "/openapi/v1/company/query", "{}", " \t ", 400, noCode},
      {"body null", "POST", "/openapi/v1/company/query", "null", "01", 400,
       envelope("INVALID_QUERY", "查询体必须是 JSON 对象")},
      {"body array", "POST", "/openapi/v1/company/query", "[]", "01", 400,
       envelope("INVALID_BODY", "请求体必须是 JSON 对象，且字段类型必须符合接口参数说明")},
      {"empty body", "POST", "/openapi/v1/company/query", "", "01", 400,
       envelope("INVALID_BODY", "请求体为空，请在 Body 中选择 raw / JSON 并发送 JSON 对象")},
      {"unknown key", "POST", "/openapi/v1/company/query", R"({"limit":5})", "01", 400,
       envelope("INVALID_QUERY", "不支持的查询字段：limit")},
      {"detail with paging", "POST", "/openapi/v1/retailorder/get", R"({"id":"o1","page":0})", "01", 400,
       envelope("INVALID_QUERY", "不支持的查询字段：page")},
      {"asDefault on key accounts", "POST", "/openapi/v1/keyaccount/query",
       R"({"filters":[{"property":" asDefault:= ","value":true}]})", "01", 400,
       envelope("INVALID_QUERY", "本地客户公司查询不支持 asDefault:=，该条件会触发中台查询和同步")},
      {"unknown device", "POST", "/openapi/v1/keyaccount/query", R"({"filters":[{"property":"asDefault:=x"}]})", "404",
       404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = query(c.method, c.path, c.body, c.code);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");
    // An empty expected answer means that only the error code is checked. The one such case uses
    // "asDefault:=x", which differs from the refused property by one character, so it gets past
    // the query check and fails on the unknown device.
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer);
    } else {
      EXPECT_NE(a.body.find("\"DEVICE_NOT_FOUND\""), std::string::npos) << a.body;
    }
  }
}

TEST_F(FrontAlone, OpenAPIDocumentServedBehindTheBasicGate) {
  const auto bind = [](std::optional<Binding> binding) {
    // Captures the binding by value, because the returned function outlives the parameter.
    return [binding](State& s) -> Result<void> {
      s.binding = binding;
      return {};
    };
  };
  // Kept so that the fixture's binding can be put back after the unbound check.
  const std::optional<Binding> bound = store->snapshot().binding;
  ASSERT_TRUE(store->update(bind(std::nullopt)));
  // Sent without credentials, yet the answer is 503 and not 401: the binding is checked before the
  // password.
  EXPECT_EQ(serve("GET", "/openapi/openapi.json", {}).status, 503u);  // unbound, like every query
  ASSERT_TRUE(store->update(bind(bound)));
  const std::string password = store->snapshot().password;

  auto refused = serve("GET", "/openapi/openapi.json", {{"Authorization", basic("wrong")}});
  EXPECT_EQ(refused.status, 401u);
  EXPECT_NE(refused.body.find("BASIC_REQUIRED"), std::string::npos);

  auto a = serve("GET", "/openapi/openapi.json", {{"Authorization", basic(password)}});
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");
  // The header block the server writes as it stands.
  EXPECT_NE(a.fixedHeaders.find("Cache-Control: no-store\r\n"), std::string_view::npos) << a.fixedHeaders;
  // Compares the parsed content first, so a difference in the document itself fails apart from one
  // in its formatting or language, which the text comparison below covers.
  EXPECT_EQ(bj::parse(a.body), bj::value(gateway::openAPIDocument()));
  EXPECT_TRUE(a.body.ends_with("}\n"));
  // Without lang or Accept-Language: the Chinese document, as the Chinese request gets it.
  EXPECT_EQ(a.body, gateway::openAPIDocumentText(DocumentLanguage::chinese));
  EXPECT_EQ(a.headers.get("Content-Language"), "zh-CN");
  const std::pair<std::string, std::string> auth{"Authorization", basic(password)};
  // Asking for Chinese by parameter or by header must give the very bytes of the default answer.
  EXPECT_EQ(serve("GET", "/openapi/openapi.json?lang=zh-CN", {auth}).body, a.body);
  EXPECT_EQ(serve("GET", "/openapi/openapi.json", {auth, {"Accept-Language", "zh-CN,zh;q=0.9"}}).body, a.body);

  const std::string english = gateway::openAPIDocumentText(DocumentLanguage::english);
  auto byHeader = serve("GET", "/openapi/openapi.json", {auth, {"Accept-Language", "en-US,en;q=0.9"}});
  EXPECT_EQ(byHeader.status, 200u);
  EXPECT_EQ(byHeader.body, english);
  EXPECT_EQ(byHeader.headers.get("Content-Language"), "en");
  // Tells caches that the same URL has different answers depending on this request header.
  EXPECT_EQ(byHeader.headers.get("Vary"), "Accept-Language");
  // The two sources disagree here, and the lang parameter wins over the header.
  EXPECT_EQ(serve("GET", "/openapi/openapi.json?lang=en", {auth, {"Accept-Language", "zh-CN"}}).body, english);
  // The language changes nothing about the gate.
  EXPECT_EQ(serve("GET", "/openapi/openapi.json?lang=en", {{"Authorization", basic("wrong")}}).status, 401u);
}

}  // namespace
}  // namespace tavo::testing
