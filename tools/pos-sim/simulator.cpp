/*
 * Simulates a set of POS devices and an optional cloud gateway as HTTP servers inside one process,
 * with multicast discovery for the devices. Each listener has an accept loop that starts one
 * coroutine per connection; a request there passes through counting, outage, delay and canned
 * answers before it reaches the real handlers. Those handlers check the signature, then the route,
 * context and token, and answer from generated data in a common JSON envelope. Sockets and
 * coroutines belong to one strand, while tokens, nonces and the adjustable peer settings are
 * guarded by a mutex, so test code can change them from other threads. Listening begins with
 * start(), which works once, and stop() is final.
 */
#include "possim/simulator.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#if __has_include(<ifaddrs.h>)
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
// Tells interfaceAddress that interfaces can be looked up by name; without it only a literal IPv4
// address is accepted.
#define POSSIM_HAVE_IFADDRS 1
#endif

#include "crypto.hpp"
#include "data.hpp"
#include "jsonio.hpp"
#include "query.hpp"

namespace tavo::possim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::system_clock;

namespace {

// Makes each co_await return its error code as the first tuple element instead of throwing, which
// is why every loop below tests ec.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// The largest size_t cannot be a device index, so it can mark tokens issued by the cloud.
constexpr std::size_t noPeer = static_cast<std::size_t>(-1);
const auto multicastGroup = asio::ip::make_address_v4("230.1.2.3");
constexpr std::uint16_t multicastPort = 7506;

// Answer codes of the simulated services (the envelope's `code`).
constexpr int codeOK = 0;
constexpr int codeBadRequest = 40000;
constexpr int codeBadCredentials = 40001;
constexpr int codeTokenRefused = 40002;  // refused token, answered with HTTP 200
constexpr int codeBadSignature = 40003;
constexpr int codeWrongContext = 40004;  // tenant / device / store headers or path
constexpr int codeUnauthorized = 40100;  // refused token, answered with HTTP 401
constexpr int codeNotFound = 40400;
constexpr int codeUnknownTenant = 40401;
constexpr int codeUnsupported = 50001;

// The body is already the serialized envelope. The code is carried a second time only so that the
// session can log it.
struct Reply {
  unsigned status = 200;
  int code = 0;
  std::string body;
  std::string note;  // for the log; never a secret
};

// Written by hand so that the members come in a fixed order: success, code, message, data.
std::string envelope(bool success, int code, std::string_view message, const json::value& data) {
  std::string out = success ? "{\"success\":true,\"code\":" : "{\"success\":false,\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  appendJsonString(out, message);
  out += ",\"data\":";
  appendJson(out, data);
  out += "}";
  return out;
}

Reply ok(const json::value& data) { return {200, codeOK, envelope(true, codeOK, "ok", data), {}}; }

Reply refuse(unsigned status, int code, std::string message) {
  // The envelope must be built from the message before the next line moves it into the note.
  Reply r{status, code, envelope(false, code, message, nullptr), {}};
  r.note = std::move(message);
  return r;
}

// The view points into the request and is valid only as long as that is. An absent header and an
// empty one look the same to callers.
std::string_view header(const http::request<http::string_body>& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return {};
  auto v = it->value();
  return {v.data(), v.size()};
}

// True for an empty string, so callers must check the length themselves.
bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string localStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#if defined(_WIN32)
  // The Windows function takes its arguments in the opposite order to localtime_r.
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  // An IPv6 address needs brackets, or its own colons would run into the one before the port.
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

// Body members for the login requests.
struct BodyReader {
  // Only a reference, so the parsed body must outlive the reader.
  const json::object& obj;
  std::string missing;  // first member that is absent or of the wrong type

  std::string text(std::string_view key, bool required = true) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->value().is_string()) {
      // An optional member may be absent, but one that is present with the wrong type is still
      // reported. Only the first problem is kept.
      if ((required || it != obj.end()) && missing.empty()) missing = std::string(key);
      return {};
    }
    return std::string(it->value().get_string());
  }
  std::optional<std::int64_t> integer(std::string_view key) {
    auto it = obj.find(key);
    if (it != obj.end() && it->value().is_int64()) return it->value().get_int64();
    // Accepts an unsigned value when it fits into a signed one; a larger number is reported like a
    // wrong type.
    if (it != obj.end() && it->value().is_uint64() && it->value().get_uint64() <= INT64_MAX)
      return static_cast<std::int64_t>(it->value().get_uint64());
    if (missing.empty()) missing = std::string(key);
    return std::nullopt;
  }
};

}  // namespace

// One listening address, either a device or the cloud, with the faults and canned answers a test
// has set for it.
struct Peer {
  bool cloud = false;
  std::size_t index = 0;  // device index (unused for the cloud)
  std::string bindAddress;
  std::uint16_t configuredPort = 0;
  // The port is 0 until the first bind. It is kept when the listener closes, so that a reopened
  // one gets the same port.
  tcp::endpoint endpoint;                   // as bound
  std::shared_ptr<tcp::acceptor> acceptor;  // strand only
  std::shared_ptr<udp::socket> multicast;   // strand only
  asio::ip::address_v4 multicastInterface;

  // Guarded by Impl::mu.
  Outage outage = Outage::None;
  std::chrono::milliseconds delay{0};
  // Counts by path without the query string. The transparent comparator lets the count functions
  // search with a string_view.
  std::map<std::string, std::size_t, std::less<>> counts;
  std::string code;
  std::string state;
  bool ready = true;
  TokenRefusal refusal = TokenRefusal::Http401;
  std::map<std::string, std::pair<CannedAnswer, std::size_t>, std::less<>>
      scripts;  // path -> answer, times left (0: always)
};

// A token counts only at the peer that issued it, so a login at one device does not open another.
struct Token {
  std::size_t peer = noPeer;  // issuing peer: a device index, or noPeer for the cloud
  std::string employeeId;
  Clock::time_point expires;
  bool expiresNever = false;
  bool revoked = false;
};

// Held by shared_ptr because the coroutines take their own reference and may still be finishing
// after the Simulator is gone.
struct Simulator::Impl : std::enable_shared_from_this<Simulator::Impl> {
  Impl(asio::io_context& io, Scenario s, Options o)
      : io(io), strand(asio::make_strand(io)), scenario(std::move(s)), options(std::move(o)) {}

  asio::io_context& io;
  // Acceptors, connections and the coroutines that use them all run here, so they need no lock
  // among themselves.
  asio::strand<asio::io_context::executor_type> strand;
  Scenario scenario;
  Options options;
  // Set by the constructor when the scenario is not valid and reported by start(); empty
  // otherwise.
  std::string setupError;
  MasterData master;
  std::vector<DeviceData> deviceData;
  std::vector<std::unique_ptr<Peer>> devices;
  // Null when the scenario has no cloud.
  std::unique_ptr<Peer> cloud;
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  // Open connections, kept so that closeEverything can close them. Each session adds and removes
  // itself.
  std::set<std::shared_ptr<beast::tcp_stream>> sessions;  // strand only

  // Not recursive: a function that takes it must not call another that does.
  mutable std::mutex mu;  // tokens, nonces and the guarded members of every Peer
  // Keyed by the full token text including "Bearer ", so the Authorization header can be looked up
  // as it arrives.
  std::unordered_map<std::string, Token> tokens;
  std::unordered_map<std::string, std::int64_t> nonces;  // nonce -> time seen (ms)
  // The same nonces in order of arrival, so that old ones can be dropped from the front without
  // searching the map.
  std::deque<std::pair<std::int64_t, std::string>> nonceOrder;
  std::mutex logMu;

