// The HTTP front and the console endpoints over real HTTP against the running service.
#include <gtest/gtest.h>

#include <boost/asio/ip/host_name.hpp>
#include <boost/json.hpp>

#include "core/crypto.hpp"
#include "core/gzip.hpp"
#include "devices/netaddr.hpp"
#include "fakes/service.hpp"

namespace tavo::testing {
namespace {

namespace bj = boost::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Joins user and password with a colon before encoding, as HTTP Basic defines it. That is why a
// user name holding a colon is refused in BasicCredentialsChange: the split would be ambiguous.
std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + crypto::base64(user + ":" + password);
}

// Compares whole header values, so a change to the policy has to be made here too. The tests call
// it on successes and refusals alike, since error answers must carry the same headers. EXPECT
// rather than ASSERT lets one run report every header that differs.
void expectSecurityHeaders(const HttpAnswer& a) {
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.header("Referrer-Policy"), "same-origin");
  EXPECT_EQ(a.header("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
            "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
}

// Success answers carry the number 0 and refusals a string, so both are turned into text and one
// table column can hold "0" or "AUTH_REQUIRED". It needs a JSON object with a "code" field:
// parsing or at() throws on anything else, such as the plain text 404 of the static files.
std::string code(const HttpAnswer& a) {
  auto v = bj::parse(a.body);
  const auto& c = v.at("code");
  return c.is_string() ? std::string(c.get_string()) : std::to_string(c.to_number<int>());
}

class Front : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so binding, sessions and failed password counts
  // do not carry over from one test to the next.
  Service svc;
};

TEST_F(Front, StatusWithoutBindingOrSession) {
  auto a = svc.get("/api/status");
  ASSERT_EQ(a.status, 200);
  expectSecurityHeaders(a);
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  // The serial number is read from the live state because the whole body, final newline included,
  // is compared as one string.
  std::string sn = svc.root().state().snapshot().deviceSN;
  // The discovery error is expected here: the test service is configured with the interface name
  // tavo-test-none, which discovery does not find.
  EXPECT_EQ(a.body, "{\"code\":0,\"data\":{\"authenticated\":false,\"binding\":null,\"deviceSN\":\"" + sn +
                        "\",\"discoveryError\":\"未能加入组播组，请检查网卡和 UDP 7506 防火墙；可配置 "
                        "TAVO_INTERFACE\",\"employee\":null,\"needsSetup\":false},\"success\":true}\n");
}

TEST_F(Front, GatesInOrder) {
  // The bind and session flags say what is prepared in the service before the call; status and
  // code are what must come back.
  struct Case {
    const char* name;
    bool bind, session;
    HttpCall call;
    unsigned status;
    const char* code;
  };
  // The three index.html rows send one request through successive gates: no binding gives 503,
  // then no session gives 401, and only with both does the unknown path show as 404. Paths under
  // /openapi/ ask for Basic credentials where the others ask for a session, but still need the
  // binding first. In the last row %61 decodes to "a", giving /api/status.
  std::vector<Case> cases{
      {"index.html is not a file: unbound", false, false, {"GET", "/index.html"}, 503, "STORE_NOT_BOUND"},
      {"index.html is not a file: no session", true, false, {"GET", "/index.html"}, 401, "AUTH_REQUIRED"},
      {"index.html is not a file: with both", true, true, {"GET", "/index.html"}, 404, "NOT_FOUND"},
      {"logout by GET without session", true, false, {"GET", "/api/logout"}, 401, "AUTH_REQUIRED"},
      {"logout by GET with session", true, true, {"GET", "/api/logout"}, 404, "NOT_FOUND"},
      {"/openapi without slash is session-gated", true, false, {"GET", "/openapi"}, 401, "AUTH_REQUIRED"},
      {"basic-auth by POST does not match", true, true, {"POST", "/api/basic-auth"}, 404, "NOT_FOUND"},
      {"openapi unbound", false, false, {"POST", "/openapi/v1/x"}, 503, "STORE_NOT_BOUND"},
      {"openapi without credentials", true, false, {"POST", "/openapi/v1/x"}, 401, "BASIC_REQUIRED"},
      {"status needs nothing", false, false, {"GET", "/api/status"}, 200, "0"},
      {"paths are matched decoded, the query plays no part", false, false, {"GET", "/api/st%61tus?x=1"}, 200, "0"},
  };
  // Taken by non-const reference because the session cookie is added to the case's own call below.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Binding and sign-in change the service's state, so each case gets its own service; with a
    // shared one, an unbound row after a bound one would see the wrong gate.
    Service s;
    if (c.bind) bindState(s.root());
    if (c.session) c.call.headers.emplace_back("Cookie", signInEmployee(s.root()));
    auto a = s.call(c.call);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(code(a), c.code);
    expectSecurityHeaders(a);
  }
}

