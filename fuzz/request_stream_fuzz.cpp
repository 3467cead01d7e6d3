// Whole request streams against the real server on a loopback port: each input is a run of
// requests whose bodies the harness frames itself (by length, by chunks, not at all, or under a
// transfer coding the fuzzer names) and whose heads carry whatever extra field lines the fuzzer
// makes. Every body hides a request for
// /smuggled. Whatever the heads say, the handler sees the requests in order and never the hidden
// one, every request it sees gets exactly one answer, and the server adds at most one refusal,
// after which nothing is answered.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/server.hpp"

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
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(bytes), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string out;
  char chunk[16384];
  for (int i = 0; i < 100000 && !ec; ++i) {
    std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    out.append(chunk, n);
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
  while (in.more() && paths.size() < 8) {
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
    if (flags & 32) {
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
  const std::string answer = exchange(h.port, stream, reset);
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
