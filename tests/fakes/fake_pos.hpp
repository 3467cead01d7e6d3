#pragma once
// A POS local service stand-in on 127.0.0.1 with canned answers, for the answers the simulator
// never gives (broken envelopes, wrong types) and for devices that accept and never answer.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavo::testing {

class FakePOS {
 public:
  struct Answer {
    unsigned status = 200;
    std::string body;
  };
  // ports: how many listeners (each one device address 127.0.0.1:port).
  explicit FakePOS(int ports = 1);
  ~FakePOS();

  unsigned short port(int i = 0) const { return ports_.at(i); }
  // The answer for a request path; unknown paths get 404. hang: accept, read, never answer.
  void answer(const std::string& path, Answer a);
  void hang(bool on);
  // Connections open at most at one time, and requests received, since the start.
  int maxOpen() const;
  int requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  boost::asio::io_context io_;
  std::vector<unsigned short> ports_;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
  std::thread thread_;
};

}  // namespace tavo::testing