  // A clock in the options replaces the system clock for tokens, timestamps and nonces. Delays and
  // socket timeouts do not use it.
  Clock::time_point now() const { return options.clock ? options.clock() : Clock::now(); }
  std::int64_t nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  }

  void log(const std::string& line) {
    if (!options.log) return;
    // A mutex of its own keeps lines whole without holding up the request state.
    std::lock_guard lock(logMu);
    std::string text = localStamp() + "pos-sim " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

  std::string label(const Peer& p) const {
    if (p.cloud) return "cloud " + endpointText(p.endpoint);
    return "device " + scenario.devices[p.index].deviceId + " " + endpointText(p.endpoint);
  }

  // ---- listeners ----

  boost::system::error_code openAcceptor(Peer& p) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(p.bindAddress, ec);
    if (ec) return ec;
    auto acc = std::make_shared<tcp::acceptor>(strand);
    // A port that was bound before wins over the configured one. If 0 is configured, the system
    // picks a port the first time, and a listener reopened after an outage comes back on that same
    // port.
    tcp::endpoint ep(address, p.endpoint.port() != 0 ? p.endpoint.port() : p.configuredPort);
    acc->open(ep.protocol(), ec);
#if !defined(_WIN32)  // on Windows it lets two sockets share a port, even one chosen by the system
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ec;
    auto bound = acc->local_endpoint(ec);
    if (ec) return ec;
    {
      // Other threads read the port through devicePort and cloudPort, so it is published under the
      // lock.
      std::lock_guard lock(mu);
      p.endpoint = bound;
    }
    // Stored only after every step has succeeded; a failed attempt leaves the previous acceptor
    // pointer in place.
    p.acceptor = acc;
    return ec;
  }

  // Takes the acceptor by value, so a loop stays with the listener it was started for. After an
  // outage switchListener starts a new loop on a new acceptor.
  asio::awaitable<void> acceptLoop(Peer* p, std::shared_ptr<tcp::acceptor> acc) {
    auto self = shared_from_this();
    while (!stopped && acc->is_open()) {
      // Passing the strand makes the accepted socket complete its operations there too.
      auto [ec, socket] = co_await acc->async_accept(strand, nothrow);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acc->is_open() || stopped) break;
        // The short pause keeps a lasting error from turning this loop into a busy one.
        asio::steady_timer pause(strand, std::chrono::milliseconds(20));  // e.g. out of descriptors
        co_await pause.async_wait(nothrow);
        continue;
      }
      auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
      asio::co_spawn(strand, self->session(p, stream), asio::detached);
    }
  }

  // Sleeps in short slices so that stop() ends every wait promptly.
  asio::awaitable<void> sleepFor(std::chrono::milliseconds total) {
    auto end = std::chrono::steady_clock::now() + total;
    asio::steady_timer timer(strand);
    while (!stopped) {
      auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      // No slice is longer than 20 ms, so a 50 ms delay takes about three waits and a stop is
      // noticed within one.
      timer.expires_after(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
      co_await timer.async_wait(nothrow);
    }
  }

  // Waits while the peer hangs; true when it answers again, false when it stopped or went away.
  asio::awaitable<bool> waitWhileHanging(Peer* p) {
    asio::steady_timer timer(strand);
    for (int i = 0; i < 30000 && !stopped; ++i) {  // at most 10 minutes
      Outage o;
      {
        std::lock_guard lock(mu);
        o = p->outage;
      }
      if (o == Outage::None) co_return true;
      // Changing from Hang to Drop or Refuse ends the wait with false, and the caller closes the
      // connection.
      if (o != Outage::Hang) co_return false;
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(nothrow);
    }
    co_return false;
  }

  // Serves one connection, request after request, until the client or a fault ends it. Every way
  // out of the loop reaches the same cleanup at the end.
  asio::awaitable<void> session(Peer* p, std::shared_ptr<beast::tcp_stream> stream) {
    auto self = shared_from_this();
    sessions.insert(stream);
    // Declared outside the loop because a read may already have taken in the start of the next
    // request, which the next round needs.
    beast::flat_buffer buffer;
    for (int served = 0; served < 100000 && !stopped; ++served) {
      // A parser handles a single message, so each request gets a new one, and the limits have to
      // be set again on it.
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      parser.body_limit(1024 * 1024);
      // Covers both idle time between requests and the reading of one, so a silent client is
      // dropped after two minutes.
      stream->expires_after(std::chrono::seconds(120));
      auto [ec, n] = co_await http::async_read(*stream, buffer, parser, nothrow);
      if (ec) break;
      http::request<http::string_body> req = parser.release();
      std::string target(req.target());
      // The path without query or fragment is used for counting, for canned answers and for the
      // signature.
      std::string path = target.substr(0, target.find_first_of("?#"));

      Outage outage;
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(mu);
        // Counted before the outage is looked at, so requests that are dropped or left hanging are
        // counted too.
        ++p->counts[path];
        outage = p->outage;
        delay = p->delay;
      }
      // When the hang ends normally the request goes on and gets its answer. The copied value is
      // still Hang, so the test below does not drop it.
      if (outage == Outage::Hang && !co_await waitWhileHanging(p)) break;
      // Refuse closes only the listener; a connection that was already open is ended here at its
      // next request.
      if (outage == Outage::Drop || outage == Outage::Refuse || stopped) {
        log(label(*p) + " " + std::string(req.method_string()) + " " + path + " dropped (offline)");
        break;
      }
      if (delay.count() > 0) co_await sleepFor(delay);
      if (stopped) break;
      // Canned answers come before the handlers, so they are given without any check of signature,
      // headers or token.
      if (auto canned = takeScript(*p, path)) {
        if (!co_await writeCanned(*p, *stream, req, path, *canned)) break;
        continue;
      }

      auto started = std::chrono::steady_clock::now();
      Reply reply;
      // An exception in a handler becomes an HTTP 500 answer, so it does not end the coroutine
      // without a reply.
      try {
        reply = p->cloud ? handleCloud(req, path) : handleDevice(*p, req, path);
      } catch (const std::exception& e) {
        reply = refuse(500, 50000, std::string("simulator failure: ") + e.what());
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::server, "pos-sim");
      res.set(http::field::content_type, "application/json; charset=utf-8");
      res.keep_alive(req.keep_alive());
      res.body() = std::move(reply.body);
      // Sets Content-Length from the body, so it must come after the body is assigned.
      res.prepare_payload();
      auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
      // The time covers the handler and building the response, not the configured delay or the
      // write.
      log(label(*p) + " " + std::string(req.method_string()) + " " + path + " -> " + std::to_string(reply.status) +
          " code " + std::to_string(reply.code) + " (" + std::to_string(ms) + " ms)" +
          (reply.note.empty() ? "" : " " + reply.note));
      stream->expires_after(std::chrono::seconds(60));
      auto [wec, wn] = co_await http::async_write(*stream, res, nothrow);
      // The client's wish for keep-alive was copied into the response above; without it the
      // connection ends after this one answer.
      if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    // Errors are ignored because the socket may already be closed, by stop() or by a canned reset.
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->socket().close(ignored);
    sessions.erase(stream);
  }

  std::optional<CannedAnswer> takeScript(Peer& p, const std::string& path);
  asio::awaitable<bool> writeCanned(Peer& p, beast::tcp_stream& stream, const http::request<http::string_body>& req,
                                    const std::string& path, const CannedAnswer& canned);

  // ---- signing headers ----

  // Empty when the request carries a valid, fresh signature; otherwise why not.
  std::string checkSignature(const http::request<http::string_body>& req, std::string_view path) {
    std::string_view nonce = header(req, "nonce"), timestamp = header(req, "timestamp"), sign = header(req, "sign");
    if (nonce.empty() || timestamp.empty() || sign.empty()) return "缺少 Nonce、Timestamp 或 Sign 请求头";
    // "v1_" is 3 characters and the hex part 64, which makes 67.
    if (nonce.size() != 67 || !nonce.starts_with("v1_") || !isLowerHex(nonce.substr(3)))
      return "Nonce 必须是 v1_ 加 64 位小写十六进制";
    std::int64_t ts = 0;
    auto [ptr, err] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), ts);
    // The number must fill the whole header, so "12x" is refused. The limit of 16 characters also
    // keeps the subtraction below far from overflow.
    if (err != std::errc() || ptr != timestamp.data() + timestamp.size() || timestamp.size() > 16 ||
        timestamp[0] == '-' || timestamp[0] == '+')
      return "Timestamp 必须是十进制毫秒数";
    std::int64_t current = nowMs();
    // The allowance is given in seconds: 300 lets a timestamp be 300000 ms off in either
    // direction. With 0 or less the test is skipped.
    if (scenario.maxClockSkewSeconds > 0 && std::llabs(current - ts) > scenario.maxClockSkewSeconds * 1000)
      return "Timestamp 超出允许的时间窗口";
    // The expected value is computed again from the path, the nonce and the timestamp text exactly
    // as they were sent.
    if (!crypto::constantTimeEqual(sign, crypto::expectedSign(path, nonce, timestamp))) return "Sign 不匹配";
    std::string_view type = header(req, "content-type");
    // "application/json" is 16 characters long, so cutting there lets "application/json;
    // charset=utf-8" pass. The comparison ignores case.
    std::string lower(type.substr(0, 16));
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "application/json") return "Content-Type 必须是 application/json";

    // The nonce is recorded only once everything else has passed, so a request refused above does
    // not use up its nonce.
    std::lock_guard lock(mu);
    // A timestamp may be one skew ahead and stay acceptable until one skew behind, so a nonce is
    // remembered for twice the skew. A skew of 600 s gives 1200000 ms; the minimum is 600000 ms,
    // or ten minutes.
    std::int64_t keep = std::max<std::int64_t>(scenario.maxClockSkewSeconds * 2000, 600000);
    // Entries leave when they are too old, and also when the queue has grown past 200000, whatever
    // their age.
    while (!nonceOrder.empty() && (nonceOrder.front().first < current - keep || nonceOrder.size() > 200000)) {
      nonces.erase(nonceOrder.front().second);
      nonceOrder.pop_front();
    }
    std::string key(nonce);
    // The emplace both tests and records. The key is copied into the map here, so that the queue
    // can take it by move afterwards.
    if (!nonces.emplace(key, current).second) return "Nonce 已被使用（重放）";
    nonceOrder.emplace_back(current, std::move(key));
    return {};
  }

  // ---- tokens ----

  std::string issueToken(std::size_t peer, const Employee& e) {
    Token t;
    t.peer = peer;
    t.employeeId = e.id;
    auto issued = now();
    // A lifetime of 0 or less means that the token does not expire.
    t.expiresNever = scenario.tokenLifetimeSeconds <= 0;
    t.expires = issued + std::chrono::seconds(scenario.tokenLifetimeSeconds);
    std::string token;
    if (scenario.jwtTokens) {
      // The claims are for clients that read them. The simulator itself finds tokens by looking up
      // the whole text, so the last part is just random hex.
      json::object claims{{"sub", e.id}, {"iss", peer == noPeer ? "cloud" : scenario.devices[peer].deviceId}};
      if (!t.expiresNever)
        claims["exp"] = std::chrono::duration_cast<std::chrono::seconds>(t.expires.time_since_epoch()).count();
      token = "Bearer " + crypto::base64UrlNoPad(R"({"alg":"HS256","typ":"JWT"})") + "." +
              crypto::base64UrlNoPad(toJson(claims)) + "." + crypto::randomHex(16);
    } else {
      token = "Bearer " + crypto::randomHex(32);
    }
    std::lock_guard lock(mu);
    // Clearing waits until there are more than 10000 tokens, and then drops only revoked and
    // expired ones, so live logins stay and the map may remain larger.
    if (tokens.size() > 10000) {
      for (auto it = tokens.begin(); it != tokens.end();) {
        bool dead = it->second.revoked || (!it->second.expiresNever && it->second.expires <= issued);
        it = dead ? tokens.erase(it) : std::next(it);
      }
    }
    tokens[token] = t;
    return token;
  }

  // The employee a token was issued to, if it is valid for that peer now.
  std::optional<std::string> tokenOwner(std::size_t peer, std::string_view value) {
    // Unknown, foreign, revoked and expired tokens all give the same empty result. The id is
    // returned as a copy because the map may change once the lock is released.
    std::lock_guard lock(mu);
    auto it = tokens.find(std::string(value));
    if (it == tokens.end()) return std::nullopt;
    const Token& t = it->second;
    // A token is already expired at the exact moment of its expiry time.
    if (t.peer != peer || t.revoked || (!t.expiresNever && t.expires <= now())) return std::nullopt;
    return t.employeeId;
  }

  // The pointer refers to the scenario's own list; null when nobody has the id.
  const Employee* employeeById(std::string_view id) const {
    for (const auto& e : scenario.employees)
      if (e.id == id) return &e;
    return nullptr;
  }

  // Shared by the device login and the cloud's token refresh. The lifetime is passed on as
  // configured, so a token without expiry may be reported with 0.
  json::object loginResult(const Employee& e, const std::string& token) const {
    json::object user{{"id", e.id},           {"code", e.code}, {"name", e.name},  {"tenant", scenario.tenant},
                      {"unionId", e.unionId}, {"zone", e.zone}, {"phone", e.phone}};
    return {{"user", std::move(user)},
            {"org", {{"id", e.storeId}}},
            {"token", token},
            {"expireInSeconds", scenario.tokenLifetimeSeconds}};
  }

  // ---- the POS device ----

  Reply tokenRefusal(const Peer& p, std::string why) {
    TokenRefusal mode;
    {
      std::lock_guard lock(mu);
      mode = p.refusal;
    }
    // A test chooses per device whether the refusal arrives as HTTP 401 or as HTTP 200 with an
    // error code.
    Reply r = mode == TokenRefusal::Http401 ? refuse(401, codeUnauthorized, "未登录或登录已失效，请重新登录")
                                            : refuse(200, codeTokenRefused, "登录已失效，请重新登录");
    // The real cause goes only to the log; the client gets the general message.
    r.note = "token refused: " + why;
    return r;
  }

  // Answers one device request. The order of the checks decides which error is seen when several
  // apply: signature, path, method, headers, body, token, and last the tenant in the path.
  Reply handleDevice(Peer& p, const http::request<http::string_body>& req, const std::string& path) {
    const DeviceSpec& deviceSpec = scenario.devices[p.index];
    auto parsed = boost::urls::parse_origin_form(req.target());
    if (!parsed) return refuse(400, codeBadRequest, "请求路径无效");
    std::vector<std::string> seg;
    // The segments come out percent-decoded and serve for routing, while the signature is checked
    // against the path as sent.
    for (auto s : parsed->segments()) seg.push_back(s);

    if (auto why = checkSignature(req, path); !why.empty())
      return refuse(403, codeBadSignature, "签名校验失败：" + why);

    // Matches the whole path segment by segment, with nullptr standing for any value: {"v1",
    // nullptr, "device", "query"} accepts /v1/abc/device/query but not a longer path.
    auto is = [&](std::initializer_list<const char*> want) {
      if (seg.size() != want.size()) return false;
      std::size_t i = 0;
      for (const char* w : want) {
        if (w != nullptr && seg[i] != w) return false;
        ++i;
      }
      return true;
    };
    bool isGet = req.method() == http::verb::get;
    bool isPost = req.method() == http::verb::post;

    // Both calls need only a valid signature; the tenant and device headers and the token are not
    // looked at.
    if (is({"v1", "manager", "status"}) || is({"v1", "manager", "echo"})) {
      if (!isGet) return refuse(405, codeBadRequest, "只支持 GET");
      // Held while the answer is built, because code, state and readiness may be changed by a test
      // at the same time.
      std::lock_guard lock(mu);
      if (seg[2] == "echo") return ok(json::value(p.ready ? "already=true" : "already=false"));
      return ok(json::object{{"tenant", scenario.tenant},
                             {"storeId", deviceSpec.storeId},
                             {"deviceId", deviceSpec.deviceId},
                             {"deviceCode", p.code},
                             {"state", p.state}});
    }

    enum class Route { None, Login, Devices, Form, Company, KeyAccount, Orders, OrderGet, Returns, Transactions };
    Route route = Route::None;
    if (is({"v1", "user", "credential", "login"}))
      route = Route::Login;
    else if (is({"v1", nullptr, "device", "query"}))
      route = Route::Devices;
    else if (is({"v1", nullptr, "form", "document", "kavrit", nullptr, "query"}))
      route = Route::Form;
    else if (is({"v1", nullptr, "company", "query"}))
      route = Route::Company;
    else if (is({"kv", nullptr, "keyaccount", "query"}))
      route = Route::KeyAccount;
    else if (is({"v1", nullptr, "retailorder", "query"}))
      route = Route::Orders;
    else if (is({"v1", nullptr, "retailorder", "get"}))
      route = Route::OrderGet;
    else if (is({"v1", nullptr, "retailreturn", "query"}))
      route = Route::Returns;
    else if (is({"v1", nullptr, "retailTransaction", "query"}))
      route = Route::Transactions;
    // The path is judged before the method, so a GET to an unknown path gets 404 and not 405.
    if (route == Route::None) return refuse(404, codeNotFound, "接口不存在：" + path);
    if (!isPost) return refuse(405, codeBadRequest, "只支持 POST");

    if (header(req, "tenant") != scenario.tenant)
      return refuse(403, codeWrongContext, "请求头 tenant 与设备租户不一致");
    if (header(req, "deviceid") != deviceSpec.deviceId)
      return refuse(403, codeWrongContext, "请求头 deviceId 与本设备不一致");

    boost::system::error_code ec;
    // With the error code variant bad JSON becomes a 400 here; the throwing one would end up as
    // the session's 500.
    json::value body = json::parse(req.body(), ec);
    if (ec || !body.is_object()) return refuse(400, codeBadRequest, "请求体必须是 JSON 对象");
    const json::object& query = body.get_object();

    // Login comes before the token check, since it is the call that provides the token.
    if (route == Route::Login) return deviceLogin(p, query);

    // Passing this device's index makes tokens from other devices and from the cloud fail here.
    auto owner = tokenOwner(p.index, header(req, "authorization"));
    if (!owner) {
      return tokenRefusal(
          p, header(req, "authorization").empty() ? "no Authorization header" : "unknown, expired or foreign token");
    }
    if (seg[1] != scenario.tenant) return refuse(403, codeWrongContext, "路径中的租户与设备租户不一致");

    const DeviceData& dd = deviceData[p.index];
    QueryOutcome out;
    switch (route) {
      case Route::Devices:
        // The catalogue is a temporary that lives until the call returns. That is enough, because
        // runQuery copies the records it answers with.
        out = runQuery(catalogue(), query, {});
        break;
      case Route::Form: {
        // In /v1/{tenant}/form/document/kavrit/{form}/query the form name is segment 5, counted
        // from 0.
        const std::string& form = seg[5];
        if (form == "CustomerMember")
          out = runQuery(master.customerMembers, query, {});
        else if (form == "MatCustomer")
          out = runQuery(master.customers, query, {});
        else if (form == "CustomerInfo")
          out = runQuery(master.customerInfos, query, {});
        else
          return refuse(200, codeNotFound, "表单不存在：" + form);
        break;
      }
      case Route::Company:
        out = runQuery(master.companies, query, {});
        break;
      case Route::KeyAccount: {
        // Looks for the one condition this route refuses before the general query runs. Filters of
        // a wrong shape are passed over here and left for runQuery to refuse.
        if (auto it = query.find("filters"); it != query.end() && it->value().is_array()) {
          for (const auto& f : it->value().get_array()) {
            const json::value* prop = f.is_object() ? f.get_object().if_contains("property") : nullptr;
            if (prop && prop->is_string()) {
              // Leading white space is removed, so " asDefault:=" is recognised as well.
              std::string_view s = prop->get_string();
              while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
              if (s.starts_with("asDefault:"))
                return refuse(200, codeUnsupported, "本地 POS 不支持 asDefault 条件（需中台同步）");
            }
          }
        }
        out = runQuery(master.keyAccounts, query, keyAccountParts);
        break;
      }
      case Route::Orders:
        out = runQuery(dd.orders, query, retailOrderParts);
        break;
      case Route::Returns:
        out = runQuery(dd.returns, query, {});
        break;
      case Route::Transactions: {
        out = runQuery(dd.transactions, query, retailTransactionParts);
        // The display code is the device's current one, which a test may have changed.
        std::string code;
        {
          std::lock_guard lock(mu);
          // Copied first, so that the lock is not held while the records are rewritten.
          code = p.code;
        }
        if (out.ok) {
          // Changes only the copies in the answer. "pos" may be absent from a record, so it is
          // tested and not assumed.
          for (auto& r : out.data["records"].get_array()) {
            auto* pos = r.get_object().if_contains("pos");
            if (pos && pos->is_object() && pos->get_object().contains("displayCode"))
              pos->get_object()["displayCode"] = code;
          }
        }
        break;
      }
      case Route::OrderGet:
        // Returns its own reply, because a single order has no paging to report.
        return orderGet(dd, query);
      default:
        break;
    }
    // Carries over the HTTP status chosen by the query, which may be 200 even for a refusal.
    if (!out.ok) return refuse(static_cast<unsigned>(out.httpStatus), out.code, out.message);
    Reply r = ok(out.data);
    r.note = std::to_string(out.data["records"].get_array().size()) + " records";
    return r;
  }

  // Looks up one order by its exact id and treats fetchParts like the order query does, working on
  // a copy so that the stored order keeps all its parts.
  Reply orderGet(const DeviceData& dd, const json::object& query) {
    auto id = query.find("id");
    if (id == query.end() || !id->value().is_string()) return refuse(400, codeBadRequest, "id 必须是字符串");
    std::vector<std::string> requested;
    if (!readFetchParts(query, requested)) return refuse(400, codeBadRequest, "fetchParts 必须是字符串数组");
    for (const auto& o : dd.orders) {
      if (o.at("id").get_string() == id->value().get_string()) {
        json::object copy = o;
        stripParts(copy, retailOrderParts, requested);
        return ok(copy);
      }
    }
    Reply r = ok(nullptr);  // an unknown order is an empty answer, not an error
    r.note = "no such order";
    return r;
  }

  std::vector<json::object> catalogue() {
    std::vector<json::object> out;
    // The list is built anew for every query because state and display code can change while the
    // simulator runs.
    std::lock_guard lock(mu);
    for (const auto& d : devices) {
      const DeviceSpec& deviceSpec = scenario.devices[d->index];
      out.push_back(
          {{"id", deviceSpec.deviceId},
           {"tenant", scenario.tenant},
           {"type", "pos"},
           {"state", d->state},
           {"clientIp", deviceSpec.address},
           {"displayCode", d->code},
           {"name", "POS " + d->code},
           {"store", {{"id", deviceSpec.storeId}, {"code", scenario.storeCode}, {"name", scenario.storeName}}}});
    }
    for (const auto& raw : scenario.extraCatalogueRecords) out.push_back(json::parse(raw).get_object());
    return out;
  }

  // Checks go from the form of the request to its context and then to the account. Form errors
  // give HTTP 400; a wrong tenant, store or account gives HTTP 200 with an error code.
  Reply deviceLogin(Peer& p, const json::object& body) {
    const DeviceSpec& deviceSpec = scenario.devices[p.index];
    BodyReader r{body, {}};
    std::string tenant = r.text("tenant"), orgId = r.text("orgId"), appId = r.text("appId"),
                loginId = r.text("loginId"), password = r.text("password"), identityType = r.text("identityType"),
                requestId = r.text("requestId");
    // Optional, and its value is not used; reading it only catches a wrong type.
    r.text("authCode", false);
    auto timestamp = r.integer("timestamp");
    // All members are read before this single test. It also guarantees that timestamp has a value
    // when it is dereferenced below.
    if (!r.missing.empty()) return refuse(400, codeBadRequest, "登录请求缺少字段或类型错误：" + r.missing);
    if (appId != "kavrit-pos" || identityType != "account" || requestId.empty())
      return refuse(400, codeBadRequest, "登录请求的 appId、identityType 或 requestId 无效");
    if (tenant != scenario.tenant) return refuse(200, codeUnknownTenant, "租户不存在");
    if (orgId != deviceSpec.storeId) return refuse(200, codeWrongContext, "门店与设备不一致");
    const Employee* e = nullptr;
    // The loop does not stop at a match, so if two employees share a login id the later one is
    // taken.
    for (const auto& candidate : scenario.employees)
      if (candidate.loginId == loginId) e = &candidate;
    // The password arrives as an envelope that is opened with the login id and the timestamp of
    // the same request.
    auto plain = crypto::openEnvelope(password, loginId, std::to_string(*timestamp));
    // An unknown account and a wrong password get the same answer. Testing e first also keeps the
    // null pointer from being used.
    if (!e || !plain || !crypto::constantTimeEqual(*plain, e->password))
      return refuse(200, codeBadCredentials, "账号或密码错误");
    // This and the store test follow the password test, so their messages are seen only after a
    // correct password.
    if (!e->enabled) return refuse(200, codeBadCredentials, "员工账号已停用");
    if (e->storeId != deviceSpec.storeId) return refuse(200, codeBadCredentials, "员工无此门店权限");
    Reply reply = ok(loginResult(*e, issueToken(p.index, *e)));
    reply.note = "login of " + e->id;
    return reply;
  }

  // ---- the cloud gateway ----

  Reply handleCloud(const http::request<http::string_body>& req, const std::string& path) {
    if (auto why = checkSignature(req, path); !why.empty())
      return refuse(403, codeBadSignature, "签名校验失败：" + why);
    enum class Route { None, Login, Refresh, Countries } route = Route::None;
    if (path == "/xeb/v1/public/login")
      route = Route::Login;
    else if (path == "/uas/v1/user/credential/refreshtoken")
      route = Route::Refresh;
    else if (path == "/mat/v1/public/countries")
      route = Route::Countries;
    if (route == Route::None) return refuse(404, codeNotFound, "接口不存在：" + path);
    if (req.method() != http::verb::post) return refuse(405, codeBadRequest, "只支持 POST");
    boost::system::error_code ec;
    json::value parsed = json::parse(req.body(), ec);
    if (ec || !parsed.is_object()) return refuse(400, codeBadRequest, "请求体必须是 JSON 对象");
    const json::object& body = parsed.get_object();
    BodyReader r{body, {}};
    std::string tenant = r.text("tenant");
    if (!r.missing.empty()) return refuse(400, codeBadRequest, "请求缺少字段或类型错误：tenant");
    // A header that contradicts the body is a malformed request with HTTP 400; a tenant that both
    // agree on but the scenario lacks gets HTTP 200 with an error code.
    if (header(req, "tenant") != tenant) return refuse(400, codeBadRequest, "请求头 tenant 与请求体不一致");
    if (tenant != scenario.tenant) return refuse(200, codeUnknownTenant, "租户不存在");

    if (route == Route::Countries) {
      json::array list;
      // Each entry is stored as JSON text, so it is parsed to go in as a value and not as a quoted
      // string.
      for (const auto& raw : scenario.callingCodes) list.push_back(json::object{{"zone", json::parse(raw)}});
      return ok(list);
    }

    if (route == Route::Login) {
      std::string appId = r.text("appId"), orgId = r.text("orgId"), policy = r.text("tenantPolicy"),
                  zone = r.text("zone"), phone = r.text("phone"), password = r.text("password"),
                  validType = r.text("validType");
      auto timestamp = r.integer("timestamp");
      if (!r.missing.empty()) return refuse(400, codeBadRequest, "登录请求缺少字段或类型错误：" + r.missing);
      if (appId != "kavrit-pos" || policy != "restrict" || validType != "password" || orgId.empty())
        return refuse(400, codeBadRequest, "登录请求的 appId、orgId、tenantPolicy 或 validType 无效");
      const Employee* e = nullptr;
      // Zone and phone must both match, so the same number in two zones means two people.
      for (const auto& candidate : scenario.employees)
        if (candidate.zone == zone && candidate.phone == phone) e = &candidate;
      // Here the phone number takes the place that the login id has in a device login.
      auto plain = crypto::openEnvelope(password, phone, std::to_string(*timestamp));
      if (!e || !plain || !crypto::constantTimeEqual(*plain, e->password))
        return refuse(200, codeBadCredentials, "手机号或密码错误");
      // A disabled employee is not refused at this point; the answer reports it in "enabled".
      json::object tenantOrg{{"tenant", scenario.tenant},
                             {"userId", e->id},
                             {"unionId", e->unionId},
                             {"org", {{"id", e->storeId}}},
                             {"enabled", e->enabled}};
      Reply reply = ok(json::object{{"token", issueToken(noPeer, *e)}, {"tenantOrg", std::move(tenantOrg)}});
      reply.note = "phone login of " + e->id;
      return reply;
    }

    // Token refresh: the phone login's token gives the employee's identity and a new token.
    std::string appId = r.text("appId"), orgId = r.text("orgId"), userId = r.text("userId"),
                unionId = r.text("unionId"), token = r.text("token");
    if (!r.missing.empty()) return refuse(400, codeBadRequest, "请求缺少字段或类型错误：" + r.missing);
    if (appId != "kavrit-pos") return refuse(400, codeBadRequest, "appId 无效");
    // The token comes from the body, must have been issued by the cloud and must include its
    // "Bearer " prefix, because it is stored that way.
    auto owner = tokenOwner(noPeer, token);
    const Employee* e = owner ? employeeById(*owner) : nullptr;
    // Both ids in the request must belong to the token's owner; a valid token with another
    // person's id is refused like an expired one.
    if (!e || e->id != userId || e->unionId != unionId) {
      Reply reply = refuse(200, codeTokenRefused, "登录已失效，请重新登录");
      reply.note = "refresh refused";
      return reply;
    }
    // Issues a further token and leaves the one that was sent as it is, so both work until they
    // expire or are revoked.
    Reply reply = ok(loginResult(*e, issueToken(noPeer, *e)));
    reply.note = "token refresh of " + e->id;
    return reply;
  }

  // ---- multicast discovery ----

  static std::optional<asio::ip::address_v4> interfaceAddress(const std::string& name) {
    boost::system::error_code ec;
    // A literal IPv4 address is taken as it stands; only other text is treated as an interface
    // name.
    auto a = asio::ip::make_address_v4(name, ec);
    if (!ec) return a;
#ifdef POSSIM_HAVE_IFADDRS
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<asio::ip::address_v4> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
      // An interface can be listed without an address, so the pointer is tested first. Entries of
      // other address families are skipped, and the first IPv4 one wins.
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || name != i->ifa_name) continue;
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      // The system gives the address in network byte order, while address_v4 expects a number in
      // host order.
      found = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    }
    freeifaddrs(list);
    return found;
