// Whole request streams against the real server on a loopback port: each input is a run of
// requests whose bodies the harness frames itself (by length, by chunks, not at all, or under a
// transfer coding the fuzzer names) and whose heads carry whatever extra field lines the fuzzer
// makes. Every body hides a request for
// /smuggled. Whatever the heads say, the handler sees the requests in order and never the hidden
// one, every request it sees gets exactly one answer, and the server adds at most one refusal,
// after which nothing is answered. A request may end the stream with a flood instead of its body
// (a chunk extension, a chunk-size line, a trailer section or a head that never ends, in a unit the
// fuzzer makes): the memory the process holds meanwhile stays within a bound far below the flood.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/server.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVO_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TAVO_FUZZ_ASAN 1
#endif
#if defined(TAVO_FUZZ_ASAN)
#include <sanitizer/allocator_interface.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string kHidden = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";

struct Harness {
  asio::io_context io;
  std::unique_ptr<tavo::http::Server> server;
  std::thread runner;
  unsigned short port = 0;
  std::mutex mu;
  std::vector<std::string> seen;  // paths the handler got, in order

  Harness() {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
    tavo::http::ServerSettings settings;
    settings.workers = 1;
    settings.headTimeout = std::chrono::seconds(2);
    settings.requestTimeout = std::chrono::seconds(2);
    server = std::make_unique<tavo::http::Server>(
        io, std::move(acceptor),
        [this](tavo::http::Request& r, tavo::http::Response& w) -> asio::awaitable<void> {
          {
            std::lock_guard lock(mu);
            seen.push_back(r.path);
          }
          // Some requests leave their body unread: the server drains or closes.
          if (!r.path.ends_with("/skip")) (void)co_await r.readBody(1 << 20);
          w.body = "ok";
        },
        settings);
    asio::co_spawn(io, server->serve(), asio::detached);
    runner = std::thread([this] { io.run(); });
  }
};

Harness& harness() {
  static Harness* h = new Harness();  // lives as long as the process
  return *h;
}

// Heap bytes in use by the whole process; 0 where that cannot be known.
std::size_t heapInUse() {
#if defined(TAVO_FUZZ_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return 0;
#endif
}

