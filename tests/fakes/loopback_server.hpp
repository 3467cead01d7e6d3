#pragma once
// The HTTP server alone on a free loopback port, with the handler a test gives and its own thread,
// for tests of the transport without the service.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <thread>

#include "http/server.hpp"

namespace tavo::testing {

class LoopbackServer {
 public:
  // One worker loop unless the settings name more.
  explicit LoopbackServer(http::Handler handler, http::ServerSettings settings = {}) {
    namespace asio = boost::asio;
    asio::ip::tcp::acceptor acceptor(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    if (settings.workers == 0) settings.workers = 1;
    server_ = std::make_unique<http::Server>(ioc_, std::move(acceptor), std::move(handler), settings);
    asio::co_spawn(ioc_, server_->serve(), asio::detached);
    runner_ = std::thread([this] { ioc_.run(); });
  }
  ~LoopbackServer() {
    server_->closeAll();
    runner_.join();
    server_.reset();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  unsigned short port() const { return port_; }
  http::Server& server() { return *server_; }

 private:
  boost::asio::io_context ioc_;
  std::unique_ptr<http::Server> server_;
  std::thread runner_;
  unsigned short port_ = 0;
};

}  // namespace tavo::testing
