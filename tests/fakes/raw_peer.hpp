#pragma once
// A loopback peer that writes its HTTP answers by hand, for what no well-behaved server sends:
// bytes after a complete answer, a body cut off by a reset or by the end of the stream, a body
// that stalls. Requests are read whole (head and declared body) before the script is asked. The
// scripted peer and the POS fake answer through it.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tavo::testing {

class RawPeer {
 public:
  struct Request {
    std::string method, path, body;  // path: the request target as sent
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // What follows the reply's writes on the connection.
  enum class End {
    keep,   // the next request is read on it
    fin,    // the sending side is shut; the connection closes once the caller hangs up
    reset,  // closed at once with a reset (RST)
    stall,  // nothing more is written, nothing read, until the caller hangs up or the peer stops
  };
  struct Reply {
    std::vector<std::string> writes;    // written in order
    std::chrono::milliseconds pause{};  // between two writes
    End end = End::keep;
    std::chrono::milliseconds delay{};  // before the first write
  };
  using Script = std::function<Reply(const Request&)>;

  // ports: how many listeners, each its own address 127.0.0.1:port, all on the one script.
  explicit RawPeer(Script script, int ports = 1);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  unsigned short port(int i = 0) const { return ports_.at(static_cast<std::size_t>(i)); }
  std::string origin() const;  // "http://127.0.0.1:port" of the first listener
  void setScript(Script script);
  // Connections accepted, the most open at one time, requests read, and replies whose every
  // write has gone out.
  int connections() const;
  int maxOpen() const;
  std::vector<std::string> paths() const;
  int repliesWritten() const;

  // A complete answer with a declared length.
  static std::string answer(unsigned status, std::string_view body, std::string_view type = "application/json");
  // A complete chunked answer, its body in one chunk.
  static std::string chunked(unsigned status, std::string_view body);

  struct Shared;

 private:
  boost::asio::io_context io_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  std::vector<unsigned short> ports_;
};

}  // namespace tavo::testing