TEST_F(Front, OriginCheck) {
  bindState(svc.root());
  std::string host = "127.0.0.1:" + std::to_string(svc.port());
  // Sent without a session cookie on purpose. AUTH_REQUIRED then proves that the origin check let
  // the request through to the next gate, while ORIGIN_DENIED shows it was stopped before.
  auto logout = [&](Headers h) { return svc.call({"POST", "/api/logout", std::move(h), {}}); };
  // Host differs only in letter case: passes the check and meets the session gate.
  EXPECT_EQ(code(logout({{"Host", "LOCALHOST:1"}, {"Origin", "http://localhost:1"}})), "AUTH_REQUIRED");
  // The address is the service's own and only the port differs, so the port is part of the
  // comparison.
  EXPECT_EQ(code(logout({{"Origin", "http://127.0.0.1:1"}})), "ORIGIN_DENIED");
  // Browsers send the literal "null" for opaque origins, such as a sandboxed frame. It counts as a
  // foreign origin, unlike a request with no Origin header at all, which passes in the next line.
  EXPECT_EQ(logout({{"Origin", "null"}}).status, 403);
  EXPECT_EQ(code(logout({})), "AUTH_REQUIRED");
  EXPECT_EQ(code(logout({{"Origin", "https://" + host}})), "AUTH_REQUIRED");  // schemes are not compared
  // Reads are never refused by their Origin.
  EXPECT_EQ(svc.get("/api/status", {{"Origin", "http://evil.example"}}).status, 200);
}

