// The yardstick of the proxy load benchmark (bench/load_proxy.sh): a client that makes, itself,
// the five calls one OpenAPI query costs the device - status and echo of the re-probe, status and
// echo of the probe, and the query - each signed, on one kept-alive connection per worker.
// Prints "queries/s N" (five calls each), so that the service's rate can be set beside it.
//
// Usage: tavo_proxy_direct ORIGIN TENANT STORE_ID DEVICE_ID LOGIN_ID PASSWORD CONNECTIONS SECONDS BODY [THREADS]
// THREADS: threads running the client's one event loop (default 2). With TAVO_DIRECT_DUMP=FOLDER, the
// answers to one query's calls are first written into FOLDER (status.json, echo.json, query.json).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "peer/signing.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "peer/pos_client.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;
// Makes an awaited operation return its error code beside its result instead of throwing, so each
// step below can test the code and give up quietly.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Filled once in main, then shared by reference with every coroutine; main keeps it alive until
// the last io.run() has returned.
struct Settings {
  std::string origin, host, port, tenant, storeId, deviceId, loginId, password, body;
  int connections = 16;
  int seconds = 10;
};

// One signed exchange on the stream; the answer's body, or nullopt on a failure.
asio::awaitable<std::optional<std::string>> call(beast::tcp_stream& s, beast::flat_buffer& buf, const Settings& st,
                                                 const char* method, const std::string& path, std::string body,
                                                 const std::string& bearer) {
  // The request is built for the full URL, with tenant, device id and bearer; an empty bearer is
  // passed for calls made without a login.
  auto out = tavo::posRequest(method, st.origin + path, std::move(body), {st.tenant, st.deviceId, bearer});
  if (!out) co_return std::nullopt;
  bhttp::request<bhttp::string_body> req;
  req.method(bhttp::string_to_verb(out->method));
  auto u = boost::urls::parse_uri(out->url);
  // The request line carries only the path, while host and port go into the Host field.
  req.target(std::string(u->encoded_path()));
  req.version(11);
  req.set(bhttp::field::host, st.host + ":" + st.port);
  // insert, unlike set, keeps fields whose names repeat.
  for (const auto& [k, v] : out->headers.items()) req.insert(k, v);
  req.body() = std::move(out->body);
  // Derives the length fields from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  req.keep_alive(true);
  auto [wec, wn] = co_await bhttp::async_write(s, req, tuple);
  if (wec) co_return std::nullopt;
  bhttp::response_parser<bhttp::string_body> p;
  // A body over this limit ends the read with an error, which the caller sees as nullopt.
  p.body_limit(tavo::kPosQueryLimit);
  // The read may take in more bytes than this answer; they stay in buf, so one buffer must serve
  // all calls on a stream.
  auto [rec, rn] = co_await bhttp::async_read(s, buf, p, tuple);
  if (rec || p.get().result_int() != 200) co_return std::nullopt;
  co_return std::move(p.get().body());
}

// Tries the resolved endpoints in turn until one accepts. The option is set afterwards because the
// socket is only open then; it keeps small requests from being held back to be merged.
asio::awaitable<bool> connect(beast::tcp_stream& s, const Settings& st) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver r(ex);
  auto [ec, eps] = co_await r.async_resolve(st.host, st.port, tuple);
  if (ec) co_return false;
  auto [cec, ep] = co_await s.async_connect(eps, tuple);
  if (cec) co_return false;
  s.socket().set_option(tcp::no_delay(true));
  co_return true;
}

// Signs in over a connection of its own, which closes on return. An empty string stands for no
// connection, a failed call or an answer without a string token.
asio::awaitable<std::string> login(const Settings& st) {
  beast::tcp_stream s(co_await asio::this_coro::executor);
  beast::flat_buffer buf;
  if (!co_await connect(s, st)) co_return std::string();
  // One clock reading in milliseconds serves both the password envelope and the timestamp field,
  // so the two agree.
  const std::string ts = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  boost::json::object b;
  b["appId"] = "kavrit-pos";
  b["identityType"] = "account";
  b["loginId"] = st.loginId;
  b["orgId"] = st.storeId;
  b["password"] = tavo::passwordEnvelope(st.password, st.loginId, ts);
  b["requestId"] = tavo::randomID();
  b["tenant"] = st.tenant;
  b["timestamp"] = std::stoll(ts);
  auto answer = co_await call(s, buf, st, "POST", "/v1/user/credential/login", boost::json::serialize(b), "");
  if (!answer) co_return std::string();
  auto v = boost::json::parse(*answer);
  const auto* token = v.at("data").as_object().if_contains("token");
  co_return token && token->is_string() ? std::string(token->as_string()) : std::string();
}

// Runs queries one after another on one connection until end. The bearer is taken by value so that
// the coroutine's frame owns it; the two counters belong to this worker alone.
asio::awaitable<void> worker(const Settings& st, std::string bearer, steady::time_point end, long& queries,
                             long& failures) {
  beast::tcp_stream s(co_await asio::this_coro::executor);
  beast::flat_buffer buf;
  if (!co_await connect(s, st)) {
    ++failures;
    co_return;
  }
  const std::string queryPath = "/v1/" + st.tenant + "/retailorder/query";
  // The deadline is looked at only between queries, so one begun just before end still completes
  // and counts.
  for (long i = 0; i < 10'000'000 && steady::now() < end; ++i) {
    bool ok = true;
    // Two rounds of status and echo make four calls, and the query below is the fifth. The first
    // failure skips the rest.
    for (int probe = 0; probe < 2 && ok; ++probe) {
      ok = (co_await call(s, buf, st, "GET", "/v1/manager/status", "", "")).has_value() &&
           (co_await call(s, buf, st, "GET", "/v1/manager/echo", "", "")).has_value();
    }
    ok = ok && (co_await call(s, buf, st, "POST", queryPath, st.body, bearer)).has_value();
    // A failure ends this worker, since the stream may be unusable, so each worker adds at most
    // one to failures. The calls of the broken query are not counted.
    if (!ok) {
      ++failures;
      co_return;
    }
    ++queries;
  }
}

