#pragma once
// The start of a server connection over TLS: the first bytes, the handshake, and the bounds on
// handshakes in progress. A failed handshake is logged at most once a minute for each address.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/server_connection.hpp"
#include "http/tls.hpp"

namespace tavo::http {

class TLSStart {
 public:
  // maxHandshakes, maxPerAddress: handshakes in progress at once, in all and from one address.
  TLSStart(std::shared_ptr<TLSContext> tls, std::size_t maxHandshakes, std::size_t maxPerAddress)
      : tls_(std::move(tls)), max_(maxHandshakes), maxPerAddress_(maxPerAddress) {}

  // Reads the first bytes of a connection to a TLS listener and does the handshake. False: the
  // connection is done (answered in plain HTTP, or the handshake failed). The connection's
  // deadline must already be set: it covers the handshake.
  boost::asio::awaitable<bool> start(ServerConnection& conn, boost::beast::flat_buffer& buf,
                                     const std::string& remoteHost);

 private:
  bool enter(const std::string& address);
  void leave(const std::string& address);
  void failed(const std::string& address, const std::string& why);

  std::shared_ptr<TLSContext> tls_;
  const std::size_t max_;
  const std::size_t maxPerAddress_;
  std::mutex mu_;
  // Handshakes in progress, in all and by address; when a failure was last logged, by address.
  std::size_t handshakes_ = 0;
  std::map<std::string, std::size_t, std::less<>> byAddress_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> loggedAt_;
};

}  // namespace tavo::http
