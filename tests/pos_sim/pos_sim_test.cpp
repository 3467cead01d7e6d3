// The POS/cloud simulator, driven with raw HTTP requests whose signing headers and password
// envelopes are computed here, step by step, and checked against known answers first.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "possim/simulator.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using namespace tavo::possim;
using namespace std::chrono_literals;

// ---- the client side of the wire format, written independently of the simulator ----

std::string hexOf(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // The high four bits come first, so byte 0x0a becomes "0a" and the result has 2 * n
    // characters, leading zeros kept.
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// EVP_Digest stores the digest's real length in n, so one buffer of the largest size serves both
// algorithms used here: 16 bytes and 32 hex characters for MD5, 32 bytes and 64 characters for
// SHA-256.
std::string digest(const EVP_MD* md, const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out, &n, md, nullptr);
  return hexOf(out, n);
}

std::string md5hex(const std::string& s) { return digest(EVP_md5(), s); }

// Joins hex text, not raw digest bytes: 32 characters for the path, the first 16 of the nonce's
// digest and 32 for the timestamp, so SHA-256 runs over 80 characters. The path is hashed exactly
// as given, so the caller has to cut off a query string first and leave percent escapes alone.
std::string signOf(const std::string& path, const std::string& nonce, const std::string& ts) {
  return digest(EVP_sha256(), md5hex(path) + md5hex(nonce).substr(0, 16) + md5hex(ts));
}

// Encrypts with AES-128-CBC and returns base64. The key and the vector are each the first 16
// characters of an MD5 hex text, used as ASCII bytes and not decoded from hex; that gives exactly
// the 16 bytes the cipher needs for both. The receiver has to derive the same two values from the
// login id or phone and the timestamp sent beside the envelope.
std::string seal(const std::string& plain, const std::string& keySource, const std::string& ivSource) {
  std::string key = md5hex(keySource).substr(0, 16), iv = md5hex(ivSource).substr(0, 16);
  // Padding adds 1 to 16 bytes, so 32 spare bytes hold the ciphertext of any plaintext length,
  // including one that is already a multiple of 16.
  std::vector<unsigned char> out(plain.size() + 32);
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, out.data(), &n1, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // The last block goes after the n1 bytes already written. A 9-byte password gives n1 = 0 and n2
  // = 16; a 16-byte one gives 16 and 16, the second block being padding alone. n1 + n2 is
  // therefore the full length in both cases.
  EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  // EVP_EncodeBlock writes four characters per started group of three bytes and then a terminating
  // NUL. For 16 bytes this reserves (5 + 2) * 4 + 1 = 29 characters, of which 24 and the NUL are
  // used; the resize to the returned length then drops the NUL and the spare room.
  std::string b64(((n1 + n2) / 3 + 2) * 4 + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), out.data(), n1 + n2);
  b64.resize(static_cast<std::size_t>(len));
  return b64;
}

// 32 random bytes make 64 hex characters, 67 with the prefix. The simulator accepts a nonce once,
// so a request that is meant to succeed needs a new one from here.
std::string freshNonce() {
  unsigned char raw[32];
  RAND_bytes(raw, sizeof raw);
  return "v1_" + hexOf(raw, sizeof raw);
}

TEST(PosSimWireFormat, ClientHelpersMatchKnownAnswers) {
  // Values computed outside this code base (Python hashlib, openssl enc).
  std::string nonce = "v1_" + std::string(64, ' ');
  // Overwrites the 64 spaces two at a time, from offset 3 just after the prefix up to offsets 65
  // and 66 for i = 31, so the nonce becomes "v1_" followed by "ab" 32 times.
  for (int i = 0; i < 32; ++i) nonce.replace(3 + 2 * i, 2, "ab");
  EXPECT_EQ(signOf("/v1/manager/status", nonce, "1714572000000"),
            "ef455c5476aecb44109f489ece02f18258bd5dd25d25f7d45b7ef8a7dc112476");
  // The escaped slash stays %2F in the hashed text; decoding it first would give another sign.
  EXPECT_EQ(signOf("/v1/a%2Fb/device/query", nonce, "1714572000000"),
            "9944663d0d4c6f9527c15a7085e2edcd18e4844dd99b88e1591c81bda033227e");
  // Nine bytes fit in one block and give 24 base64 characters. The 16-byte plaintext below needs a
  // second block for its padding and gives 44.
  EXPECT_EQ(seal("Passw0rd!", "+86-13800000001", "1714572000000"), "FPKNk6Pp25N6YXSn7XPaMJ==");
  EXPECT_EQ(seal("0123456789abcdef", "+86-13800000001", "1714572000000"),
            "gLJmhwzdDcUvSNaAe62SNJJ1/nJMDwhlcUoPCGGc2MY=");
}

// ---- a running simulator and a tiny HTTP client ----

