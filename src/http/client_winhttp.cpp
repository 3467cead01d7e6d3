#if defined(_WIN32)
#include "http/client_winhttp.hpp"

#include <windows.h>
#include <winhttp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/os_text.hpp"

namespace tavo::http::winhttp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

std::wstring wide(std::string_view s) { return wideFromUTF8(s); }
std::string narrow(std::wstring_view s) { return utf8FromWide(s); }

std::string errorText(DWORD err) {
  if (err == ERROR_WINHTTP_TIMEOUT) return "timed out";
  if (err == ERROR_WINHTTP_OPERATION_CANCELLED) return "cancelled";
  // WinHTTP's own codes (12000 and up) have their texts in winhttp.dll.
  return windowsErrorText(
      err, err >= WINHTTP_ERROR_BASE && err < WINHTTP_ERROR_BASE + 1000 ? GetModuleHandleW(L"winhttp.dll") : nullptr);
}

// Closes its handle at scope end; not copyable, since two owners would close it twice. The request
// handle is not kept in one, because abandon() must be able to close it from another thread.
struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// One session for the process: WinHTTP keeps its connections alive per session.
HINTERNET session() {
  // A function-local static is initialised once, even when several workers arrive together.
  static HINTERNET s = [] {
    HINTERNET h = WinHttpOpen(L"tavo-openapi/" TAVO_VERSION, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    if (h) {
      DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | 0x00002000 /* TLS 1.3 */;
      // Setting the option fails as a whole if one protocol is unknown to the system, so the retry
      // asks for TLS 1.2 alone.
      if (!WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // systems without TLS 1.3
        WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
      }
    }
    return h;
  }();
  return s;
}

// Shared by the awaiting coroutine and the worker thread that makes the blocking WinHTTP calls.
// A request handle is closed only by the worker that uses it: closing it under a running call
// would leave that call with a handle value Windows may already have given to another request.
// Giving up only marks the call; the worker stops at its next step, and the time-outs set on the
// request end a blocking call that never returns on its own.
struct Call {
  std::atomic<bool> abandoned{false};  // the caller gave up (cancelled or out of time)
  std::mutex mu;                       // abandoning and delivering the result exclude each other
  asio::experimental::concurrent_channel<void(boost::system::error_code, Result<ClientResponse>)> done;
  explicit Call(asio::any_io_executor ex) : done(std::move(ex), 1) {}

  void abandon() {
    std::lock_guard lock(mu);
    abandoned = true;
  }
  // Hands the result to a caller that still waits; after abandon() nothing reaches the caller's
  // executor, which may be gone by the time a lingering call ends.
  void deliver(Result<ClientResponse> r) {
    std::lock_guard lock(mu);
    if (!abandoned) done.try_send(boost::system::error_code{}, std::move(r));
  }
};

Result<ClientResponse> perform(Call& call, const OutgoingRequest& req, std::chrono::milliseconds timeout,
                               std::size_t maxBody, bool reportBrokenBody) {
  auto fail = [&](const std::string& why) { return unexpectedPlain(req.method + " " + req.url + ": " + why); };
  auto u = boost::urls::parse_uri(req.url);
  if (!u) return unexpectedPlain("invalid URL " + req.url + ": " + u.error().message());
  std::string host(u->host_address());
  if (host.empty()) return unexpectedPlain("URL has no host: " + req.url);
  INTERNET_PORT port = INTERNET_DEFAULT_HTTPS_PORT;
  if (u->has_port() && !u->port().empty()) port = static_cast<INTERNET_PORT>(u->port_number());
  std::string target(u->encoded_path());
  if (target.empty()) target = "/";
  if (u->has_query()) target += "?" + std::string(u->encoded_query());

  HINTERNET s = session();
  if (!s) return fail("WinHTTP: " + errorText(GetLastError()));
  Handle connection(WinHttpConnect(s, wide(host).c_str(), port, 0));
  if (!connection.h) return fail(errorText(GetLastError()));
  Handle request(WinHttpOpenRequest(connection.h, wide(req.method).c_str(), wide(target).c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  HINTERNET r = request.h;
  if (!r) return fail(errorText(GetLastError()));
  if (call.abandoned) return fail("cancelled");

  // Every blocking step is bounded by the caller's time limit, so that a worker whose caller has
  // given up still ends soon after.
  const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
  if (!WinHttpSetTimeouts(r, ms, ms, ms, ms)) return fail("set time-outs: " + errorText(GetLastError()));
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  if (!WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features))
    return fail("switch redirects off: " + errorText(GetLastError()));

  std::wstring headers;
  for (const auto& [k, v] : req.headers.items()) headers += wide(k) + L": " + wide(v) + L"\r\n";
  if (!WinHttpSendRequest(r, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1L),
                          req.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(req.body.data()),
                          static_cast<DWORD>(req.body.size()), static_cast<DWORD>(req.body.size()), 0) ||
      !WinHttpReceiveResponse(r, nullptr))
    return fail(errorText(GetLastError()));
  if (call.abandoned) return fail("cancelled");

  ClientResponse res;
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX))
    return fail(errorText(GetLastError()));
  res.status = status;
  size = 0;
  WinHttpQueryHeaders(r, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (WinHttpQueryHeaders(r, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                          WINHTTP_NO_HEADER_INDEX)) {
    raw.resize(size / sizeof(wchar_t));
    std::string text = narrow(raw);
    std::size_t pos = text.find("\r\n");  // after the status line
    while (pos != std::string::npos && pos + 2 < text.size()) {
      std::size_t end = text.find("\r\n", pos + 2);
      std::string line = text.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
      pos = end;
      auto colon = line.find(':');
      if (line.empty() || colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      res.headers.add(line.substr(0, colon), value);
    }
  }
  if (req.method == "HEAD") return res;

  std::string body;
  char chunk[16384];
  for (;;) {
    // An answer that trickles in never times out read by read; the caller's own limit ends it.
    if (call.abandoned) return fail("cancelled");
    DWORD got = 0;
    if (!WinHttpReadData(r, chunk, sizeof chunk, &got)) {
      DWORD err = GetLastError();
      if (reportBrokenBody) {
        res.bodyBroken = true;
        return res;
      }
      return fail(errorText(err));
    }
    if (got == 0) break;
    if (body.size() + got > maxBody) {
      res.bodyTooLarge = true;
      return res;
    }
    body.append(chunk, got);
  }
  res.body = std::move(body);
  return res;
}

}  // namespace

asio::awaitable<Result<ClientResponse>> send(OutgoingRequest request, std::chrono::milliseconds timeout,
                                             std::size_t maxBody, bool reportBrokenBody) {
  auto ex = co_await asio::this_coro::executor;
  auto call = std::make_shared<Call>(ex);
  const std::string what = request.method + " " + request.url;
  // WinHTTP's blocking calls run on a thread of their own; the caller waits without blocking
  // and gives up when cancelled or out of time, leaving the worker to end by itself.
  std::thread([call, request = std::move(request), timeout, maxBody, reportBrokenBody] {
    auto r = perform(*call, request, timeout, maxBody, reportBrokenBody);
    call->deliver(std::move(r));
  }).detach();

  asio::steady_timer timer(ex, timeout);
  auto outcome = co_await (call->done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) {
    auto [ec, result] = std::get<0>(std::move(outcome));
    if (!ec) co_return std::move(result);
    call->abandon();
    co_return unexpectedPlain(what + ": " + ec.message());
  }
  call->abandon();
  auto [tec] = std::get<1>(outcome);
  if (tec) co_return unexpectedPlain(what + ": cancelled");
  co_return unexpectedPlain(what + ": timed out");
}

}  // namespace tavo::http::winhttp
#endif