#else
    return std::nullopt;
#endif
  }

  boost::system::error_code openMulticast(Peer& p) {
    const DeviceSpec& deviceSpec = scenario.devices[p.index];
    auto iface = interfaceAddress(deviceSpec.multicastInterface);
    if (!iface) return boost::system::errc::make_error_code(boost::system::errc::address_not_available);
    // Kept for sendAnnouncement, which sends out through the same interface.
    p.multicastInterface = *iface;
    auto sock = std::make_shared<udp::socket>(strand);
    boost::system::error_code ec;
    sock->open(udp::v4(), ec);
    // Every device with multicast binds the same port, so without address reuse the second one in
    // a scenario would fail.
    if (!ec) sock->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) sock->bind(udp::endpoint(asio::ip::address_v4::any(), multicastPort), ec);
    if (!ec) sock->set_option(asio::ip::multicast::join_group(multicastGroup, *iface), ec);
    if (ec) return ec;
    // Assigned only when all steps succeeded; start() uses it to decide whether a discovery loop
    // is needed.
    p.multicast = sock;
    return ec;
  }

  asio::awaitable<void> multicastLoop(Peer* p, std::shared_ptr<udp::socket> sock) {
    auto self = shared_from_this();
    // Large enough for any UDP datagram, so none is cut off.
    std::vector<char> buf(65536);
    while (!stopped && sock->is_open()) {
      udp::endpoint from;
      auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, nothrow);
      if (ec) break;
      auto text = crypto::gunzip(std::string_view(buf.data(), n), 65536);
      // A packet that cannot be unpacked or parsed is skipped; only a receive error, such as the
      // socket being closed, ends the loop.
      if (!text) continue;
      boost::system::error_code jec;
      json::value v = json::parse(*text, jec);
      if (jec || !v.is_object()) continue;
      const auto& o = v.get_object();
      // An absent member and one of another type both read as empty text, so a malformed message
      // simply fails the comparison below.
      auto str = [&](const char* key) -> std::string {
        auto* m = o.if_contains(key);
        return m && m->is_string() ? std::string(m->get_string()) : std::string();
      };
      const DeviceSpec& deviceSpec = scenario.devices[p->index];
      if (str("name") != "discover" || str("tenant") != scenario.tenant || str("storeId") != deviceSpec.storeId)
        continue;
      Outage outage;
      {
        std::lock_guard lock(mu);
        // Discovery is counted under a made-up path, so tests can ask for it through
        // deviceRequestCount. It is counted even when an outage then suppresses the reply.
        ++p->counts["udp:discover"];
        outage = p->outage;
      }
      // Any outage silences discovery, including Hang; the message is not answered later.
      if (outage != Outage::None) continue;
      bool sent = sendAnnouncement(*p);
      log(label(*p) + " multicast discover from " + from.address().to_string() +
          (sent ? " -> announced" : " -> announcement failed"));
    }
  }

  // Sends the device's address, port and code to the multicast group, both in reply to a discover
  // message and when a test calls announce(). False means that nothing was sent.
  bool sendAnnouncement(const Peer& p) {
    const DeviceSpec& deviceSpec = scenario.devices[p.index];
    std::string code;
    std::uint16_t port;
    {
      std::lock_guard lock(mu);
      code = p.code;
      port = p.endpoint.port();
    }
    // Port 0 means that the device has not been bound yet, so there would be nothing to connect
    // to.
    if (deviceSpec.multicastInterface.empty() || port == 0) return false;
    json::object device{
        {"deviceId", deviceSpec.deviceId}, {"ip", deviceSpec.address}, {"port", port}, {"deviceCode", code}};
    // The inner object is put in as text: "message" holds a JSON string that the receiver has to
    // parse a second time.
    json::object event{{"tenant", scenario.tenant},
                       {"storeId", deviceSpec.storeId},
                       {"sendDeviceId", deviceSpec.deviceId},
                       {"name", "discoverService"},
                       {"message", toJson(device)}};
    std::string packet = crypto::gzip(toJson(event));
    // A fresh socket per announcement: callable from any thread, and the source address is
    // the device's own, which the receiver compares with the announced ip.
    boost::system::error_code ec;
    udp::socket sock(io);
    // From here each step runs only if the one before it succeeded, so ec keeps the first failure.
    sock.open(udp::v4(), ec);
    if (!ec) sock.bind(udp::endpoint(asio::ip::make_address_v4(deviceSpec.address), 0), ec);
    if (!ec) sock.set_option(asio::ip::multicast::outbound_interface(p.multicastInterface), ec);
    // One hop keeps the packet on the local network.
    if (!ec) sock.set_option(asio::ip::multicast::hops(1), ec);
    // Lets receivers on the same host get the packet, as when simulator and client run on one
    // machine.
    if (!ec) sock.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (!ec) sock.send_to(asio::buffer(packet), udp::endpoint(multicastGroup, multicastPort), 0, ec);
    return !ec;
  }

  void applyOutage(Peer* p, Outage outage) {
    Outage before;
    {
      // The new value is stored first, so open sessions follow it from their next check even if
      // the listener does not change.
      std::lock_guard lock(mu);
      before = p->outage;
      p->outage = outage;
    }
    // The listener changes only when Refuse is entered or left: Drop to Hang returns here, while
    // Refuse to None goes on and reopens it.
    if (!started || stopped || (before == Outage::Refuse) == (outage == Outage::Refuse)) return;
    // Closing and reopening the listener touches Asio objects: done on the strand. A caller on
    // another thread waits (briefly) until it is done, so that its next request sees the change.
    auto self = shared_from_this();
    // Shared with the lambda, because the caller may give up waiting before the lambda has run.
    auto done = std::make_shared<std::promise<void>>();
    auto applied = done->get_future();
    asio::dispatch(strand, [self, p, outage, done] {
      self->switchListener(p, outage);
      done->set_value();
    });
    // On the strand dispatch has already run the lambda, so there is nothing to wait for.
    // Elsewhere the limit of two seconds keeps the call from blocking for good when no thread is
    // running the io_context.
    if (!strand.running_in_this_thread()) applied.wait_for(std::chrono::seconds(2));
  }

  void switchListener(Peer* p, Outage outage) {
    if (stopped) return;
    beast::error_code ec;
    if (outage == Outage::Refuse) {
      // Closing makes the pending accept fail, which ends the accept loop of this listener.
      if (p->acceptor) p->acceptor->close(ec);
      return;
    }
    // Already listening, so opening again would only clash with the port in use.
    if (p->acceptor && p->acceptor->is_open()) return;
    if (auto err = openAcceptor(*p)) {
      log(label(*p) + " cannot listen again: " + err.message());
      return;
    }
    // The earlier loop ended with its acceptor, so the new one needs a loop of its own.
    asio::co_spawn(strand, acceptLoop(p, p->acceptor), asio::detached);
  }

  // ---- lifecycle ----

  void closeEverything() {
    // Closing makes pending operations complete with an error, and the coroutines then finish by
    // themselves. They resume later and not inside close(), so sessions does not change during the
    // loop below.
    beast::error_code ignored;
    for (auto* p : allPeers()) {
      if (p->acceptor) p->acceptor->close(ignored);
      if (p->multicast) p->multicast->close(ignored);
    }
    for (const auto& s : sessions) s->socket().close(ignored);
  }

  // Does not take the lock, so it may be called while mu is held. The peers stay owned by the
  // unique_ptrs.
  std::vector<Peer*> allPeers() {
    std::vector<Peer*> out;
    for (auto& d : devices) out.push_back(d.get());
    if (cloud) out.push_back(cloud.get());
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// Canned answers.

std::optional<CannedAnswer> Simulator::Impl::takeScript(Peer& p, const std::string& path) {
  std::lock_guard lock(mu);
  auto it = p.scripts.find(path);
  if (it == p.scripts.end()) return std::nullopt;
  // Copied before the entry may be erased on the next line.
  CannedAnswer answer = it->second.first;
  // With times 2 the count goes to 1 and then to 0, and the entry disappears with the second use.
  // A stored 0 is never counted down and so lasts until it is cleared.
  if (it->second.second > 0 && --it->second.second == 0) p.scripts.erase(it);
  return answer;
}

// Sends a prepared answer, or a prepared failure. The result tells the session whether it may read
// another request on this connection.
asio::awaitable<bool> Simulator::Impl::writeCanned(Peer& p, beast::tcp_stream& stream,
                                                   const http::request<http::string_body>& req, const std::string& path,
                                                   const CannedAnswer& canned) {
  if (canned.delay.count() > 0) co_await sleepFor(canned.delay);
  if (stopped) co_return false;
  if (canned.delivery == Delivery::Reset) {
    log(label(p) + " " + std::string(req.method_string()) + " " + path + " -> connection reset (canned)");
    beast::error_code ignored;
    // Lingering for zero seconds makes close() drop the connection with a TCP reset instead of an
    // orderly end.
    stream.socket().set_option(tcp::socket::linger(true, 0), ignored);
    stream.socket().close(ignored);
    co_return false;
  }
  if (canned.delivery == Delivery::Endless) {
    log(label(p) + " " + std::string(req.method_string()) + " " + path + " -> " + std::to_string(canned.status) +
        " endless (canned)");
    // The head is written by hand because the chunks that follow are sent as raw pieces and not as
    // one complete message.
    std::string head = "HTTP/1.1 " + std::to_string(canned.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(canned.status))) +
                       "\r\nServer: pos-sim\r\n";
    if (!canned.contentType.empty()) head += "Content-Type: " + canned.contentType + "\r\n";
    head += "Transfer-Encoding: chunked\r\n\r\n";
    char size[32];
    // Chunk sizes are hexadecimal: a body of 4096 bytes gives "1000".
    std::snprintf(size, sizeof size, "%zx\r\n", canned.body->size());
    const std::string chunkHead = size;
    stream.expires_after(std::chrono::seconds(60));
    auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(head), nothrow);
    // An empty body stops here, because a chunk of size 0 would mark the regular end of the
    // response.
    if (hec || canned.body->empty()) co_return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    std::size_t sent = 0;
    // Repeats the body as chunks until the client leaves, the simulator stops, 1 GiB of body has
    // been sent or ten minutes have passed.
    while (!stopped && sent < (std::size_t{1} << 30) && std::chrono::steady_clock::now() < until) {
      std::array<asio::const_buffer, 3> piece{asio::buffer(chunkHead), asio::buffer(*canned.body),
                                              asio::buffer("\r\n", 2)};
      // Renewed for every piece, so the 60 seconds limit one stalled write and not the whole
      // stream.
      stream.expires_after(std::chrono::seconds(60));
      auto [ec, n] = co_await asio::async_write(stream, piece, nothrow);
      if (ec) break;
      sent += canned.body->size();
      if (canned.interval.count() > 0) co_await sleepFor(canned.interval);
    }
    // No closing chunk is sent, so the client sees the connection end in the middle of the
    // response.
    co_return false;
  }
  // The body is written from the shared text in place: a 16 MiB answer costs no copy.
  http::response<http::span_body<const char>> res{static_cast<http::status>(canned.status), req.version()};
  res.set(http::field::server, "pos-sim");
  if (!canned.contentType.empty()) res.set(http::field::content_type, canned.contentType);
  res.keep_alive(req.keep_alive());
  // Only a view of the text. The session's copy of the canned answer holds the shared pointer
  // until the write has finished.
  res.body() = boost::beast::span<const char>(canned.body->data(), canned.body->size());
  res.prepare_payload();
  log(label(p) + " " + std::string(req.method_string()) + " " + path + " -> " + std::to_string(canned.status) +
      " canned (" + std::to_string(canned.body->size()) + " bytes)");
  stream.expires_after(std::chrono::seconds(60));
  auto [ec, n] = co_await http::async_write(stream, res, nothrow);
  co_return !ec && res.keep_alive();
}