struct Request {
  // The fields are plain data that send() puts on the wire unchanged, so a test can alter a signed
  // request afterwards without the sign being recomputed.
  http::verb method = http::verb::get;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// What send() brings back. On a transport error the status stays 0 and error holds the reason;
// json stays null then, and also when the body is not valid JSON, so tests of plain-text answers
// compare body instead.
struct Answer {
  unsigned status = 0;  // 0: no answer
  std::string body;
  std::string error;
  json::value json;
  bool success() const { return json.is_object() && json.at("success") == true; }
  // -1 stands for an answer that is not a JSON object, which keeps a comparison with a real code
  // from passing by accident.
  std::int64_t code() const { return json.is_object() ? json.at("code").as_int64() : -1; }
  // at() throws when the answer is not an object or has no "data" member, so a test should first
  // assert success, or be sure that the answer it expects carries one.
  const json::value& data() const { return json.at("data"); }
};

// Gives each test its own simulator, served by a second thread while the test thread sends
// requests and waits for the answers. The simulator's clock and the client's timestamps both come
// from nowMs, so adding to it moves both sides together, and a request built before the change
// becomes old.
class PosSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts at the real time, but from then on the value changes only when a test adds to it, so
    // a slow run cannot push a timestamp out of its window.
    nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
    Scenario s = defaultScenario();
    for (auto& d : s.devices) {  // loopback, free ports: device 0 refuses with 401, 2 with 40002
      d.address = "127.0.0.1";
      d.port = 0;
    }
    s.cloud.port = 0;
    // The paging tests count on this number: 12 orders make three pages of 5, the last with 2
    // records.
    s.data.orders = 12;
    Options options;
    options.log = false;
    options.clock = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs.load())); };
    sim = std::make_unique<Simulator>(io, s, options);
    // start() has to come before the thread below, because io.run() returns at once when no work
    // is pending. If it fails, the assertion leaves SetUp with no thread running, a case that
    // TearDown checks for.
    auto started = sim->start();
    ASSERT_TRUE(started) << started.error();
    runner = std::thread([this] {
      io.run();
      ioDone = true;
    });
  }

  void TearDown() override {
    // The thread does not exist when SetUp stopped at its assertion, and joining it then would
    // throw.
    if (!runner.joinable()) return;
    sim->stop();
    // io.run() returns by itself once stop() has left no pending work, so waiting up to 5 seconds
    // (500 times 10 ms) for ioDone tests that the simulator closes what it opened. The io.stop()
    // after the check ends the loop by force, so that a failed check does not leave join() waiting
    // for good.
    for (int i = 0; i < 500 && !ioDone; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ioDone) << "the simulator did not close everything on stop()";
    io.stop();
    runner.join();
  }

  // Builds a request that passes the signing checks: a new nonce, the current nowMs as timestamp
  // and the sign over both. Content-Type is put first in the list, and the case that removes it
  // relies on that position.
  Request signedRequest(http::verb method, std::string target, std::string body = {}) {
    Request r{method, target, std::move(body), {}};
    // Only the part before '?' is signed. Without a query, find() returns npos and substr() takes
    // the whole target.
    std::string path = target.substr(0, target.find('?'));
    std::string nonce = freshNonce(), ts = std::to_string(nowMs.load());
    r.headers = {
        {"Content-Type", "application/json"}, {"Nonce", nonce}, {"Timestamp", ts}, {"Sign", signOf(path, nonce, ts)}};
    return r;
  }

  // Adds the headers a device expects beyond the signing ones. They and the body are not part of
  // the signed text, so they can be appended after signing. An empty token leaves out the
  // Authorization header altogether, which the login calls and the test of a request without a
  // token use.
  Request devicePost(std::size_t device, std::string target, const json::value& body, const std::string& token) {
    Request r = signedRequest(http::verb::post, std::move(target), json::serialize(body));
    r.headers.push_back({"Tenant", "demo"});
    // Taken from the scenario by the same index as the port, so the header names the device that
    // is being asked.
    r.headers.push_back({"Deviceid", sim->scenario().devices[device].deviceId});
    if (!token.empty()) r.headers.push_back({"Authorization", token});
    return r;
  }

  // Runs one HTTP exchange on a private io_context and blocks the calling thread until it ends. It
  // therefore does not depend on the simulator's thread for its own progress, and several threads
  // can each have a call open, as the test of the hanging device does.
  Answer send(std::uint16_t port, const Request& req) {
    Answer a;
    asio::io_context client;
    asio::co_spawn(
        client,
        [&]() -> asio::awaitable<void> {
          // Makes the operations below return their error code as a tuple element instead of
          // throwing, so a refused or reset connection becomes text in Answer::error.
          constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
          beast::tcp_stream stream(co_await asio::this_coro::executor);
          // One deadline covers connect, write and read together. It is shorter than the 6 seconds
          // given to run_for() below, so a silent server is reported as a timeout error before the
          // loop is cut off.
          stream.expires_after(5s);
          auto [cec] = co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                     nothrow);
          if (cec) {
            a.error = cec.message();
            co_return;
          }
          http::request<http::string_body> r{req.method, req.target, 11};
          r.set(http::field::host, "127.0.0.1");
          // set() replaces a field of the same name, so when a request lists a header twice the
          // last value is the one sent.
          for (const auto& [k, v] : req.headers) r.set(k, v);
          r.body() = req.body;
          r.prepare_payload();
          r.keep_alive(false);
          auto [wec, wn] = co_await http::async_write(stream, r, nothrow);
          if (wec) {
            a.error = wec.message();
            co_return;
          }
          beast::flat_buffer buffer;
          http::response<http::string_body> res;
          // An error here includes an answer that breaks off or grows past the parser's body
          // limit. The status is copied only after the whole message was read, so such an answer
          // is reported as status 0 even if its header arrived.
          auto [rec, rn] = co_await http::async_read(stream, buffer, res, nothrow);
          if (rec) {
            a.error = rec.message();
            co_return;
          }
          a.status = res.result_int();
          a.body = res.body();
          // With an error code, parse() returns null for a body that is not JSON, where the other
          // overload would throw.
          boost::system::error_code jec;
          a.json = json::parse(a.body, jec);
        },
        asio::detached);
    client.run_for(6s);
    return a;
  }

  Answer device(std::size_t i, const Request& r) { return send(sim->devicePort(i), r); }
  Answer cloud(const Request& r) { return send(sim->cloudPort(), r); }

  // Logs in at one device and returns the token as issued, with its "Bearer " prefix, ready for
  // the Authorization header. A refusal gives an empty string, which callers should assert
  // against; otherwise the next request goes out without a token and fails for another reason.
  std::string login(std::size_t dev, const std::string& loginId, const std::string& password) {
    // Read once, because the envelope's vector and the timestamp field have to come from the same
    // number for the device to decrypt the password.
    std::int64_t t = nowMs;
    json::object body{{"tenant", "demo"},
                      {"orgId", "1001"},
                      {"appId", "kavrit-pos"},
                      {"loginId", loginId},
                      {"password", seal(password, loginId, std::to_string(t))},
                      {"timestamp", t},
                      {"identityType", "account"},
                      {"requestId", std::string(64, 'a')},
                      {"authCode", ""}};
    Answer a = device(dev, devicePost(dev, "/v1/user/credential/login", body, ""));
    if (!a.success()) return {};
    return std::string(a.data().at("token").as_string());
  }

  // Page numbers start at 0 and a page size of 0 asks for all records in one page. probePages is
  // -1 here, with which the answers count the complete result; the paging test overrides it to
  // limit how far the count looks ahead.
  static json::object page(std::int64_t p, std::int64_t size, json::array filters = {}) {
    return {{"page", p}, {"pageSize", size}, {"probePages", -1}, {"filters", std::move(filters)}};
  }
  // The operator is written at the end of the property name, as in "billId:=", so there is no
  // separate field for it.
  static json::object filter(const char* property, json::value value) {
    return {{"property", property}, {"value", std::move(value)}};
  }

  // Declared before the simulator that is built on it. Members are destroyed in reverse order, so
  // the simulator goes first and the io_context outlives it.
  asio::io_context io;
  std::unique_ptr<Simulator> sim;
  std::thread runner;
  // Written by the runner thread and polled by TearDown, hence atomic; nowMs below is atomic
  // because the simulator reads it on its own thread while tests change it.
  std::atomic<bool> ioDone{false};
  std::atomic<std::int64_t> nowMs{0};
};

