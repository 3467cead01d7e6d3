/*
 * Sends one https request through WinHTTP's blocking calls without blocking the coroutine that
 * awaits it. send() starts a detached thread running perform(), then waits for either its result
 * on a channel or its own timer. Both sides share a Call, whose mutex guards the request handle,
 * so that whichever side closes the handle also clears it. When the caller gives up first,
 * abandon() closes the handle under the worker, and the worker's late result is never read. The
 * WinHTTP session is process-wide; the connection and request handles belong to a single call.
 */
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
#include <mutex>
#include <thread>

namespace tavo::http::winhttp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Converts in two passes, the first only measuring. The length is passed explicitly, so n counts
// no terminator: the two UTF-8 bytes of "é" give n = 1. Empty input returns early because the API
// treats a zero length as an error.
std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  // For CP_UTF8 the last two arguments have to be null, or the call fails.
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string errorText(DWORD err) {
  if (err == ERROR_WINHTTP_TIMEOUT) return "timed out";
  if (err == ERROR_WINHTTP_OPERATION_CANCELLED) return "cancelled";
  char* text = nullptr;
  // WinHTTP's own messages are stored in winhttp.dll, other codes in the system table, so both are
  // searched. The inserts are ignored because no arguments are supplied for them. FormatMessage
  // allocates the buffer, hence the LocalFree below.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleA("winhttp.dll"), err, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n && text ? std::string(text, n) : std::string();
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  // The code is appended even when a text was found; without one, 12029 reads "WinHTTP error
  // (12029)".
  return (out.empty() ? "WinHTTP error" : out) + " (" + std::to_string(err) + ")";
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
struct Call {
  std::mutex mu;
  HINTERNET request = nullptr;  // open while the worker uses it
  bool abandoned = false;       // the caller gave up (cancelled or out of time)
  // Room for one result lets the worker's try_send succeed whether or not the caller is waiting
  // yet. The concurrent kind is needed because sender and receiver are on different threads.
  asio::experimental::concurrent_channel<void(boost::system::error_code, Result<ClientResponse>)> done;
  explicit Call(asio::any_io_executor ex) : done(std::move(ex), 1) {}

  // Closing the request handle makes the worker's pending call fail at once.
  void abandon() {
    std::lock_guard lock(mu);
    abandoned = true;
    // Null means the worker has not published its handle yet, or has already released it. In the
    // first case the flag alone stops the worker, which checks it before publishing.
    if (request) {
      WinHttpCloseHandle(request);
      request = nullptr;
    }
  }
};

// Runs on the worker thread and blocks until the answer is complete or a call fails. The scheme is
// not examined here: the request is always opened with WINHTTP_FLAG_SECURE, so callers should pass
// https URLs.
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
  HINTERNET r = WinHttpOpenRequest(connection.h, wide(req.method).c_str(), wide(target).c_str(), nullptr,
                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (!r) return fail(errorText(GetLastError()));
  {
    std::lock_guard lock(call.mu);
    // Check and publication share one lock, so abandon() either sets the flag before this test or
    // finds the handle to close.
    if (call.abandoned) {
      WinHttpCloseHandle(r);
      return fail("cancelled");
    }
    call.request = r;
  }
  // Whoever closes the handle first (this thread, or abandon()) clears it.
  struct Release {
    Call& call;
    // Declared after connection, so it is destroyed first and the request closes before its
    // parent.
    ~Release() {
      std::lock_guard lock(call.mu);
      if (call.request) WinHttpCloseHandle(call.request);
      call.request = nullptr;
    }
  } release{call};

  const int ms = static_cast<int>(timeout.count());
  // These limits apply separately to resolving, connecting, sending and receiving, so together
  // they may exceed the timeout; the timer in send() enforces the overall limit.
  WinHttpSetTimeouts(r, ms, ms, ms, ms);
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);

  std::wstring headers;
  for (const auto& [k, v] : req.headers.items()) headers += wide(k) + L": " + wide(v) + L"\r\n";
  // A header length of -1 makes WinHTTP measure the null-terminated string itself. The body is not
  // copied here, so req must outlive the call.
  if (!WinHttpSendRequest(r, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1L),
                          req.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(req.body.data()),
                          static_cast<DWORD>(req.body.size()), static_cast<DWORD>(req.body.size()), 0) ||
      !WinHttpReceiveResponse(r, nullptr))
    return fail(errorText(GetLastError()));

  ClientResponse res;
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX))
    return fail(errorText(GetLastError()));
  res.status = status;
  size = 0;
  // This call is expected to fail; it only fetches the needed size in bytes, terminator included.
  // After the successful second call, size excludes the terminator, so resize drops the padding.
  WinHttpQueryHeaders(r, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (WinHttpQueryHeaders(r, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                          WINHTTP_NO_HEADER_INDEX)) {
    raw.resize(size / sizeof(wchar_t));
    std::string text = narrow(raw);
    std::size_t pos = text.find("\r\n");  // after the status line
    // In "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" pos starts at 15 and the next break is at 21, giving
    // the line "A: b". The empty line then moves pos to 23, and 23 + 2 reaches the size of 25,
    // ending the loop.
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
    DWORD got = 0;
    if (!WinHttpReadData(r, chunk, sizeof chunk, &got)) {
      // Saved at once, before another call can overwrite the thread's last error.
      DWORD err = GetLastError();
      if (reportBrokenBody) {
        res.bodyBroken = true;
        return res;
      }
      return fail(errorText(err));
    }
    if (got == 0) break;
    // Tested before appending, so body never grows past maxBody. With a limit of 20000, chunks of
    // 16384 and 3616 still fit; one byte more sets the flag and leaves res.body empty.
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
  // Built before request is moved into the thread, as the error messages below still need it.
  const std::string what = request.method + " " + request.url;
  // WinHTTP's blocking calls run on a thread of their own; the caller waits without blocking
  // and gives up (closing the request under the worker) when cancelled or out of time.
  std::thread([call, request = std::move(request), timeout, maxBody, reportBrokenBody] {
    auto r = perform(*call, request, timeout, maxBody, reportBrokenBody);
    call->done.try_send(boost::system::error_code{}, std::move(r));
  }).detach();

  asio::steady_timer timer(ex, timeout);
  // as_tuple turns errors into values, so the first operation to finish decides the outcome, even
  // with an error, and the other is cancelled.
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
  // The timer reports an error only when its wait was cancelled; a normal expiry means the time
  // ran out.
  if (tec) co_return unexpectedPlain(what + ": cancelled");
  co_return unexpectedPlain(what + ": timed out");
}

}  // namespace tavo::http::winhttp
#endif