// ---------------------------------------------------------------------------------------------

Simulator::Simulator(asio::io_context& io, Scenario scenario, Options options) {
  // An invalid scenario does not throw: it is kept as given and the error is stored, so that
  // start() can return it.
  auto normalized = normalizeScenario(scenario);
  impl_ = std::make_shared<Impl>(io, normalized ? std::move(*normalized) : std::move(scenario), std::move(options));
  if (!normalized) impl_->setupError = normalized.error();
  auto& s = impl_->scenario;
  for (std::size_t i = 0; i < s.devices.size(); ++i) {
    auto p = std::make_unique<Peer>();
    // Peers, device specs and device data share this index, so the three lists must keep the same
    // order and length.
    p->index = i;
    p->bindAddress = s.devices[i].address;
    p->configuredPort = s.devices[i].port;
    p->code = s.devices[i].deviceCode;
    p->state = s.devices[i].state;
    p->ready = s.devices[i].ready;
    p->refusal = s.devices[i].tokenRefusal;
    impl_->devices.push_back(std::move(p));
  }
  if (s.cloud.enabled) {
    impl_->cloud = std::make_unique<Peer>();
    impl_->cloud->cloud = true;
    impl_->cloud->bindAddress = s.cloud.address;
    impl_->cloud->configuredPort = s.cloud.port;
  }
  // Data is generated only from a scenario that passed normalization.
  if (impl_->setupError.empty()) {
    impl_->master = makeMasterData(s);
    for (std::size_t i = 0; i < s.devices.size(); ++i) impl_->deviceData.push_back(makeDeviceData(s, i));
  }
}