TEST_F(PosSimTest, SignedStatusAndEchoAnswerInTheEnvelope) {
  Answer status = device(1, signedRequest(http::verb::get, "/v1/manager/status"));
  ASSERT_EQ(status.status, 200u) << status.error << status.body;
  // Compares the raw text and not parsed values, so the order of the members is checked too.
  EXPECT_EQ(status.body, R"({"success":true,"code":0,"message":"ok","data":{"tenant":"demo","storeId":"1001",)"
                         R"("deviceId":"pos-0002","deviceCode":"02","state":"enabled"}})");

  Answer echo = device(1, signedRequest(http::verb::get, "/v1/manager/echo"));
  EXPECT_TRUE(echo.success());
  EXPECT_EQ(echo.data(), "already=true");
  // Readiness shows in the echo text only as far as this test goes: the request is still answered
  // normally, with "already=false" as its data.
  sim->setDeviceReady(1, false);
  EXPECT_EQ(device(1, signedRequest(http::verb::get, "/v1/manager/echo")).data(), "already=false");

  // The query string is not part of the signed path.
  EXPECT_TRUE(device(0, signedRequest(http::verb::get, "/v1/manager/status?probe=1")).success());
}

TEST_F(PosSimTest, RefusesMissingOrWrongSigningHeaders) {
  // One way to spoil a valid request. Every case starts from a newly signed one with its own
  // nonce, so a refusal comes from the change made here and not from a nonce used before.
  struct Case {
    const char* name;
    std::function<void(Request&)> spoil;
  };
  // Changes the value of a header that is already in the list, matched by its exact spelling; a
  // name that is not there is not added.
  auto set = [](Request& r, const std::string& key, const std::string& value) {
    for (auto& [k, v] : r.headers)
      if (k == key) v = value;
  };
  auto get = [](Request& r, const std::string& key) {
    for (auto& [k, v] : r.headers)
      if (k == key) return v;
    return std::string();
  };
  std::vector<Case> cases = {
      {"no signing headers",
       [](Request& r) {
         r.headers = {{"Content-Type", "application/json"}};
       }},
      {"sign of another path",
       [&](Request& r) { set(r, "Sign", signOf("/v1/manager/echo", get(r, "Nonce"), get(r, "Timestamp"))); }},
      {"upper-case sign",
       [&](Request& r) {
         // The digest is the same and only its letters change case, so a refusal shows that the
         // sign is compared as exact lower-case text.
         std::string s = get(r, "Sign");
         for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         set(r, "Sign", s);
       }},
      {"whole nonce digest instead of 16 characters",
       [&](Request& r) {
         // Hashes 32 + 32 + 32 = 96 characters where the rule takes 80, with correct values
         // otherwise.
         std::string n = get(r, "Nonce"), t = get(r, "Timestamp");
         set(r, "Sign", digest(EVP_sha256(), md5hex("/v1/manager/status") + md5hex(n) + md5hex(t)));
       }},
      {"timestamp in seconds",
       [&](Request& r) {
         // The sign is recomputed over the shortened timestamp and matches it, which leaves the
         // unit of the timestamp as the one thing to refuse.
         std::string t = std::to_string(nowMs / 1000), n = get(r, "Nonce");
         set(r, "Timestamp", t);
         set(r, "Sign", signOf("/v1/manager/status", n, t));
       }},
      {"nonce without v1_",
       [&](Request& r) {
         // Dropping the prefix and adding "abc" keeps the length at 67 characters, and the sign is
         // made for the new value, so neither the length nor the sign can be the reason for the
         // refusal.
         std::string n = get(r, "Nonce").substr(3) + "abc", t = get(r, "Timestamp");
         set(r, "Nonce", n);
         set(r, "Sign", signOf("/v1/manager/status", n, t));
       }},
      {"no content type", [](Request& r) { r.headers.erase(r.headers.begin()); }},
  };
  for (const auto& c : cases) {
    Request r = signedRequest(http::verb::get, "/v1/manager/status");
    c.spoil(r);
    Answer a = device(0, r);
    EXPECT_EQ(a.status, 403u) << c.name;
    EXPECT_FALSE(a.success()) << c.name;
    EXPECT_EQ(a.code(), 40003) << c.name << ": " << a.body;
  }

  // The signed path is the escaped one on the request line, not its decoded form.
  Request escaped = signedRequest(http::verb::get, "/v1/manager/status");
  // %61 is an escaped 'a', so both targets decode to the same path. The sign was made over the
  // unescaped spelling and is refused here; the next request signs the escaped spelling and
  // passes.
  escaped.target = "/v1/manager/st%61tus";
  EXPECT_EQ(device(0, escaped).code(), 40003);
  EXPECT_TRUE(device(0, signedRequest(http::verb::get, "/v1/manager/st%61tus")).success());

  // A nonce is accepted once.
  Request once = signedRequest(http::verb::get, "/v1/manager/status");
  // The same object is sent twice, so the second request carries a correct sign and a current
  // timestamp, and only its nonce has been used before.
  EXPECT_TRUE(device(0, once).success());
  EXPECT_EQ(device(0, once).code(), 40003);

  // The cloud checks the same headers.
  Request unsignedCloud{http::verb::post,
                        "/mat/v1/public/countries",
                        R"({"tenant":"demo"})",
                        {{"Content-Type", "application/json"}, {"Tenant", "demo"}}};
  EXPECT_EQ(cloud(unsignedCloud).code(), 40003);
}

TEST_F(PosSimTest, StaleTimestampIsRefused) {
  Request r = signedRequest(http::verb::get, "/v1/manager/status");
  nowMs += 301'000;  // the simulator's clock is now past the 300-second window
  EXPECT_EQ(device(0, r).code(), 40003);
  // This request is signed after the clock moved and so takes its timestamp from the new time; the
  // jump itself does not upset the simulator.
  EXPECT_TRUE(device(0, signedRequest(http::verb::get, "/v1/manager/status")).success());
}

