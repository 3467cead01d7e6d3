#pragma once
// A POS local service stand-in on 127.0.0.1 with canned answers, for the answers the simulator
// never gives (broken envelopes, wrong types) and for devices that accept and never answer.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fakes/raw_peer.hpp"

namespace tavo::testing {

class FakePOS {
 public:
  struct Answer {
    unsigned status = 200;
    std::string body;
  };
  // ports: how many listeners (each one device address 127.0.0.1:port).
  explicit FakePOS(int ports = 1);

  unsigned short port(int i = 0) const { return peer_.port(i); }
  // The answer for a request path; unknown paths get 404. hang: accept, read, never answer.
  void answer(const std::string& path, Answer a);
  void hang(bool on);
  // Connections open at most at one time, and requests received, since the start.
  int maxOpen() const { return peer_.maxOpen(); }
  int requests() const { return static_cast<int>(peer_.paths().size()); }

 private:
  struct Canned {
    std::mutex mu;
    std::map<std::string, Answer> answers;
    bool hang = false;
  };
  std::shared_ptr<Canned> canned_ = std::make_shared<Canned>();
  RawPeer peer_;
};

}  // namespace tavo::testing