// Does not wait for the coroutines; they hold their own reference to Impl and finish on the
// io_context.
Simulator::~Simulator() { stop(); }

// Opens every listener before starting any loop, so a failure on one address leaves nothing
// running. It can succeed only once: started stays set after a failure and after a stop.
std::expected<void, std::string> Simulator::start() {
  auto& im = *impl_;
  if (!im.setupError.empty()) return std::unexpected(im.setupError);
  if (im.started.exchange(true)) return std::unexpected(std::string("already started"));
  auto fail = [&](const Peer& p, const std::string& what, const boost::system::error_code& ec) {
    std::string where = p.cloud ? "cloud" : "device " + im.scenario.devices[p.index].deviceId;
    im.closeEverything();
    // Marks the simulator as finished, so a later stop(), announce() or outage change does no
    // further work on sockets.
    im.stopped = true;
    return std::unexpected(where + " " + p.bindAddress + ":" + std::to_string(p.configuredPort) + ": " + what + ": " +
                           ec.message());
  };
  for (auto* p : im.allPeers()) {
    if (auto ec = im.openAcceptor(*p)) return fail(*p, "cannot listen", ec);
    if (!p->cloud && !im.scenario.devices[p->index].multicastInterface.empty()) {
      if (auto ec = im.openMulticast(*p)) return fail(*p, "cannot join multicast group", ec);
    }
  }
  // From here on the sockets are used by coroutines and may be touched only on the strand.
  for (auto* p : im.allPeers()) {
    asio::co_spawn(im.strand, im.acceptLoop(p, p->acceptor), asio::detached);
    if (p->multicast) asio::co_spawn(im.strand, im.multicastLoop(p, p->multicast), asio::detached);
    im.log("listening: " + im.label(*p) +
           (p->multicast ? " (multicast on " + p->multicastInterface.to_string() + ")" : ""));
  }
  return {};
}

