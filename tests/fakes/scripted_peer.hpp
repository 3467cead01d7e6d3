#pragma once
// A loopback HTTP peer whose answers a test scripts request by request: for the answers that the
// simulator would never give (wrong types, odd statuses, oversized bodies, slow answers).
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/raw_peer.hpp"
#include "http/message.hpp"

namespace tavo::http {
class Server;
}

namespace tavo::testing {

class ScriptedPeer {
 public:
  struct Seen {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(std::string_view name) const;  // first value, or empty
  };
  struct Answer {
    unsigned status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // before answering
  };
  using Script = std::function<Answer(const Seen&)>;

  explicit ScriptedPeer(Script script);
  ~ScriptedPeer();

  std::string origin() const;  // "http://127.0.0.1:port"
  std::string key() const;     // "127.0.0.1:port"
  unsigned short port() const { return port_; }
  void setScript(Script script);
  std::vector<Seen> seen() const;
  std::size_t count(std::string_view path) const;

 private:
  boost::asio::io_context ioc_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  unsigned short port_ = 0;
  mutable std::mutex mu_;
  Script script_;
  std::vector<Seen> seen_;
};

// A peer whose answers break off: the head announces a longer body than is sent before the
// connection is closed.
class CutOffPeer : public RawPeer {
 public:
  CutOffPeer();
};

}  // namespace tavo::testing
