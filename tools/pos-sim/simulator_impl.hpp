/*
 * Ties each listener, a Peer, to the Impl that owns it together with the scenario, the tokens and
 * the nonces. State is protected in three ways: sockets and sessions are touched only on the
 * strand, the changeable Peer members only under mu, and the token table and nonce window by locks
 * of their own. The scenario has no lock, so it must stay unchanged once the loops run.
 */
#pragma once
// The simulator's shared state, used by the files that play its parts: the listener, the signing
// headers, the tokens, the device API, the cloud API, multicast discovery and the control API.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "data.hpp"
#include "possim/simulator.hpp"
#include "reply.hpp"
#include "signature.hpp"
#include "tokens.hpp"

namespace tavo::possim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::system_clock;

// Makes co_await give back the error code in a tuple with the results instead of throwing, so a
// closed socket can be handled as an ordinary outcome.
inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// One listener, either a device or the cloud. Impl holds it by unique_ptr, so its address stays
// fixed for the coroutines that keep a Peer*.
struct Peer {
  bool cloud = false;
  std::size_t index = 0;  // device index (unused for the cloud)
  std::string bindAddress;
  std::uint16_t configuredPort = 0;
  // Port 0 means not bound yet; the port getters then fall back to configuredPort.
  tcp::endpoint endpoint;                   // as bound
  // Shared with the running accept loop, which holds its own reference.
  std::shared_ptr<tcp::acceptor> acceptor;  // strand only
  std::shared_ptr<udp::socket> multicast;   // strand only
  asio::ip::address_v4 multicastInterface;

  // Guarded by Impl::mu.
  Outage outage = Outage::None;
  std::chrono::milliseconds delay{0};
  // Requests by path; the transparent comparator allows a lookup by string_view without building a
  // string.
  std::map<std::string, std::size_t, std::less<>> counts;
  // Starts as the scenario's deviceCode. setDeviceCode() changes this copy only, so the current
  // value must be read here.
  std::string code;
  std::string state;
  bool ready = true;
  TokenRefusal refusal = TokenRefusal::Http401;
  std::map<std::string, std::pair<CannedAnswer, std::size_t>, std::less<>>
      scripts;  // path -> answer, times left (0: always)
};

// Held by shared_ptr so that work queued on the strand can keep it alive after the Simulator is
// gone.
struct Simulator::Impl : std::enable_shared_from_this<Simulator::Impl> {
  Impl(asio::io_context& io, Scenario s, Options o)
      : io(io), strand(asio::make_strand(io)), scenario(std::move(s)), options(std::move(o)) {}

  asio::io_context& io;
  // Runs its handlers one at a time even when several threads run io, which is why the strand-only
  // members need no lock.
  asio::strand<asio::io_context::executor_type> strand;
  Scenario scenario;
  Options options;
  std::string setupError;
  MasterData master;
  // Same order as devices; left empty when setupError is set.
  std::vector<DeviceData> deviceData;
  std::vector<std::unique_ptr<Peer>> devices;
  std::unique_ptr<Peer> cloud;
  std::atomic<bool> started{false};
  // Set by stop() or by a failed start, and never cleared.
  std::atomic<bool> stopped{false};
  std::set<std::shared_ptr<beast::tcp_stream>> sessions;  // strand only

  mutable std::mutex mu;  // the guarded members of every Peer
  TokenTable tokens;
  // The initializer reads scenario, which must therefore stay declared above this member.
  NonceWindow nonces{scenario.maxClockSkewSeconds};
  std::mutex logMu;

  // Token expiry, timestamps and nonces all follow this clock, so an injected one moves them
  // together. Log lines keep using the real time.
  Clock::time_point now() const { return options.clock ? options.clock() : Clock::now(); }
  std::int64_t nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  }

  void log(const std::string& line);
  std::string label(const Peer& p) const;

  // ---- listeners ----
  boost::system::error_code openAcceptor(Peer& p);
  asio::awaitable<void> acceptLoop(Peer* p, std::shared_ptr<tcp::acceptor> acc);
  asio::awaitable<void> sleepFor(std::chrono::milliseconds total);
  asio::awaitable<bool> waitWhileHanging(Peer* p);
  asio::awaitable<void> session(Peer* p, std::shared_ptr<beast::tcp_stream> stream);
  std::optional<CannedAnswer> takeScript(Peer& p, const std::string& path);
  asio::awaitable<bool> writeCanned(Peer& p, beast::tcp_stream& stream, const http::request<http::string_body>& req,
                                    const std::string& path, const CannedAnswer& canned);
  void applyOutage(Peer* p, Outage outage);
  void switchListener(Peer* p, Outage outage);

  // ---- signing headers ----
  // Empty when the request carries a valid, fresh signature with a nonce not seen before; otherwise why not.
  std::string checkSignature(const http::request<http::string_body>& req, std::string_view path) {
    // Read once, so the skew check and the nonce record use the same moment.
    std::int64_t current = nowMs();
    std::string why = checkSigningHeaders(
        {header(req, "nonce"), header(req, "timestamp"), header(req, "sign"), header(req, "content-type")}, path,
        current, scenario.maxClockSkewSeconds);
    // The nonce is admitted only once everything else has passed. A request refused for its
    // Content-Type can thus be corrected and sent again with the same nonce.
    if (why.empty() && !nonces.admit(header(req, "nonce"), current)) why = "Nonce 已被使用（重放）";
    return why;
  }

  // ---- tokens ----
  std::string issueToken(std::size_t peer, const Employee& e);
  // Here peer is a device index, or noPeer for the cloud, and must match the one given to
  // issueToken().
  std::optional<std::string> tokenOwner(std::size_t peer, std::string_view value);
  const Employee* employeeById(std::string_view id) const;
  json::object loginResult(const Employee& e, const std::string& token) const;

  // ---- the POS device ----
  Reply tokenRefusal(const Peer& p, std::string why);
  Reply handleDevice(Peer& p, const http::request<http::string_body>& req, const std::string& path);
  Reply orderGet(const DeviceData& dd, const json::object& query);
  std::vector<json::object> catalogue();
  Reply deviceLogin(Peer& p, const json::object& body);

  // ---- the cloud gateway ----
  Reply handleCloud(const http::request<http::string_body>& req, const std::string& path);

  // ---- multicast discovery ----
  static std::optional<asio::ip::address_v4> interfaceAddress(const std::string& name);
  boost::system::error_code openMulticast(Peer& p);
  asio::awaitable<void> multicastLoop(Peer* p, std::shared_ptr<udp::socket> sock);
  bool sendAnnouncement(const Peer& p);

  // ---- lifecycle ----
  void closeEverything();
  // Borrowed pointers, without the cloud when it is not enabled.
  std::vector<Peer*> allPeers();
};

}  // namespace tavo::possim