void Simulator::stop() {
  // Does nothing before start(), and the exchange lets only the first call go on. The flag alone
  // already ends the waiting loops within their 20 ms slices.
  if (!impl_ || !impl_->started || impl_->stopped.exchange(true)) return;
  auto self = impl_;
  // The captured pointer keeps Impl alive until the sockets are closed, which may be after this
  // function has returned.
  asio::dispatch(self->strand, [self] { self->closeEverything(); });
}

const Scenario& Simulator::scenario() const { return impl_->scenario; }
std::size_t Simulator::deviceCount() const { return impl_->devices.size(); }

std::uint16_t Simulator::devicePort(std::size_t device) const {
  std::lock_guard lock(impl_->mu);
  const Peer& p = *impl_->devices.at(device);
  // Before the first bind this is the configured port, which is 0 when the system is to choose.
  // The actual port is known after start().
  return p.endpoint.port() != 0 ? p.endpoint.port() : p.configuredPort;
}

std::string Simulator::deviceOrigin(std::size_t device) const {
  const std::string& a = impl_->scenario.devices.at(device).address;
  // A colon in the address can only mean IPv6, which a URL wants in brackets.
  std::string host = a.find(':') != std::string::npos ? "[" + a + "]" : a;
  return "http://" + host + ":" + std::to_string(devicePort(device));
}

