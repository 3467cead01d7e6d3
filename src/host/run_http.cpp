#include "host/run_http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "core/log.hpp"
#include "host/tls_files.hpp"
#include "http/server.hpp"
#include "http/tls.hpp"

namespace tavo {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// The log line after a forced close spells out "5 s" itself, so change both together.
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
#if defined(_WIN32)
  // On Windows SO_REUSEADDR would let another program bind this same port and take connections
  // meant for the service; the port is claimed for this socket alone instead. Such a port stays
  // taken while the connections of the process that listened before are still closing, so a
  // restart tries again for a few seconds (well inside the service's start wait hint) before it
  // gives up.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool retrying = false;
  for (;;) {
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (ec != asio::error::address_in_use || std::chrono::steady_clock::now() >= giveUp) break;
    if (!retrying) logLine("listen tcp " + address + ": the port is in use; trying again for 5 s");
    retrying = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    asio::steady_timer pause(ex, std::chrono::milliseconds(250));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
#else
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
#endif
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

// Graceful shutdown of every server at once, each with the same deadline.
asio::awaitable<bool> shutdownAll(const std::vector<std::shared_ptr<http::Server>>& servers,
                                  std::chrono::steady_clock::time_point deadline) {
  // The list holds one or two servers, since runHTTP refuses a start with neither listener. With
  // two, the && waits for both, and the result is true only if both drained.
  if (servers.size() == 1) co_return co_await servers[0]->shutdown(deadline);
  auto [a, b] = co_await (servers[0]->shutdown(deadline) && servers[1]->shutdown(deadline));
  co_return a&& b;
}

// The HTTPS listener's certificate, checked (and made, the first time, when self-signed).
struct HTTPSSetup {
  std::shared_ptr<http::TLSContext> tls;
  CertificateInfo certificate;
  TLSFiles files;
};

Result<HTTPSSetup> setUpHTTPS(const Config& config) {
  auto files = tlsFiles(config.statePath, config.tlsCert, config.tlsKey);
  if (!files) return std::unexpected(files.error());
  bool made = false;
  auto info = prepareCertificate(*files, std::chrono::system_clock::now(), &made);
  if (!info) return std::unexpected(info.error());
  if (made) {
    std::string names;
    for (const auto& n : info->dnsNames) names += (names.empty() ? "" : ", ") + n;
    for (const auto& n : info->ipAddresses) names += (names.empty() ? "" : ", ") + n;
    logLine("made a self-signed certificate " + files->certFile + " for " + names + ", valid until " +
            dateText(info->notAfter));
  }
  auto tls = http::TLSContext::load(files->certFile, files->keyFile);
  if (!tls) return std::unexpected(tls.error());
  return HTTPSSetup{*tls, *info, *files};
}

}  // namespace

asio::awaitable<Result<void>> runHTTP(std::shared_ptr<Context> ctx, std::string listen, StartedCallback started,
                                      Config config, ServiceDeps deps) {
  auto ex = co_await asio::this_coro::executor;
  auto& ioc = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));

  const bool plain = listen != "off";
  if (!plain && config.httpsListen.empty())
    co_return unexpectedPlain(
        "-listen off turns plain HTTP off and needs -https-listen: there would be nothing to listen on");

  auto root = ServiceRoot::create(config, ex, deps);
  if (!root) co_return std::unexpected(root.error());
  std::shared_ptr<ServiceRoot> application = *root;

  // The certificate is checked before anything listens: a bad one stops the start.
  std::optional<HTTPSSetup> https;
  if (!config.httpsListen.empty()) {
    auto setUp = setUpHTTPS(config);
    if (!setUp) co_return std::unexpected(setUp.error());
    https = std::move(*setUp);
  }

  http::ServerSettings settings;
  settings.workers = config.workers ? config.workers : deps.serverWorkers;
  settings.metrics = application->metrics().connections;
  auto handler = [application](http::Request& r, http::Response& w) { return application->serveHTTP(r, w); };
  // Both listeners serve the same front: the same routes, gates, limits and answers.
  std::vector<std::shared_ptr<http::Server>> servers;
  std::string local, httpsLocal;
  if (plain) {
    auto acceptor = co_await listenOn(listen);
    if (!acceptor) co_return std::unexpected(acceptor.error());
    local = endpointText(acceptor->local_endpoint());
    servers.push_back(std::make_shared<http::Server>(ioc, std::move(*acceptor), handler, settings));
  }
  if (https) {
    auto acceptor = co_await listenOn(config.httpsListen);
    if (!acceptor) co_return std::unexpected(acceptor.error());
    httpsLocal = endpointText(acceptor->local_endpoint());
    front::HTTPSInfo info;
    info.port = acceptor->local_endpoint().port();
    info.fingerprint = https->certificate.fingerprint;
    info.certificateFile = https->files.certFile;
    info.selfSigned = https->files.selfSigned;
    info.validUntil = dateText(https->certificate.notAfter);
    application->front().setHTTPS(std::move(info));
    http::ServerSettings tlsSettings = settings;
    tlsSettings.tls = https->tls;
    // On the plain listener's loops: what a loop keeps between requests (kept-alive connections
    // to the devices, capped per device over all loops) then serves the queries of both.
    servers.push_back(std::make_shared<http::Server>(ioc, std::move(*acceptor), handler, tlsSettings,
                                                     servers.empty() ? nullptr : servers[0]->workerLoops()));
  }

  auto finished = Context::make();
  auto shutdownDone = Context::make();
  auto cutOff = std::make_shared<std::size_t>(0);  // connections still busy at the end of the grace
  asio::co_spawn(
      ex,
      [ctx, finished, shutdownDone, servers, cutOff]() -> asio::awaitable<void> {
        co_await (ctx->wait() || finished->wait());
        if (ctx->cancelled() && !finished->cancelled()) {
          bool drained = co_await shutdownAll(servers, std::chrono::steady_clock::now() + kGrace);
          if (!drained) {
            for (const auto& server : servers) {
              *cutOff += server->connectionCount();
              server->closeAll();
            }
          }
        }
        shutdownDone->cancel();
      },
      asio::detached);

  {
    std::vector<std::string> addresses;
    if (plain) addresses.push_back(local);
    if (https) addresses.push_back("https://" + httpsLocal);
    application->front().setListenAddresses(std::move(addresses));
  }
  if (deps.onListening) deps.onListening(application, plain ? local : httpsLocal);
  application->startDiscovery(ctx);
  logLine("TAVO OpenAPI " TAVO_VERSION " listening on " + (plain ? local : "https " + httpsLocal + " only") +
          "; state " + application->config().statePath);
  if (https)
    logLine("HTTPS listening on " + httpsLocal + "; certificate " + https->files.certFile + " (valid until " +
            dateText(https->certificate.notAfter) + "), SHA-256 fingerprint " + https->certificate.fingerprint);
  if (started) started();

  // Each server serves until the shutdown; one that fails stops the others, so that the error
  // is returned rather than the service going on half-present.
  Result<void> served;
  if (servers.size() == 1) {
    served = co_await servers[0]->serve();
  } else {
    auto serveOne = [&servers, ctx](std::shared_ptr<http::Server> server) -> asio::awaitable<Result<void>> {
      auto r = co_await server->serve();
      if (!r && !ctx->cancelled())
        for (const auto& other : servers) other->closeAll();
      co_return r;
    };
    auto [a, b] = co_await (serveOne(servers[0]) && serveOne(servers[1]));
    served = !a ? a : b;
  }
  if (ctx->cancelled()) {
    co_await shutdownDone->wait();
    logLine(*cutOff ? "stopped: asked to stop; " + std::to_string(*cutOff) +
                          " connection(s) still busy after 5 s were closed"
                    : std::string("stopped: asked to stop; every request in progress finished"));
    co_return Result<void>{};
  }
  finished->cancel();
  for (const auto& server : servers) server->closeAll();
  if (!served) co_return std::unexpected(served.error());
  co_return unexpectedPlain("server stopped unexpectedly");
}

}  // namespace tavo