TEST_F(PosSimTest, AccountLoginGivesBearerTokenOnlyForTheRightEnvelope) {
  std::int64_t t = nowMs;
  // Takes the envelope ready-made and keeps t fixed, so a case can seal the password under one id
  // or time while the body states another.
  auto body = [&](std::string loginId, std::string envelope) {
    return json::object{
        {"tenant", "demo"},     {"orgId", "1001"}, {"appId", "kavrit-pos"},     {"loginId", loginId},
        {"password", envelope}, {"timestamp", t},  {"identityType", "account"}, {"requestId", std::string(64, 'b')},
        {"authCode", ""}};
  };
  const std::string id = "+86-13800000001", ts = std::to_string(t);

  Answer good = device(1, devicePost(1, "/v1/user/credential/login", body(id, seal("Passw0rd!", id, ts)), ""));
  ASSERT_TRUE(good.success()) << good.body;
  const auto& data = good.data().as_object();
  std::string token(data.at("token").as_string());
  EXPECT_TRUE(token.starts_with("Bearer ")) << token;
  // Seven characters for "Bearer " and more than 32 for the token proper.
  EXPECT_GT(token.size(), 7u + 32u);
  EXPECT_EQ(data.at("user").at("id"), "emp-1001");
  EXPECT_EQ(data.at("user").at("tenant"), "demo");
  EXPECT_EQ(data.at("org").at("id"), "1001");
  EXPECT_EQ(data.at("expireInSeconds"), 7200);

  struct Case {
    const char* name;
    json::object body;
    std::string deviceIdHeader;
  };
  // Each entry departs from the good login in one respect. For the accounts that are unknown,
  // disabled or of another store, the envelope is sealed with the very id in the body, so it
  // decrypts properly and the account is what gets refused.
  std::vector<Case> refused = {
      {"wrong password", body(id, seal("passw0rd!", id, ts)), "pos-0002"},
      {"key from another login id", body(id, seal("Passw0rd!", "+86-13800000002", ts)), "pos-0002"},
      {"vector from another timestamp", body(id, seal("Passw0rd!", id, std::to_string(t + 1))), "pos-0002"},
      {"unknown login id", body("+86-13900000000", seal("Passw0rd!", "+86-13900000000", ts)), "pos-0002"},
      {"disabled employee", body("+86-13800000003", seal("Passw0rd!", "+86-13800000003", ts)), "pos-0002"},
      {"employee of another store", body("+86-13800000004", seal("Passw0rd!", "+86-13800000004", ts)), "pos-0002"},
      {"deviceId header of another device", body(id, seal("Passw0rd!", id, ts)), "pos-0001"},
  };
  for (auto& c : refused) {
    // Built by hand and not with devicePost(), which would fill in the asked device's own id; the
    // last case needs the header to name a different device.
    Request r = signedRequest(http::verb::post, "/v1/user/credential/login", json::serialize(c.body));
    r.headers.push_back({"Tenant", "demo"});
    r.headers.push_back({"Deviceid", c.deviceIdHeader});
    Answer a = device(1, r);
    EXPECT_FALSE(a.success()) << c.name << ": " << a.body;
    // Refusals carry a "data" member as well, since data() would throw without it, but it must not
    // be an object that a client could take for a login.
    EXPECT_FALSE(a.data().is_object()) << c.name;
  }
  // A timestamp written as a JSON text is a malformed body.
  json::object textual = body(id, seal("Passw0rd!", id, ts));
  textual["timestamp"] = ts;
  EXPECT_EQ(device(1, devicePost(1, "/v1/user/credential/login", textual, "")).status, 400u);
}

TEST_F(PosSimTest, QueryWithTokenHonoursPagingFiltersAndParts) {
  std::string token = login(1, "+86-13800000001", "Passw0rd!");
  ASSERT_FALSE(token.empty());

  // Page 1 of size 5 starts at index 1 * 5 = 5, the sixth record, which is why the first id
  // checked below ends in 0006.
  Answer first = device(1, devicePost(1, "/v1/demo/retailorder/query", page(1, 5), token));
  ASSERT_TRUE(first.success()) << first.body;
  const auto& data = first.data().as_object();
  EXPECT_EQ(data.at("recordCount"), 12);
  EXPECT_FALSE(data.contains("total"));
  ASSERT_EQ(data.at("records").as_array().size(), 5u);
  const auto& order = data.at("records").as_array()[0].as_object();
  EXPECT_EQ(order.at("id"), "ro-2-0006");  // device 2's sixth order: page 1 of 5
  EXPECT_FALSE(order.contains("lines")) << "parts only on request";

  // The filter picks a single order. Asking for "lines" alone then shows that a requested part is
  // added while "payments" still stays out.
  json::object withLines = page(0, 100, {filter("billId:=", "TO020003")});
  withLines["fetchParts"] = json::array{"lines"};
  Answer one = device(1, devicePost(1, "/v1/demo/retailorder/query", withLines, token));
  ASSERT_EQ(one.data().at("records").as_array().size(), 1u) << one.body;
  const auto& rec = one.data().at("records").as_array()[0].as_object();
  EXPECT_TRUE(rec.contains("lines"));
  EXPECT_FALSE(rec.contains("payments"));

  Answer detail = device(1, devicePost(1, "/v1/demo/retailorder/get", json::object{{"id", "ro-2-0001"}}, token));
  EXPECT_EQ(detail.data().at("member").at("code"), "M0001");
  // An id that does not exist gives null data, so a caller has to test for null before reading any
  // member.
  EXPECT_TRUE(
      device(1, devicePost(1, "/v1/demo/retailorder/get", json::object{{"id", "nope"}}, token)).data().is_null());

  // Every catalogue path answers with records.
  for (const char* path : {"/v1/demo/company/query", "/kv/demo/keyaccount/query", "/v1/demo/retailreturn/query",
                           "/v1/demo/retailTransaction/query"}) {
    // Three records are requested and three expected, so the default scenario has to hold at least
    // that many for each of these paths.
    Answer a = device(1, devicePost(1, path, page(0, 3), token));
    EXPECT_TRUE(a.success()) << path << ": " << a.body;
    EXPECT_EQ(a.data().at("records").as_array().size(), 3u) << path;
  }
  // Amounts are plain decimals.
  Answer tx = device(1, devicePost(1, "/v1/demo/retailTransaction/query", page(0, 1), token));
  // Searches the raw body, because parsing would turn an amount written with an exponent into the
  // same number as a plain one and hide the difference.
  EXPECT_EQ(tx.body.find("E+"), std::string::npos);
  EXPECT_EQ(tx.body.find("E-"), std::string::npos);
  // An unknown filter operator is a business refusal the gateway relays.
  Answer bad = device(1, devicePost(1, "/v1/demo/company/query", page(0, 3, {filter("name~", "x")}), token));
  // The HTTP status is 200 although the query was refused; the outcome is in the envelope's
  // success flag.
  EXPECT_EQ(bad.status, 200u);
  EXPECT_FALSE(bad.success());
}