std::uint16_t Simulator::cloudPort() const {
  // The cloud pointer is set in the constructor and stays as it is, so it can be tested without
  // the lock.
  if (!impl_->cloud) return 0;
  std::lock_guard lock(impl_->mu);
  const Peer& p = *impl_->cloud;
  return p.endpoint.port() != 0 ? p.endpoint.port() : p.configuredPort;
}

std::string Simulator::cloudOrigin() const {
  if (!impl_->cloud) return {};
  const std::string& a = impl_->scenario.cloud.address;
  std::string host = a.find(':') != std::string::npos ? "[" + a + "]" : a;
  return "http://" + host + ":" + std::to_string(cloudPort());
}

std::size_t Simulator::requestCount(std::string_view path) const {
  std::size_t total = 0;
  // The lock is taken inside each helper, so it must not be held here. The sum may therefore mix
  // counts from slightly different moments.
  for (std::size_t i = 0; i < impl_->devices.size(); ++i) total += deviceRequestCount(i, path);
  return total + cloudRequestCount(path);
}

std::size_t Simulator::deviceRequestCount(std::size_t device, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  // An index out of range throws here, as in the other calls that use at().
  const auto& counts = impl_->devices.at(device)->counts;
  auto it = counts.find(path);
  return it == counts.end() ? 0 : it->second;
}