// Writes the device's answers to the calls of one query (status, echo, the query) into folder, as
// status.json, echo.json and query.json, for a device that answers from memory.
asio::awaitable<bool> dump(const Settings& st, std::string bearer, std::string folder) {
  beast::tcp_stream s(co_await asio::this_coro::executor);
  beast::flat_buffer buf;
  if (!co_await connect(s, st)) co_return false;
  // Named before each co_await: g++ 12 destroys temporaries made inside one twice.
  const std::string queryPath = "/v1/" + st.tenant + "/retailorder/query";
  for (int i = 0; i < 3; ++i) {
    const bool isQuery = i == 2;
    const std::string name = i == 0 ? "status" : i == 1 ? "echo" : "query";
    const std::string path = i == 0 ? "/v1/manager/status" : i == 1 ? "/v1/manager/echo" : queryPath;
    const char* method = isQuery ? "POST" : "GET";
    std::string body = isQuery ? st.body : std::string();
    const std::string token = isQuery ? bearer : std::string();
    // The body is moved, which is fine because each round builds its own.
    auto answer = co_await call(s, buf, st, method, path, std::move(body), token);
    if (!answer) co_return false;
    std::FILE* f = std::fopen((folder + "/" + name + ".json").c_str(), "wb");
    if (f == nullptr) co_return false;
    const bool written = std::fwrite(answer->data(), 1, answer->size(), f) == answer->size();
    // fclose comes first in the test so that the file is closed even after a short write; its own
    // failure means buffered bytes did not reach the file.
    if (std::fclose(f) != 0 || !written) co_return false;
  }
  co_return true;
}

}  // namespace

// Signs in, optionally dumps the answers, then runs the timed load. Exits with 2 for bad
// arguments, 1 for a failed login, dump or worker, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 10 && argc != 11) {
    std::fputs(
        "usage: tavo_proxy_direct ORIGIN TENANT STORE_ID DEVICE_ID LOGIN_ID PASSWORD CONNECTIONS SECONDS BODY"
        " [THREADS]\n",
        stderr);
    return 2;
  }
  Settings st;
  st.origin = argv[1];
  auto u = boost::urls::parse_uri(st.origin);
  if (!u) return 2;
  st.host = std::string(u->host_address());
  st.port = u->has_port() ? std::string(u->port()) : "80";
  st.tenant = argv[2];
  st.storeId = argv[3];
  st.deviceId = argv[4];
  st.loginId = argv[5];
  st.password = argv[6];
  // atoi turns text that is not a number into 0, which the range checks below refuse.
  st.connections = std::atoi(argv[7]);
  st.seconds = std::atoi(argv[8]);
  st.body = argv[9];
  const int threadCount = argc == 11 ? std::atoi(argv[10]) : 2;
  if (st.connections < 1 || st.connections > 1024 || st.seconds < 1 || st.seconds > 3600) return 2;
  if (threadCount < 1 || threadCount > 64) return 2;

  asio::io_context io(threadCount);
  auto token = asio::co_spawn(io, login(st), asio::use_future);
  // Runs the login on this thread and returns once it has finished, so get() does not wait.
  io.run();
  std::string bearer = token.get();
  if (bearer.empty()) {
    std::fputs("tavo_proxy_direct: the device login failed\n", stderr);
    return 1;
  }
  // A context that ran out of work stays stopped, and a further run() would return at once without
  // this.
  io.restart();
  // An empty variable counts as unset.
  if (const char* folder = std::getenv("TAVO_DIRECT_DUMP"); folder != nullptr && *folder != '\0') {
    auto done = asio::co_spawn(io, dump(st, bearer, folder), asio::use_future);
    io.run();
    if (!done.get()) {
      std::fprintf(stderr, "tavo_proxy_direct: could not write the answers into %s\n", folder);
      return 1;
    }
    io.restart();
  }
  // Taken after login and dump, so neither weighs on the rate; connecting the workers does.
  const auto start = steady::now();
  const auto end = start + std::chrono::seconds(st.seconds);
  // One slot per worker, so threads never write the same element and need no lock. The vectors are
  // not resized while workers hold references into them.
  std::vector<long> queries(st.connections, 0), failures(st.connections, 0);
  for (int c = 0; c < st.connections; ++c)
    asio::co_spawn(io, worker(st, bearer, end, queries[c], failures[c]), asio::detached);
  std::vector<std::thread> threads;
  // Each run() returns when all workers have ended. A worker is a single chain of awaits, so it
  // needs no strand even if its steps move between threads.
  for (int t = 0; t < threadCount; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  // Measured after the joins, so queries finishing past the deadline are matched by their time:
  // 30,000 in 10.00 s prints 3000.0, which is 15,000 calls a second.
  const double secs = std::chrono::duration<double>(steady::now() - start).count();
  long q = 0, f = 0;
  for (int c = 0; c < st.connections; ++c) q += queries[c], f += failures[c];
  std::printf("queries %ld failures %ld seconds %.2f queries/s %.1f\n", q, f, secs, q / secs);
  return f > 0 ? 1 : 0;
}
