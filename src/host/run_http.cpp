#include "host/run_http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "http/server.hpp"

namespace tavo {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kGrace = std::chrono::seconds(5);

// Listens like "host:port": an empty host means every address; names are resolved.
asio::awaitable<Result<tcp::acceptor>> listenOn(const std::string& address) {
  auto ex = co_await asio::this_coro::executor;
  auto bad = [&](const std::string& why) { return unexpectedPlain("listen tcp " + address + ": " + why); };
  auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return bad("missing port in address");
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos)
    co_return bad("too many colons in address");
  // Checked before any conversion: a longer run of digits must not overflow it.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535)
    co_return bad("invalid port \"" + port + "\"");
  tcp::endpoint ep;
  boost::system::error_code numeric;
  auto literal = host.empty() ? asio::ip::address() : asio::ip::make_address(host, numeric);
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(std::stoul(port)));
  } else if (!numeric) {
    ep = tcp::endpoint(literal, static_cast<unsigned short>(std::stoul(port)));
  } else {
    tcp::resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (ec || results.empty()) co_return bad("lookup " + host + ": " + (ec ? ec.message() : "no address"));
    ep = results.begin()->endpoint();
  }
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
#if defined(_WIN32)
  // On Windows SO_REUSEADDR would let another program bind this same port and take connections
  // meant for the service; the port is claimed for this socket alone instead. (A listening port is
  // free again at once there, without the wait that SO_REUSEADDR skips on POSIX systems.)
  if (!ec) acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(ep, ec);
  if (ec) co_return bad("bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return bad("listen: " + ec.message());
  co_return std::move(acceptor);
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

asio::awaitable<Result<void>> runHTTP(std::shared_ptr<Context> ctx, std::string listen, StartedCallback started,
                                      Config config, ServiceDeps deps) {
  auto ex = co_await asio::this_coro::executor;
  auto& ioc = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));

  auto root = ServiceRoot::create(config, ex, deps);
  if (!root) co_return std::unexpected(root.error());
  std::shared_ptr<ServiceRoot> application = *root;

  auto acceptor = co_await listenOn(listen);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  const std::string local = endpointText(acceptor->local_endpoint());

  http::ServerSettings settings;
  settings.workers = config.workers ? config.workers : deps.serverWorkers;
  settings.metrics = application->metricsSink();
  auto server = std::make_shared<http::Server>(
      ioc, std::move(*acceptor),
      [application](http::Request& r, http::Response& w) { return application->serveHTTP(r, w); }, settings);

  auto finished = Context::make();
  auto shutdownDone = Context::make();
  auto cutOff = std::make_shared<std::size_t>(0);  // connections still busy at the end of the grace
  asio::co_spawn(
      ex,
      [ctx, finished, shutdownDone, server, cutOff]() -> asio::awaitable<void> {
        co_await (ctx->wait() || finished->wait());
        if (ctx->cancelled() && !finished->cancelled()) {
          bool drained = co_await server->shutdown(std::chrono::steady_clock::now() + kGrace);
          if (!drained) {
            *cutOff = server->connectionCount();
            server->closeAll();
          }
        }
        shutdownDone->cancel();
      },
      asio::detached);

  application->front().setListenAddresses({local});
  if (deps.onListening) deps.onListening(application, local);
  application->startDiscovery(ctx);
  logLine("TAVO OpenAPI " TAVO_VERSION " listening on " + local + "; state " + application->config().statePath);
  if (started) started();

  auto served = co_await server->serve();
  if (ctx->cancelled()) {
    co_await shutdownDone->wait();
    logLine(*cutOff ? "stopped: asked to stop; " + std::to_string(*cutOff) +
                          " connection(s) still busy after 5 s were closed"
                    : std::string("stopped: asked to stop; every request in progress finished"));
    co_return Result<void>{};
  }
  finished->cancel();
  server->closeAll();
  if (!served) co_return std::unexpected(served.error());
  co_return unexpectedPlain("server stopped unexpectedly");
}

}  // namespace tavo