TEST_F(PosSimTest, PagedAnswersCountRecordsAndPages) {
  std::string token = login(1, "+86-13800000001", "Passw0rd!");
  ASSERT_FALSE(token.empty());
  // Device 2 holds 12 orders.
  struct Case {
    std::int64_t page, pageSize, probePages, recordCount, pageCount;
    bool more;
    std::size_t records;
  };
  // With probePages -1 the count is complete: 12 records in pages of 5 make 3 pages, page 2 holds
  // the last 2 and page 3 is past the end and empty, yet still a success. From 0 upwards, the
  // count covers the current page and that many after it: page 0 with probe 0 counts 5, with probe
  // 1 counts 10. Page 1 with probe 5 would reach (1 + 1 + 5) * 5 = 35 and stops at the real 12.
  const Case cases[] = {
      {0, 5, -1, 12, 3, true, 5},  {2, 5, -1, 12, 3, false, 2}, {3, 5, -1, 12, 3, false, 0},
      {0, 12, -1, 12, 1, false, 12}, {0, 0, -1, 12, 1, false, 12}, {0, 5, 0, 5, 1, true, 5},
      {0, 5, 1, 10, 2, true, 5},   {1, 5, 5, 12, 3, true, 5},
  };
  for (const auto& c : cases) {
    json::object q = page(c.page, c.pageSize);
    q["probePages"] = c.probePages;
    Answer a = device(1, devicePost(1, "/v1/demo/retailorder/query", q, token));
    SCOPED_TRACE(json::serialize(q));
    ASSERT_TRUE(a.success()) << a.body;
    const auto& data = a.data().as_object();
    EXPECT_EQ(data.at("page"), c.page);
    // The answer repeats the size that was asked for, so a request for 0 reports 0 even though its
    // page holds all 12 records.
    EXPECT_EQ(data.at("pageSize"), c.pageSize);
    EXPECT_EQ(data.at("recordCount"), c.recordCount);
    EXPECT_EQ(data.at("pageCount"), c.pageCount);
    EXPECT_EQ(data.at("more"), c.more);
    EXPECT_EQ(data.at("records").as_array().size(), c.records);
  }
  // No match is a success with zero pages, not one empty page.
  json::object none = page(0, 5, {filter("billId:=", "nothing")});
  Answer nothing = device(1, devicePost(1, "/v1/demo/retailorder/query", none, token));
  const auto& empty = nothing.data().as_object();
  EXPECT_EQ(empty.at("recordCount"), 0);
  EXPECT_EQ(empty.at("pageCount"), 0);
  EXPECT_EQ(empty.at("more"), false);
}

TEST_F(PosSimTest, RefusedTokensUseEachDevicesSignal) {
  // The two devices are set up to refuse differently: device 0 by HTTP status 401, device 2 by
  // status 200 with code 40002. The same account logs in at both, so the tokens differ in the
  // issuing device and not in the user.
  std::string t0 = login(0, "+86-13800000001", "Passw0rd!");
  std::string t2 = login(2, "+86-13800000001", "Passw0rd!");
  ASSERT_FALSE(t0.empty());
  ASSERT_FALSE(t2.empty());
  auto query = [&](std::size_t dev, const std::string& token) {
    return device(dev, devicePost(dev, "/v1/demo/company/query", page(0, 2), token));
  };
  ASSERT_TRUE(query(0, t0).success());
  ASSERT_TRUE(query(2, t2).success());
  EXPECT_EQ(query(0, t2).status, 401u) << "a token is valid only at the device that issued it";
  EXPECT_EQ(query(0, "").status, 401u);

  sim->expireAllTokens();
  Answer a0 = query(0, t0), a2 = query(2, t2);
  EXPECT_EQ(a0.status, 401u);
  EXPECT_FALSE(a0.success());
  // The two signals exclude each other: a device that refuses with 401 must not send the other
  // device's code in its body.
  EXPECT_NE(a0.code(), 40002);
  EXPECT_EQ(a2.status, 200u);
  EXPECT_FALSE(a2.success());
  EXPECT_EQ(a2.code(), 40002);

  // Tokens also lapse with time, and the signal can be switched.
  sim->setTokenRefusal(0, TokenRefusal::Code40002);
  std::string fresh = login(0, "+86-13800000001", "Passw0rd!");
  EXPECT_TRUE(query(0, fresh).success());
  // This is 7200 seconds in milliseconds, exactly the lifetime the login reports, so a token
  // counts as lapsed at the very moment its time is up. The query is signed with the moved clock,
  // so its own timestamp is current and only the token is old.
  nowMs += 7200'000;
  Answer lapsed = query(0, fresh);
  EXPECT_EQ(lapsed.status, 200u);
  EXPECT_EQ(lapsed.code(), 40002);
}

TEST_F(PosSimTest, CloudPhoneLoginRefreshAndCallingCodes) {
  // Cloud requests carry the signing headers and the tenant, but neither Deviceid nor
  // Authorization; where a token is needed it travels in the body.
  auto cloudPost = [&](const char* path, const json::object& body) {
    Request r = signedRequest(http::verb::post, path, json::serialize(body));
    r.headers.push_back({"Tenant", "demo"});
    return cloud(r);
  };
  std::int64_t t = nowMs;
  // The envelope's key comes from the bare phone number and the zone is a separate field, whereas
  // the account login at a device uses the id with its zone, such as "+86-13800000001", as the key
  // source.
  auto loginBody = [&](const char* zone, const char* phone, const std::string& password) {
    return json::object{{"appId", "kavrit-pos"},
                        {"tenant", "demo"},
                        {"orgId", "1001"},
                        {"tenantPolicy", "restrict"},
                        {"zone", zone},
                        {"phone", phone},
                        {"password", seal(password, phone, std::to_string(t))},
                        {"timestamp", t},
                        {"validType", "password"}};
  };
  Answer login = cloudPost("/xeb/v1/public/login", loginBody("+593", "0991234567", "Clave-2024"));
  ASSERT_TRUE(login.success()) << login.body;
  const auto& org = login.data().at("tenantOrg").as_object();
  EXPECT_EQ(org.at("tenant"), "demo");
  EXPECT_EQ(org.at("userId"), "emp-1002");
  EXPECT_EQ(org.at("unionId"), "union-emp-1002");
  EXPECT_EQ(org.at("org").at("id"), "1001");
  EXPECT_EQ(org.at("enabled"), true);
  std::string token(login.data().at("token").as_string());
  EXPECT_TRUE(token.starts_with("Bearer "));

  EXPECT_FALSE(cloudPost("/xeb/v1/public/login", loginBody("+593", "0991234567", "clave-2024")).success());
  // Number and password are right and the zone is wrong, so this shows that the zone takes part in
  // finding the account.
  EXPECT_FALSE(cloudPost("/xeb/v1/public/login", loginBody("+86", "0991234567", "Clave-2024")).success());
  // The cloud accepts the disabled employee's login and reports enabled as false, while a device
  // refuses the same person outright. A client has to look at this flag itself.
  EXPECT_EQ(cloudPost("/xeb/v1/public/login", loginBody("+86", "13800000003", "Passw0rd!"))
                .data()
                .at("tenantOrg")
                .at("enabled"),
            false);

  json::object refresh{{"appId", "kavrit-pos"},       {"tenant", "demo"}, {"orgId", "1001"}, {"userId", "emp-1002"},
                       {"unionId", "union-emp-1002"}, {"token", token}};
  Answer identity = cloudPost("/uas/v1/user/credential/refreshtoken", refresh);
  ASSERT_TRUE(identity.success()) << identity.body;
  EXPECT_EQ(identity.data().at("user").at("id"), "emp-1002");
  EXPECT_EQ(identity.data().at("user").at("zone"), "+593");
  EXPECT_EQ(identity.data().at("org").at("id"), "1001");
  // The token still belongs to emp-1002, so naming another user with it has to be refused even
  // though that user exists.
  refresh["userId"] = "emp-1001";
  EXPECT_FALSE(cloudPost("/uas/v1/user/credential/refreshtoken", refresh).success());

  Answer codes = cloudPost("/mat/v1/public/countries", json::object{{"tenant", "demo"}});
  // One zone is a JSON number among texts. Comparing the serialized text catches a change of type,
  // which a comparison after conversion to strings would miss.
  EXPECT_EQ(json::serialize(codes.data()),
            R"([{"zone":"+86"},{"zone":"+1"},{"zone":"+593"},{"zone":44},{"zone":"+34"}])");
  // One plain success, two refusals and the disabled employee's login make four: refused requests
  // are counted too.
  EXPECT_EQ(sim->cloudRequestCount("/xeb/v1/public/login"), 4u);
}