// The highest heap use seen while it runs, sampled every millisecond.
class HeapPeak {
 public:
  HeapPeak() : base_(heapInUse()), peak_(base_), thread_([this] {
      for (int i = 0; i < 60000 && !stop_; ++i) {
        const std::size_t now = heapInUse();
        if (now > peak_) peak_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }) {}
  // Growth over the start.
  std::size_t stop() {
    stop_ = true;
    thread_.join();
    return peak_ > base_ ? peak_ - base_ : 0;
  }

 private:
  std::size_t base_;
  std::atomic<std::size_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr std::size_t kFloodBytes = 4 << 20;
// What one connection may hold of a flood: its read buffer and the caps on what stands unparsed,
// with room to spare for the rest of the process.
constexpr std::size_t kFloodHeapBound = 1 << 20;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  bool more() const { return size > 0; }
  std::uint8_t byte() {
    if (!size) return 0;
    --size;
    return *data++;
  }
  std::string_view text(std::size_t n) {
    n = std::min(n, size);
    std::string_view out(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return out;
  }
};

struct Answer {
  unsigned status;
};

// The answers in a stream of them: status lines, heads and Content-Length bodies.
std::vector<Answer> readAnswers(std::string_view s, bool cutShort) {
  std::vector<Answer> out;
  while (!s.empty()) {
    if (!std::string_view("HTTP/1.").starts_with(s.substr(0, 7))) std::abort();
    const auto headEnd = s.find("\r\n\r\n");
    if (headEnd == std::string_view::npos || s.size() < 12) {
      if (cutShort) break;
      std::abort();
    }
    out.push_back({static_cast<unsigned>(std::atoi(std::string(s.substr(9, 3)).c_str()))});
    std::size_t length = 0;
    const std::string_view head = s.substr(0, headEnd);
    if (auto at = head.find("\r\nContent-Length: "); at != std::string_view::npos)
      length = std::strtoul(std::string(head.substr(at + 18)).c_str(), nullptr, 10);
    if (headEnd + 4 + length > s.size()) {
      if (cutShort) break;
      std::abort();
    }
    s.remove_prefix(headEnd + 4 + length);
  }
  return out;
}

// What came back, and whether the connection ended in a reset rather than an orderly close.
std::string exchange(unsigned short port, const std::string& bytes, bool& reset) {
  // libFuzzer's timer signal can interrupt any of these calls: such a call is made again.
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  for (int i = 0; i < 100; ++i) {
    socket.close(ec);
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec != asio::error::interrupted) break;
  }
  if (ec) std::abort();
  for (std::size_t sent = 0; sent < bytes.size();) {
    sent += socket.write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent), ec);
    if (ec && ec != asio::error::interrupted) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string out;
  char chunk[16384];
  for (int i = 0; i < 100000; ++i) {
    std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    out.append(chunk, n);
    if (ec && ec != asio::error::interrupted) break;
  }
  reset = ec == asio::error::connection_reset;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  Reader in{data, size};
  std::string stream;
  std::vector<std::string> paths;
  bool flooded = false;
  while (in.more() && paths.size() < 8 && !flooded) {
    const std::uint8_t flags = in.byte();
    const unsigned framing = flags & 3;  // 0 no body, 1 Content-Length, 2 one chunk, 3 two chunks
    std::string path = "/r" + std::to_string(paths.size()) + ((flags & 16) ? "/skip" : "");
    std::string head = "POST " + path + ((flags & 4) ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    if (!(flags & 8)) head += "Host: a\r\n";
    // The fuzzer's own field lines, separated by '|'. Line feeds come only from the harness, and
    // no line is empty, so that the head ends where the harness ends it.
    std::string line;
    for (char c : std::string(in.text(in.byte())) + "|") {
      if (c != '|') {
        if (c != '\n') line += c;
        continue;
      }
      if (!line.empty()) head += line + "\r\n";
      line.clear();
    }
    std::string body = std::string(in.text(in.byte())) + kHidden;
    if (flags & 64) {
      // A flood: the fuzzer's unit (line feeds and, but where the kind needs them, CRs dropped)
      // repeated, after the start of a chunked body or in place of the rest of the head.
      flooded = true;
      const unsigned kind = in.byte() % 4;
      std::string unit;
      for (char c : in.text(1 + in.byte() % 64))
        if (c != '\n' && c != '\r') unit += c;
      if (kind == 0) unit = unit.empty() ? "a" : unit;        // an extension
      else if (kind == 1) unit = "0";                          // a size line of zeros
      else if (kind == 2) unit = "X" + unit + ": v\r\n";      // trailer lines
      else unit = "X-" + unit + ": v\r\n";                    // head lines
      std::string flood;
      if (kind == 0) flood = "1a;x=";
      else if (kind == 2) flood = "5\r\nhello\r\n0\r\n";
      while (flood.size() < kFloodBytes) flood += unit;
      head += kind == 3 ? flood : "Transfer-Encoding: chunked\r\n\r\n" + flood;
    } else if (flags & 32) {
      // A transfer coding of the fuzzer's and the body as it is: a reader that takes this request
      // as bodiless serves the hidden one. Read as chunked, the body is not valid chunks.
      std::string coding;
      for (char c : in.text(in.byte()))
        if (c != '\n' && c != '\r') coding += c;
      head += "Transfer-Encoding: " + coding + "\r\n\r\n" + body;
    } else if (framing == 1) {
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    } else if (framing >= 2) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      const std::size_t first = framing == 3 ? body.size() / 2 : body.size();
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", first);
      head += size + body.substr(0, first) + "\r\n";
      if (first < body.size()) {
        std::snprintf(size, sizeof size, "%zx\r\n", body.size() - first);
        head += size + body.substr(first) + "\r\n";
      }
      head += "0\r\n\r\n";
    } else {
      head += "Content-Length: 0\r\n\r\n";
    }
    stream += head;
    paths.push_back(path);
  }
  if (paths.empty()) return 0;

  {
    std::lock_guard lock(h.mu);
    h.seen.clear();
  }
  bool reset = false;
  std::optional<HeapPeak> heap;
  if (flooded) heap.emplace();
  const std::string answer = exchange(h.port, stream, reset);
  if (heap && heap->stop() > kFloodHeapBound) std::abort();
  std::vector<std::string> seen;
  {
    std::lock_guard lock(h.mu);
    seen = h.seen;
  }
  // The handler saw a prefix of the requests sent, in order: never a hidden one.
  if (seen.size() > paths.size()) std::abort();
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (seen[i] != paths[i]) std::abort();
  // One answer for each request the handler saw, then at most one refusal of the server's own.
  // A reset can still cost the client answers it had not read yet (the last request's answer cut
  // short too), so only an orderly close is held to the full count.
  const auto answers = readAnswers(answer, reset);
  if ((!reset && answers.size() < seen.size()) || answers.size() > seen.size() + 1) std::abort();
  for (std::size_t i = 0; i < std::min(seen.size(), answers.size()); ++i)
    if (answers[i].status != 200) std::abort();
  if (answers.size() > seen.size() && answers.back().status != 400 && answers.back().status != 431) std::abort();
  return 0;
}