TEST_F(Front, StaticFiles) {
  // Nothing is bound and nobody is signed in here: the page and its assets must load before
  // either, or the console could not offer setup or login.
  auto root = svc.get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.header("Content-Type"), "text/html; charset=utf-8");
  expectSecurityHeaders(root);

  auto post = svc.call({"POST", "/", {}, "x"});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "");
  expectSecurityHeaders(post);

  // An unknown file under /assets/ gets a plain text 404, not the JSON error and not a gate's 401
  // or 503.
  auto missing = svc.get("/assets/nope.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.body, "404 page not found\n");
  expectSecurityHeaders(missing);

  // The folder path answers with the same page as "/", which lets the conditional and range
  // requests below be checked against root.body.
  auto folder = svc.get("/assets/");
  EXPECT_EQ(folder.status, 200);
  EXPECT_EQ(folder.body, root.body);

  // Conditional and range requests.
  std::string etag = folder.header("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(svc.get("/assets/", {{"If-None-Match", etag}}).status, 304);
  // Both ends of a byte range are included, so 0-4 is five bytes, matching substr(0, 5).
  auto part = svc.get("/assets/", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, root.body.substr(0, 5));
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-4/" + std::to_string(root.body.size()));
  // The range starts past the end of the page, so nothing can be served and 416 is due. This holds
  // as long as the page is no longer than 999999 bytes.
  EXPECT_EQ(svc.get("/assets/", {{"Range", "bytes=999999-"}}).status, 416);
  // If-Range names an ETag that is not the current one, so the range is dropped and the full page
  // comes with 200. Otherwise a client could join pieces of two different contents.
  EXPECT_EQ(svc.get("/assets/", {{"Range", "bytes=0-4"}, {"If-Range", "\"stale\""}}).status, 200);

  // HEAD must announce the length that a GET would deliver.
  auto head = svc.call({"HEAD", "/assets/", {}, {}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(root.body.size()));
}

// The console's files go compressed to a client that takes gzip (built in that form), each form
// with its own ETag, and plain to any other and for ranges; caches are told they vary.
TEST_F(Front, StaticFilesCompressedWhenAccepted) {
  for (const std::string path : {"/", "/assets/app.js", "/assets/style.css"}) {
    auto plain = svc.get(path);
    ASSERT_EQ(plain.status, 200) << path;
    EXPECT_EQ(plain.header("Content-Encoding"), "") << path;
    EXPECT_EQ(plain.header("Vary"), "Accept-Encoding") << path;
    // Each value allows gzip in another way: by name, within a list, in capitals with a weight, or
    // through the wildcard. In the last one identity weighs 1 and the wildcard 0.1, yet gzip is
    // still sent: a weight above zero is enough, and preferences are not ranked.
    for (const std::string accept : {"gzip", "br, gzip, deflate", "GZIP;q=0.5", "*", "identity;q=1, *;q=0.1"}) {
      auto packed = svc.get(path, {{"Accept-Encoding", accept}});
      ASSERT_EQ(packed.status, 200) << path << " " << accept;
      EXPECT_EQ(packed.header("Content-Encoding"), "gzip") << path << " " << accept;
      EXPECT_EQ(packed.header("Vary"), "Accept-Encoding");
      EXPECT_EQ(packed.header("Cache-Control"), "no-store");
      EXPECT_LT(packed.body.size(), plain.body.size());
      // Unpacking must give back exactly the plain body, which proves that the two forms hold the
      // same file. The result is asserted first because the next line dereferences it.
      auto unpacked = gzip::decompress(packed.body, 1 << 24);
      ASSERT_TRUE(unpacked) << path;
      EXPECT_EQ(*unpacked, plain.body) << path;
    }
    // A weight of zero is a refusal, however it is written (0 or 0.000), and also when it comes
    // through the wildcard. Naming only other codings gets the plain form too.
    for (const std::string accept : {"br", "gzip;q=0", "identity", "*;q=0", "gzip;q=0.000, br"})
      EXPECT_EQ(svc.get(path, {{"Accept-Encoding", accept}}).header("Content-Encoding"), "") << path << " " << accept;
  }
  auto packed = svc.get("/assets/app.js", {{"Accept-Encoding", "gzip"}});
  auto plain = svc.get("/assets/app.js");
  EXPECT_NE(packed.header("ETag"), plain.header("ETag"));
  EXPECT_EQ(svc.get("/assets/app.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", packed.header("ETag")}}).status, 304);
  // The compressed form's ETag must not validate the plain form. A 304 here would let a cache hand
  // gzip bytes to a client that did not ask for them.
  EXPECT_EQ(svc.get("/assets/app.js", {{"If-None-Match", packed.header("ETag")}}).status, 200);
  // Although gzip is accepted, the range is cut from the plain file: bytes 0-9 are its first ten
  // bytes, with no Content-Encoding.
  auto part = svc.get("/assets/app.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Encoding"), "");
  EXPECT_EQ(part.body, plain.body.substr(0, 10));
}

// The page names its icon, so that no browser asks for /favicon.ico (which meets the gates).
TEST_F(Front, PageDeclaresItsIcon) {
  // The searched text stops before the tag's closing bracket, so further attributes may follow the
  // href.
  EXPECT_NE(svc.get("/").body.find("<link rel=\"icon\" href=\"/assets/favicon.svg\""), std::string::npos);
  auto icon = svc.get("/assets/favicon.svg");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.header("Content-Type"), "image/svg+xml");
}