TEST_F(PosSimTest, FormQueriesServeTheMemberScenarios) {
  std::string token = login(0, "+86-13800000001", "Passw0rd!");
  auto form = [&](const char* name, json::object query) {
    return device(0, devicePost(0, std::string("/v1/demo/form/document/kavrit/") + name + "/query", query, token));
  };
  // Both filters have to hold for a record to be returned; together they leave the one link
  // expected below.
  json::object links{{"filters", json::array{filter("member_id:=", "mem-001"), filter("is_master_customer:=", true)}},
                     {"page", 0},
                     {"pageSize", 0},
                     {"probePages", -1}};
  Answer l = form("CustomerMember", links);
  ASSERT_EQ(l.data().at("records").as_array().size(), 1u) << l.body;
  EXPECT_EQ(l.data().at("records").at(0).at("dataRelation").at("id"), "cust-001");

  // Sorted by modification time, newest first, with the id to settle equal times. Combined with a
  // page size of 1, this returns just the latest record in a repeatable way.
  json::object infos{{"filters", json::array{filter("customer_id:=", "cust-001")}},
                     {"sorters", json::array{json::object{{"property", "lastModifyInfo.time"}, {"direction", "desc"}},
                                             json::object{{"property", "id"}, {"direction", "asc"}}}},
                     {"page", 0},
                     {"pageSize", 1},
                     {"probePages", -1}};
  Answer i = form("CustomerInfo", infos);
  ASSERT_EQ(i.data().at("records").as_array().size(), 1u) << i.body;
  EXPECT_EQ(i.data().at("records").at(0).at("cifType").at("id"), "cif");

  Answer c =
      form("MatCustomer",
           json::object{
               {"filters", json::array{filter("id:=", "cust-001")}}, {"page", 0}, {"pageSize", 1}, {"probePages", -1}});
  EXPECT_EQ(c.data().at("records").at(0).at("phone").at("zone"), "+593");
  EXPECT_FALSE(form("Nothing", json::object{}).success());
}

