#pragma once
// A loopback HTTP peer whose answers a test scripts request by request: for the answers that the
// simulator would never give (wrong types, odd statuses, oversized bodies, slow answers). It reads
// requests and frames its answers itself (Content-Length, kept alive unless the caller asks to
// close), so a test of a client never meets the service's own server on the other end.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/raw_peer.hpp"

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
  unsigned short port() const { return peer_.port(); }
  void setScript(Script script);
  std::vector<Seen> seen() const;
  std::size_t count(std::string_view path) const;

 private:
  RawPeer::Reply reply(const RawPeer::Request& r);

  mutable std::mutex mu_;
  Script script_;
  std::vector<Seen> seen_;
  RawPeer peer_;  // last: its thread calls reply() until it is gone
};

// A peer whose answers break off: the head announces a longer body than is sent before the
// connection is closed.
class CutOffPeer : public RawPeer {
 public:
  CutOffPeer();
};

}  // namespace tavo::testing
