#pragma once
// An in-process stand-in for the store's POS devices and the platform's cloud gateway.
//
// Typical use in a test:
//   boost::asio::io_context io;
//   tavo::possim::Simulator sim(io, scenario, {.log = false});
//   ASSERT_TRUE(sim.start());            // binds every listener now; errors are returned
//   std::thread t([&] { io.run(); });
//   ...                                  // talk to sim.deviceOrigin(0), sim.cloudOrigin()
//   sim.stop(); t.join();                // io.run() returns once everything has closed
//
// All network work runs on one strand of the given io_context. The hooks below may be called from
// any thread; they change what the next request sees. Starting or ending Outage::Refuse closes or
// reopens a listener on the strand; a caller on another thread waits for that (at most 2 seconds,
// so the io_context should be running).
// Destroy the simulator before its io_context.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "possim/scenario.hpp"

namespace tavo::possim {

enum class Outage {
  None,    // answer normally
  Drop,    // accept, then close the connection without an answer
  Hang,    // keep the connection open without answering until the outage ends (or stop)
  Refuse,  // close the listening socket: connections are refused
};

// How a canned answer goes out.
enum class Delivery {
  Whole,    // status, head and body at once
  Reset,    // no answer: the connection is reset (RST) once the request has been read
  Endless,  // a chunked answer that never ends: the body again and again, one piece each `interval`,
            // until the caller hangs up (at most 10 minutes or 1 GiB)
};

// A fixed answer a device gives instead of its own (for answers a real POS gives only when it is
// broken: an HTML error page, a 500, an oversized body, a token refused again and again).
struct CannedAnswer {
  unsigned status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::shared_ptr<const std::string> body;  // shared, so that a large answer is not copied per request
  std::chrono::milliseconds delay{0};       // waited before answering (a slow or hanging query)
  Delivery delivery = Delivery::Whole;
  std::chrono::milliseconds interval{0};  // Endless: the pause between pieces
};

struct Options {
  bool log = true;  // one line per request on standard error
  // Wall clock for token expiry and the Timestamp window; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class Simulator {
 public:
  Simulator(boost::asio::io_context& io, Scenario scenario, Options options = {});
  ~Simulator();  // stops
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Checks the scenario, binds every listener (and multicast socket) and starts serving.
  // On failure nothing keeps running and the error says which address failed.
  std::expected<void, std::string> start();
  // Closes listeners, connections and timers; afterwards io.run() can return.
  void stop();

  const Scenario& scenario() const;  // normalised copy
  std::size_t deviceCount() const;
  std::uint16_t devicePort(std::size_t device) const;  // bound port (after start)
  std::string deviceOrigin(std::size_t device) const;  // "http://" + host:port
  std::uint16_t cloudPort() const;
  std::string cloudOrigin() const;

  // ---- test hooks ----
  // Requests received per raw request path (without query string), answered or not. Multicast
  // discovery queries count under "udp:discover".
  std::size_t requestCount(std::string_view path) const;  // all devices and the cloud
  std::size_t deviceRequestCount(std::size_t device, std::string_view path) const;
  std::size_t cloudRequestCount(std::string_view path) const;
  void resetCounts();

  void expireAllTokens();  // every token issued so far is refused from now on
  std::size_t validTokenCount() const;

  void setOutage(std::size_t device, Outage outage);
  void setCloudOutage(Outage outage);
  void setDelay(std::size_t device, std::chrono::milliseconds delay);  // before each answer
  void setCloudDelay(std::chrono::milliseconds delay);
  void setDeviceCode(std::size_t device, std::string code);
  void setDeviceState(std::size_t device, std::string state);
  void setDeviceReady(std::size_t device, bool ready);
  void setTokenRefusal(std::size_t device, TokenRefusal refusal);
  // The next `times` requests to the raw path (0: every request until cleared) are answered with
  // the canned answer, without any check of the request. Counted as usual.
  void scriptAnswer(std::size_t device, std::string path, CannedAnswer answer, std::size_t times = 0);
  void clearScripts(std::size_t device);
  // Sends one unsolicited announcement (multicast devices only); false if it could not be sent.
  bool announce(std::size_t device);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavo::possim