TEST_F(PosSimTest, DeviceCatalogueAndTestHooks) {
  std::string token = login(0, "+86-13800000001", "Passw0rd!");
  json::object query{
      {"filters", json::array{filter("store.id:=", "1001"), filter("type:=", "pos"), filter("state:=", "enabled")}},
      {"page", 0},
      {"pageSize", 512},
      {"probePages", -1}};
  // Each call sends a new query, so changes made through the hooks show up at once. The two calls
  // in this test are the two requests counted further down.
  auto codes = [&] {
    std::vector<std::string> out;
    Answer a = device(0, devicePost(0, "/v1/demo/device/query", query, token));
    for (const auto& r : a.data().at("records").as_array()) out.emplace_back(r.at("displayCode").as_string());
    return out;
  };
  EXPECT_EQ(codes(), (std::vector<std::string>{"01", "02", "03"}));
  sim->setDeviceCode(1, "12");
  // The query filters on enabled devices, so this one drops out of the list instead of being
  // listed as disabled.
  sim->setDeviceState(2, "disabled");
  EXPECT_EQ(codes(), (std::vector<std::string>{"01", "12"}));
  Answer status = device(1, signedRequest(http::verb::get, "/v1/manager/status"));
  EXPECT_EQ(status.data().at("deviceCode"), "12");
  EXPECT_EQ(sim->deviceRequestCount(0, "/v1/demo/device/query"), 2u);
  EXPECT_EQ(sim->requestCount("/v1/user/credential/login"), 1u);

  sim->setOutage(1, Outage::Drop);
  Answer dropped = device(1, signedRequest(http::verb::get, "/v1/manager/status"));
  EXPECT_EQ(dropped.status, 0u);
  // The first of the two is the status request sent after the code was changed, the second is the
  // dropped one.
  EXPECT_EQ(sim->deviceRequestCount(1, "/v1/manager/status"), 2u) << "dropped requests still count";
  sim->setOutage(1, Outage::None);
  EXPECT_TRUE(device(1, signedRequest(http::verb::get, "/v1/manager/status")).success());

  sim->setOutage(1, Outage::Refuse);
  Answer refused = device(1, signedRequest(http::verb::get, "/v1/manager/status"));
  EXPECT_EQ(refused.status, 0u);
  EXPECT_FALSE(refused.error.empty());
  sim->setOutage(1, Outage::None);
  EXPECT_TRUE(device(1, signedRequest(http::verb::get, "/v1/manager/echo")).success());

  // A hanging device holds the request until the outage ends.
  sim->setOutage(1, Outage::Hang);
  std::atomic<bool> answered{false};
  Answer held;
  // device() blocks until an answer comes, so the held request needs its own thread while this one
  // ends the outage.
  std::thread caller([&] {
    held = device(1, signedRequest(http::verb::get, "/v1/manager/echo"));
    answered = true;
  });
  // One echo was answered after the refusal ended, so a count of 2 means that the held request has
  // reached the simulator. Without this wait, answered could be false merely because the request
  // was still on its way. The outage also has to end within the client's 5-second deadline.
  for (int i = 0; i < 500 && sim->deviceRequestCount(1, "/v1/manager/echo") < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(answered);
  sim->setOutage(1, Outage::None);
  // held is a plain object written by the other thread, so it may be read only after this join.
  caller.join();
  EXPECT_TRUE(held.success()) << held.error;

  sim->resetCounts();
  EXPECT_EQ(sim->requestCount("/v1/manager/status"), 0u);
}

TEST_F(PosSimTest, StartReportsATakenAddressAndLeavesNothingRunning) {
  Scenario s = sim->scenario();
  s.devices.resize(1);
  // Asks for the port that the running simulator already holds, which makes the bind fail. The
  // cloud is switched off and one device is kept, so that device is the only possible source of
  // the error.
  s.devices[0].port = sim->devicePort(0);
  s.cloud.enabled = false;
  Simulator second(io, s, Options{.log = false, .clock = {}});
  auto started = second.start();
  ASSERT_FALSE(started);
  // The message has to name both the device and its address with the port, so that a user with
  // several devices can tell which one clashes.
  EXPECT_NE(started.error().find("pos-0001 127.0.0.1:" + std::to_string(sim->devicePort(0))), std::string::npos)
      << started.error();
  // The first simulator shares the io_context with the failed one and must go on serving its own
  // port.
  EXPECT_TRUE(device(0, signedRequest(http::verb::get, "/v1/manager/status")).success());
}

TEST(PosSimScenario, FileFormatAndChecks) {
  auto s = parseScenario(R"({"tenant":"t1","store":{"id":"s9","code":"S9","name":"Nine"},
      "devices":[{"address":"127.0.0.5","port":7600,"deviceId":"d1","deviceCode":"07","tokenRefusal":"code40002"}],
      "tokens":{"format":"jwt","lifetimeSeconds":60},"callingCodes":[86,"+1"]})");
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->devices.size(), 1u);
  EXPECT_EQ(s->devices[0].tokenRefusal, TokenRefusal::Code40002);
  // The device gives no store of its own in the text above and takes the id from the file's store.
  EXPECT_EQ(s->devices[0].storeId, "s9");
  EXPECT_EQ(s->employees[0].storeId, "s9") << "built-in employees work in the file's store";
  EXPECT_EQ(s->employees[0].loginId, "+86-13800000001");
  EXPECT_TRUE(s->jwtTokens);
  // Codes are kept as JSON text: the number 86 as 86, the string with its quotes. That preserves
  // the difference between a number and a text when they are written out again.
  EXPECT_EQ(s->callingCodes, (std::vector<std::string>{"86", "\"+1\""}));
  // Writing, reading and writing again has to give the same text, so a field that scenarioJson()
  // wrote but parseScenario() changed would show up here.
  auto again = parseScenario(scenarioJson(*s));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(scenarioJson(*again), scenarioJson(*s));

  // In turn: a misspelt key, an address that is not an IP address, a loopback device with a
  // multicast interface, two identical devices, an unknown token format and a top level that is
  // not an object. Each is otherwise small and well formed, so the parser has to report the
  // problem rather than ignore it.
  for (const char* bad :
       {R"({"tennant":"x"})", R"({"devices":[{"address":"nowhere","deviceId":"a"}]})",
        R"({"devices":[{"address":"127.0.0.9","deviceId":"a","multicastInterface":"lo"}]})",
        R"({"devices":[{"address":"127.0.0.9","deviceId":"a"},{"address":"127.0.0.9","deviceId":"a"}]})",
        R"({"tokens":{"format":"paper"}})", "[1]"}) {
    EXPECT_FALSE(parseScenario(bad)) << bad;
  }
}