TEST_F(Front, ConsoleFilesAreBuiltIn) {
  // Pairs each file with the exact Content-Type it must have. With nosniff set on the answers,
  // browsers refuse a script or style sheet served under a wrong type.
  const std::pair<std::string, std::string> files[] = {
      {"style.css", "text/css; charset=utf-8"},
      {"i18n.js", "text/javascript; charset=utf-8"},
      {"login-controls.js", "text/javascript; charset=utf-8"},
      {"try-it.js", "text/javascript; charset=utf-8"},
      {"api.js", "text/javascript; charset=utf-8"},
      {"format.js", "text/javascript; charset=utf-8"},
      {"devices.js", "text/javascript; charset=utf-8"},
      {"system.js", "text/javascript; charset=utf-8"},
      {"reference.js", "text/javascript; charset=utf-8"},
      {"settings.js", "text/javascript; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"lucide.min.js", "text/javascript; charset=utf-8"},
      {"LUCIDE-LICENSE.txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [file, type] : files) {
    auto r = svc.get("/assets/" + file);
    EXPECT_EQ(r.status, 200) << file;
    EXPECT_EQ(r.header("Content-Type"), type) << file;
    // A low bound that catches a file built in empty or as a stub, without tying the test to its
    // content.
    EXPECT_GT(r.body.size(), 100u) << file;
  }
  const auto page = svc.get("/").body;
  for (const auto& [file, type] : files) {
    // Each listed script must also be loaded by the page, with exactly this tag. Deferred scripts
    // run in document order after parsing; this check does not cover their order.
    if (file.ends_with(".js")) {
      EXPECT_NE(page.find("<script defer src=\"/assets/" + file + "\"></script>"), std::string::npos) << file;
    }
  }
}

// A DNS-rebinding page reaches the service under a name of its own. The console's paths answer only
// to names of this computer; the OpenAPI and the metrics, called by programs with credentials and
// often through a DNS name, to any.
TEST(FrontHost, ConsoleAnswersOnlyToNamesOfThisComputer) {
  // A plain TEST rather than the fixture, because the allowed names have to be given when the
  // service is constructed.
  Service::Options options;
  options.allowHosts = {"tavo.store.lan"};
  Service s(options);
  bindState(s.root());
  const std::string port = ":" + std::to_string(s.port());
  const std::string computer = boost::asio::ip::host_name();
  std::string upperComputer = computer;
  // The cast to unsigned char matters: std::toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upperComputer) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Accepted are IP literals, even ones that are not this computer's, because rebinding needs a
  // DNS name. So are localhost, the computer's name with or without .local, and the configured
  // name. Letter case, a final dot on localhost and the port play no part; the port may differ
  // from the real one, or be empty after its colon.
  for (const std::string& host : {"127.0.0.1" + port, std::string("127.0.0.1"), "[::1]" + port,
                                  std::string("192.168.1.20:7781"), std::string("255.0.10.1:"), "localhost" + port,
                                  std::string("LOCALHOST"), std::string("localhost."), computer + port, upperComputer,
                                  computer + ".local" + port, "tavo.store.lan" + port, std::string("TAVO.Store.LAN")}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(s.get("/api/status", {{"Host", host}}).status, 200);
  }

  for (const std::string& host :
       {"evil.example" + port, std::string("evil.example"), std::string("localhost.evil.example"),
        computer + ".evil.example", std::string("store.lan"), std::string("lan"),
        // Names that only look like IPv4 addresses.
        "1.2.3.256" + port, std::string("01.2.3.4"), std::string("1.2.3"), "1.2.3.4.5" + port,
        std::string("1.2.3.4a")}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(s.get("/api/status", {{"Host", host}}).status, 421);
  }

  // What a rebinding page sends, on every console path: refused before anything is read or counted.
  const Headers rebound{{"Host", "evil.example" + port}, {"Origin", "http://evil.example" + port}};
  const std::string password = s.root().state().snapshot().password;
  // The service is bound but there is no session, so without the host check these calls would end
  // differently, for example with the page itself or AUTH_REQUIRED. Getting 421 for all of them
  // shows that the host check comes first.
  for (const HttpCall& call : std::vector<HttpCall>{{"GET", "/"},
                                                    {"GET", "/assets/app.js"},
                                                    {"GET", "/api/status"},
                                                    {"POST", "/api/login", {}, "{}"},
                                                    {"GET", "/api/devices"},
                                                    {"GET", "/openapi"},
                                                    {"GET", "/index.html"}}) {
    SCOPED_TRACE(call.method + " " + call.target);
    HttpCall c = call;
    // Host and Origin name the same foreign site, so they agree with each other and the origin
    // check alone would not stop the request.
    c.headers = rebound;
    auto a = s.call(c);
    EXPECT_EQ(a.status, 421);
    expectSecurityHeaders(a);
    EXPECT_EQ(a.body,
              "{\"code\":\"HOST_NOT_ALLOWED\",\"message\":\"控制台不接受此主机名，请用本机 IP 地址或 localhost "
              "访问，或以 -allow-host 选项（环境变量 TAVO_ALLOW_HOST）添加此名称\",\"success\":false}\n");
  }

  // The OpenAPI and the metrics: any name.
  auto query = s.call({"POST", "/openapi/v1/retailorder/query", rebound, "{}"});
  // Being asked for credentials, rather than getting HOST_NOT_ALLOWED, shows that the host name
  // was let through.
  EXPECT_EQ(code(query), "BASIC_REQUIRED");
  Headers withBasic = rebound;
  withBasic.emplace_back("Authorization", basic("admin", password));
  EXPECT_EQ(s.get("/openapi/openapi.json", withBasic).status, 200);
  EXPECT_EQ(s.get("/metrics", withBasic).status, 200);
}

TEST_F(Front, BasicGateAndPasswordLimiter) {
  bindState(svc.root());
  const std::string password = svc.root().state().snapshot().password;
  // An empty argument sends no Authorization header at all, which is a different case from sending
  // wrong credentials.
  auto query = [&](const std::string& auth) {
    Headers h;
    if (!auth.empty()) h.emplace_back("Authorization", auth);
    return svc.call({"POST", "/openapi/v1/retailorder/query", h, "{}"});
  };
  auto wrong = query(basic("admin", "nope"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(code(wrong), "BASIC_REQUIRED");
  EXPECT_EQ(wrong.header("WWW-Authenticate"), "Basic realm=\"tavo-openapi\", charset=\"UTF-8\"");
  EXPECT_EQ(code(query(basic("ADMIN", password))), "BASIC_REQUIRED");  // user names are case-sensitive
  // Checks only that the gate was passed. What the query then answers to an empty object is not
  // this test's concern, hence EXPECT_NE.
  EXPECT_NE(code(query("basic " + crypto::base64("admin:" + password))), "BASIC_REQUIRED");  // scheme is not
  // The limiter arithmetic: the wrong password and the wrong user name make two failures, and
  // these eight make ten. The accepted request in between neither counts nor clears the count.
  // Another failing request added above would bring the limit forward and break this loop.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(query("").status, 401);  // missing credentials count as failures
  // Ten failures so far: the eleventh request is refused even with the right password.
  auto limited = query(basic("admin", password));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body,
            "{\"code\":\"RATE_LIMITED\",\"message\":\"密码尝试过于频繁，请一分钟后重试\",\"success\":false}\n");
}

TEST_F(Front, BasicCredentialsChange) {
  bindState(svc.root());
  std::string cookie = signInEmployee(svc.root());
  // Reuses the cookie of the first sign-in for every change, which the last step of the test
  // depends on.
  auto put = [&](const std::string& body) { return svc.call({"PUT", "/api/basic-auth", {{"Cookie", cookie}}, body}); };

  auto initial = bj::parse(svc.get("/api/basic-auth", {{"Cookie", cookie}}).body);
  EXPECT_EQ(initial.at("data").at("username"), "admin");
  std::string oldPassword(initial.at("data").at("password").as_string());
  EXPECT_EQ(oldPassword.size(), 24u);
  // Comparing the serialized object also proves that no further field is given out.
  EXPECT_EQ(bj::serialize(initial.at("data")), "{\"password\":\"" + oldPassword + "\",\"username\":\"admin\"}");

  struct Case {
    std::string body, code;
  };
  std::string longName(257, 'a');
  // One hundred characters, but three bytes each in UTF-8, so 300 bytes. The password is refused
  // for its length although the character count looks modest.
  std::string hundredChinese;
  for (int i = 0; i < 100; ++i) hundredChinese += "密";
  // Names of only spaces count as empty, including the ideographic space U+3000. The \n inside the
  // raw string is a JSON escape, so the service sees a real line break. An unknown field spoils
  // the whole body even when both values are good.
  for (const auto& c : std::vector<Case>{
           {R"({"username":"   ","password":"secret1"})", "INVALID_BASIC_USERNAME"},
           {"{\"username\":\"\u3000\",\"password\":\"secret1\"}", "INVALID_BASIC_USERNAME"},
           {R"({"username":"a:b","password":"secret1"})", "INVALID_BASIC_USERNAME"},
           {R"({"username":"a\nb","password":"secret1"})", "INVALID_BASIC_USERNAME"},
           {R"({"username":")" + longName + R"(","password":"secret1"})", "INVALID_BASIC_USERNAME"},
           {R"({"username":"u","password":"12345"})", "INVALID_PASSWORD"},
           {R"({"username":"u","password":")" + hundredChinese + R"("})", "INVALID_PASSWORD"},
           {R"({"username":"u","password":"secret1","extra":1})", "INVALID_BODY"},
       }) {
    SCOPED_TRACE(c.body);
    auto a = put(c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(code(a), c.code);
  }
  // None of the refused changes may have touched the stored credentials, so the version still
  // stands at its starting value.
  EXPECT_EQ(svc.root().state().snapshot().credentialVersion, 0);

  // Blanks around the name are trimmed, the no-break space U+00A0 included, so "reporter" is
  // stored. The password shows that text outside ASCII is accepted and kept as sent.
  auto ok = put("{\"username\":\"  reporter\u00a0\",\"password\":\"密码密码密码\"}");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"code\":0,\"data\":null,\"success\":true}\n");
  State s = svc.root().state().snapshot();
  EXPECT_EQ(s.basicUsername, "reporter");
  EXPECT_EQ(s.password, "密码密码密码");
  EXPECT_EQ(s.credentialVersion, 1);
  // The old credentials stop working at once, with no restart or grace period.
  EXPECT_EQ(svc.call({"POST", "/openapi/v1/x", {{"Authorization", basic("admin", oldPassword)}}, "{}"}).status, 401);

  // A session opened before another employee signed in may not change the credentials; the
  // session itself is refused first, and the check inside the update is the second line.
  signInEmployee(svc.root());
  EXPECT_EQ(code(put(R"({"username":"x","password":"secret1"})")), "AUTH_REQUIRED");
}

TEST_F(Front, SessionStatusAndLogout) {
  bindState(svc.root());
  std::string cookie = signInEmployee(svc.root());
  auto status = bj::parse(svc.get("/api/status", {{"Cookie", cookie}}).body);
  EXPECT_EQ(status.at("data").at("authenticated"), true);
  EXPECT_EQ(bj::serialize(status.at("data").at("employee")),
            R"({"code":"E001","id":"e1","loginId":"13800000000","name":"Li Lei","phone":"","zone":""})");
  auto settings = svc.get("/api/settings", {{"Cookie", cookie}});
  // The binding is compared in the order it is sent, tenant first, since parsing and serializing
  // keep the order of keys. Its deviceId must equal the service's own deviceSN.
  EXPECT_EQ(bj::serialize(bj::parse(settings.body).at("data")),
            R"({"binding":{"tenant":"t1","store":{"id":"s1","code":"S001","name":"Store One"},"deviceId":")" +
                svc.root().state().snapshot().deviceSN + R"(","remoteDeviceId":"remote-1"},"deviceSN":")" +
                svc.root().state().snapshot().deviceSN + "\"}");

  auto out = svc.call({"POST", "/api/logout", {{"Cookie", cookie}}, {}});
  EXPECT_EQ(out.status, 200);
  // Max-Age=0 makes the browser drop the cookie. Name and path have to match those of the cookie
  // being removed, or the browser would keep it.
  EXPECT_EQ(out.header("Set-Cookie"), "tavo_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  // The session must end on the server as well: a client that kept the cookie and sends it again
  // is refused.
  EXPECT_EQ(svc.get("/api/settings", {{"Cookie", cookie}}).status, 401);
}

// The running service tells its real listener, state file and version, and that discovery found
// no interface by the configured name (the same problem the device page warns about).
TEST_F(Front, SystemAnswerOfTheRunningService) {
  bindState(svc.root());
  std::string cookie = signInEmployee(svc.root());
  auto a = svc.get("/api/system", {{"Cookie", cookie}});
  ASSERT_EQ(a.status, 200) << a.body;
  // Copies the value out; a reference would dangle, because the parsed document is a temporary
  // that ends with this statement.
  const auto data = bj::parse(a.body).at("data");
  EXPECT_EQ(data.at("version"), TAVO_VERSION);
  // The port comes from the running service, so the answer must name the port really in use.
  EXPECT_EQ(bj::serialize(data.at("listen")), "[\"127.0.0.1:" + std::to_string(svc.port()) + "\"]");
  EXPECT_EQ(std::string_view(data.at("statePath").as_string()), svc.statePath());
  EXPECT_EQ(data.at("processLog"), "");
  EXPECT_EQ(std::string_view(data.at("accessLog").as_string()), "");
  EXPECT_GE(data.at("uptimeSeconds").as_int64(), 0);
  const auto& discovery = data.at("discovery");
  EXPECT_EQ(discovery.at("started"), true);
  EXPECT_EQ(discovery.at("interface"), "tavo-test-none");
  EXPECT_TRUE(discovery.at("listening").as_array().empty());
  EXPECT_EQ(std::string_view(discovery.at("error").as_string()), svc.root().devices().discoveryError());
  EXPECT_FALSE(discovery.at("error").as_string().empty());
  // The addresses depend on the machine running the test, so only their kind is checked, and an
  // empty list passes.
  for (const auto& address : data.at("privateAddresses").as_array()) EXPECT_TRUE(localIP(address.as_string()));
}

TEST_F(Front, BodyOverLimitClosesConnection) {
  bindState(svc.root());
  std::string cookie = signInEmployee(svc.root());
  // The letters alone make 1 MiB (1048576 bytes), and the JSON around them adds 15, so the body is
  // 1048591 bytes and just over the limit.
  std::string body = "{\"username\":\"" + std::string(1048576, 'a') + "\"}";
  // The request is written by hand so that the answer's raw text, with its Connection header, can
  // be examined. Binding, session and Content-Length are all in order, which leaves the size as
  // the reason for refusal.
  std::string raw = "PUT /api/basic-auth HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string answer = rawExchange(svc.port(), raw, std::chrono::seconds(10));
  EXPECT_NE(answer.find("HTTP/1.1 400"), std::string::npos);
  EXPECT_NE(answer.find("请求体超过 1 MiB，请缩小请求范围"), std::string::npos);
  // The connection has to close, because body bytes left unread on it could otherwise be taken for
  // the start of the next request.
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
}

}  // namespace
}  // namespace tavo::testing