std::size_t Simulator::cloudRequestCount(std::string_view path) const {
  if (!impl_->cloud) return 0;
  std::lock_guard lock(impl_->mu);
  auto it = impl_->cloud->counts.find(path);
  return it == impl_->cloud->counts.end() ? 0 : it->second;
}

void Simulator::resetCounts() {
  std::lock_guard lock(impl_->mu);
  for (auto* p : impl_->allPeers()) p->counts.clear();
}

void Simulator::expireAllTokens() {
  std::lock_guard lock(impl_->mu);
  // Tokens are marked and not erased; issueToken clears them out later. Tokens issued after this
  // call are valid again.
  for (auto& [value, token] : impl_->tokens) token.revoked = true;
}

std::size_t Simulator::validTokenCount() const {
  std::lock_guard lock(impl_->mu);
  auto now = impl_->now();
  std::size_t n = 0;
  for (const auto& [value, t] : impl_->tokens)
    if (!t.revoked && (t.expiresNever || t.expires > now)) ++n;
  return n;
}

void Simulator::setOutage(std::size_t device, Outage outage) {
  // Called without the lock, since applyOutage takes it itself.
  impl_->applyOutage(impl_->devices.at(device).get(), outage);
}

void Simulator::setCloudOutage(Outage outage) {
  if (impl_->cloud) impl_->applyOutage(impl_->cloud.get(), outage);
}

void Simulator::setDelay(std::size_t device, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  // Each request copies the delay when it arrives, so one that is already waiting keeps the old
  // value.
  impl_->devices.at(device)->delay = delay;
}

void Simulator::setCloudDelay(std::chrono::milliseconds delay) {
  if (!impl_->cloud) return;
  std::lock_guard lock(impl_->mu);
  impl_->cloud->delay = delay;
}

void Simulator::setDeviceCode(std::size_t device, std::string code) {
  std::lock_guard lock(impl_->mu);
  // The new code appears in the status answer, the device catalogue, the transactions' display
  // code and later announcements.
  impl_->devices.at(device)->code = std::move(code);
}

void Simulator::setDeviceState(std::size_t device, std::string state) {
  std::lock_guard lock(impl_->mu);
  // Seen in the status answer and in the device catalogue.
  impl_->devices.at(device)->state = std::move(state);
}

void Simulator::setDeviceReady(std::size_t device, bool ready) {
  std::lock_guard lock(impl_->mu);
  // Changes only the text of the echo answer; the other calls go on working.
  impl_->devices.at(device)->ready = ready;
}

void Simulator::setTokenRefusal(std::size_t device, TokenRefusal refusal) {
  std::lock_guard lock(impl_->mu);
  impl_->devices.at(device)->refusal = refusal;
}

void Simulator::scriptAnswer(std::size_t device, std::string path, CannedAnswer answer, std::size_t times) {
  // writeCanned dereferences the body without a test, so a null one is replaced by empty text.
  if (!answer.body) answer.body = std::make_shared<const std::string>();
  std::lock_guard lock(impl_->mu);
  // Replaces an earlier answer for the same path, along with what was left of its count. The path
  // must be given without a query string to match.
  impl_->devices.at(device)->scripts[std::move(path)] = {std::move(answer), times};
}

void Simulator::clearScripts(std::size_t device) {
  std::lock_guard lock(impl_->mu);
  impl_->devices.at(device)->scripts.clear();
}

bool Simulator::announce(std::size_t device) {
  // Before start() there is no bound port to announce. An outage is not looked at, so a device can
  // be announced while it is down.
  if (!impl_->started || impl_->stopped) return false;
  return impl_->sendAnnouncement(*impl_->devices.at(device));
}

}  // namespace tavo::possim