#ifdef __linux__
// Compresses in one call. Adding 16 to the window size of 15 makes zlib write a gzip header and
// trailer in place of its own.
std::string gzipText(const std::string& text) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound() gives the largest possible output for this input, so a single deflate() with
  // Z_FINISH can complete; the string is cut to the real length afterwards.
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Returns an empty string unless a complete gzip stream was read and its text fit in 64 KiB. The
// caller can thus pass in whatever datagram arrives and simply search the result.
std::string gunzipText(const char* data, std::size_t n) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(65536, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  zs.avail_in = static_cast<uInt>(n);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

// Multicast only ever leaves a socket inside a network namespace made here, with a veth pair on
// 10.77.0.0/24; every socket of the test is opened by a thread that has entered it.
TEST(PosSimMulticast, AnswersDiscoveryQueriesOfItsStoreInsideANamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  // The process id keeps test runs that overlap on one machine from using the same namespace name.
  std::string ns = "possim" + std::to_string(getpid());
  auto sh = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
  if (!sh("ip netns add " + ns)) GTEST_SKIP() << "ip netns is not available";
  // Removes the namespace on every way out of the test, including the skip below and a failed
  // assertion. It is created only after the add succeeded.
  struct Cleanup {
    std::string ns;
    ~Cleanup() { std::system(("ip netns del " + ns + " >/dev/null 2>&1").c_str()); }
  } cleanup{ns};
  std::string in = "ip -n " + ns + " ";
  // Both addresses sit on v0: the first is for the test's own sockets, the second for the
  // simulated device. The peer v1 is needed because a veth link is up only when both ends are, and
  // the route sends multicast traffic out through v0.
  if (!(sh(in + "link set lo up") && sh(in + "link add v0 type veth peer name v1") && sh(in + "link set v0 up") &&
        sh(in + "link set v1 up") && sh(in + "addr add 10.77.0.1/24 dev v0") &&
        sh(in + "addr add 10.77.0.2/24 dev v0") && sh(in + "route add 224.0.0.0/4 dev v0")))
    GTEST_SKIP() << "cannot build the namespace's network";

  std::vector<std::string> received;
  std::size_t counted = 0;
  // The worker hands its errors over as text, since a fatal assertion inside the thread would end
  // only the lambda and not the test. These three variables are read after the join.
  std::string failure;
  // setns() moves only the calling thread, so the work is done in a thread of its own and the test
  // process's main thread keeps its network.
  std::thread worker([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      failure = "cannot enter the namespace";
      if (fd >= 0) close(fd);
      return;
    }
    // The thread stays in the namespace after the descriptor is closed.
    close(fd);
    auto scenario = parseScenario(R"({"cloud":{"enabled":false},"devices":[{"address":"10.77.0.2",
        "deviceId":"pos-mc","deviceCode":"05","multicastInterface":"v0"}]})");
    if (!scenario) {
      failure = scenario.error();
      return;
    }
    asio::io_context io;
    Simulator sim(io, *scenario, Options{.log = false, .clock = {}});
    if (auto started = sim.start(); !started) {
      failure = started.error();
      return;
    }
    std::atomic<bool> done{false};
    std::thread runner([&] {  // created after setns: the same namespace
      io.run();
      done = true;
    });

    int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    // Has to be set before bind(), because the simulator listens for the same group on the same
    // port in this namespace and both sockets must be able to hold it.
    setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(7506);
    bind(rx, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ip_mreq join{};
    inet_pton(AF_INET, "230.1.2.3", &join.imr_multiaddr);
    inet_pton(AF_INET, "10.77.0.1", &join.imr_interface);
    // The receiver joins the group before any query is sent, so an announcement that comes back
    // quickly is not lost.
    setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
    timeval wait{0, 200000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    inet_pton(AF_INET, "10.77.0.1", &self.sin_addr);
    bind(tx, reinterpret_cast<sockaddr*>(&self), sizeof self);
    // Selects the interface that outgoing multicast uses by its address, here the test's own one
    // on v0.
    setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &self.sin_addr, sizeof self.sin_addr);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(7506);
    inet_pton(AF_INET, "230.1.2.3", &group.sin_addr);
    // The query for the other store goes first. If the simulator answered that one too, a second
    // announcement would be received and the size check at the end would fail.
    for (const char* store : {"other", "1001"}) {
      std::string q = gzipText(std::string(R"({"tenant":"demo","storeId":")") + store +
                               R"(","sendDeviceId":"r1","name":"discover","message":""})");
      sendto(tx, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    }
    char buf[65536];
    for (int i = 0; i < 10; ++i) {  // up to 2 seconds
      ssize_t n = recv(rx, buf, sizeof buf, 0);
      // A timeout takes this branch and uses up one of the ten turns. The loop does not stop at
      // the first announcement, so that a surplus one would be noticed.
      if (n <= 0) continue;
      std::string text = gunzipText(buf, static_cast<std::size_t>(n));
      // The socket may also receive the test's own queries, which are sent to the group it joined.
      // Their name is "discover", so searching for the longer "discoverService" leaves them out.
      if (text.find("discoverService") != std::string::npos) received.push_back(text);
    }
    close(rx);
    close(tx);
    counted = sim.deviceRequestCount(0, "udp:discover");
    // Same order as in TearDown: ask the simulator to close, give the loop up to 5 seconds to run
    // dry, then stop it by force and join, since destroying a joinable thread would end the
    // process.
    sim.stop();
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
    io.stop();
    runner.join();
  });
  worker.join();
  ASSERT_TRUE(failure.empty()) << failure;
  ASSERT_EQ(received.size(), 1u) << "one announcement, for the query of its own store";
  // The message member is itself JSON written as a text, hence the escaped quotes; a receiver has
  // to parse twice.
  EXPECT_EQ(received[0],
            R"({"tenant":"demo","storeId":"1001","sendDeviceId":"pos-mc","name":"discoverService",)"
            R"("message":"{\"deviceId\":\"pos-mc\",\"ip\":\"10.77.0.2\",\"port\":7506,\"deviceCode\":\"05\"}"})");
  // Two queries were sent and one is counted: the query for the other store does not enter the
  // count.
  EXPECT_EQ(counted, 1u);
}
#endif

}  // namespace

namespace {

TEST_F(PosSimTest, CannedAnswersReplaceTheDevicesOwnForAPath) {
  auto html = std::make_shared<const std::string>("<html>down</html>");
  // The last argument is how often the answer is played; the calls further down that leave it out
  // keep their answer until clearScripts().
  sim->scriptAnswer(1, "/v1/manager/status", CannedAnswer{502, "text/html", html, {}}, 2);
  for (int i = 0; i < 2; ++i) {
    Answer a = device(1, Request{http::verb::get, "/v1/manager/status", "", {}});  // unsigned: no checks
    EXPECT_EQ(a.status, 502u);
    EXPECT_EQ(a.body, "<html>down</html>");
  }
  // Played twice, then the device answers again (and refuses the unsigned request).
  EXPECT_EQ(device(1, Request{http::verb::get, "/v1/manager/status", "", {}}).status, 403u);
  EXPECT_TRUE(device(1, signedRequest(http::verb::get, "/v1/manager/status")).success());
  // Two scripted answers, one refusal and one normal answer: scripted requests are counted like
  // the others.
  EXPECT_EQ(sim->deviceRequestCount(1, "/v1/manager/status"), 4u);

  sim->scriptAnswer(1, "/v1/manager/echo", CannedAnswer{200, "application/json", html, std::chrono::milliseconds(50)});
  // The body is HTML under a JSON content type, so Answer::json stays null and the raw text is
  // compared. It shows that a script can send content that does not match its type.
  EXPECT_EQ(device(1, signedRequest(http::verb::get, "/v1/manager/echo")).body, *html);
  EXPECT_EQ(device(1, signedRequest(http::verb::get, "/v1/manager/echo")).body, *html);  // until cleared
  sim->clearScripts(1);
  EXPECT_TRUE(device(1, signedRequest(http::verb::get, "/v1/manager/echo")).success());
}

TEST_F(PosSimTest, CannedAnswersCanResetTheConnectionOrNeverEnd) {
  // Held through a shared pointer, so both scripts below use the same 64 KiB block.
  auto piece = std::make_shared<const std::string>(std::string(64 * 1024, 'x'));
  sim->scriptAnswer(1, "/v1/manager/status", CannedAnswer{.body = piece, .delivery = Delivery::Reset}, 1);
  Answer reset = device(1, Request{http::verb::get, "/v1/manager/status", "", {}});
  EXPECT_EQ(reset.status, 0u);
  // This is the operating system's own wording for a reset connection. It tells a reset apart from
  // an orderly close, which the client would report with a different text.
  EXPECT_EQ(reset.error, "Connection reset by peer");
  // The endless answer goes on past any reader's limit (8 MiB for this client's parser).
  sim->scriptAnswer(1, "/v1/manager/status", CannedAnswer{.body = piece, .delivery = Delivery::Endless}, 1);
  Answer endless = device(1, Request{http::verb::get, "/v1/manager/status", "", {}});
  EXPECT_EQ(endless.status, 0u);
  EXPECT_EQ(endless.error, "body limit exceeded");
  // Both scripts were set for one play, so the third request reaches the device's normal handling
  // and shows that neither broken delivery harmed it.
  EXPECT_TRUE(device(1, signedRequest(http::verb::get, "/v1/manager/status")).success());
}

}  // namespace
