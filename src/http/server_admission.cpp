#include "http/server_admission.hpp"

#include <boost/asio/post.hpp>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "core/log.hpp"

namespace tavo::http {

namespace asio = boost::asio;
using steady = std::chrono::steady_clock;

namespace {

// The most an open connection is taken to cost, buffers and state: a plain one between requests
// takes about 6 kB, one reading a body up to 80 kB more for the while; one over TLS about 80 kB
// more for the TLS stream (asio's and OpenSSL's record buffers), whatever it is doing.
constexpr std::size_t kPlainConnectionCost = 16 * 1024;
constexpr std::size_t kTLSConnectionCost = 96 * 1024;

// Connections at once: as many as the memory set aside for them holds. Every one takes a
// descriptor too, and the service keeps a reserve for its own files, its calls to devices and the
// gateway, and discovery's sockets.
std::size_t defaultConnectionCap(std::size_t memory, bool tls) {
  const std::size_t byMemory = std::max<std::size_t>(memory / (tls ? kTLSConnectionCost : kPlainConnectionCost), 16);
#if defined(_WIN32)
  return std::min<std::size_t>(byMemory, 16384);
#else
  constexpr std::size_t kReserve = 128;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::min<std::size_t>(byMemory, 16384);
  return std::min(byMemory, std::max<std::size_t>(static_cast<std::size_t>(limit.rlim_cur), 2 * kReserve) - kReserve);
#endif
}

}  // namespace

Admission::Admission(const ServerSettings& settings) {
  connectionCap_ = settings.maxConnections ? settings.maxConnections
                                           : defaultConnectionCap(settings.connectionMemory, settings.tls != nullptr);
  // With the cap derived, no one address takes more than a quarter of it.
  addressCap_ = settings.maxConnections
                    ? settings.maxConnectionsPerAddress
                    : std::min(settings.maxConnectionsPerAddress, std::max<std::size_t>(connectionCap_ / 4, 1));
}

Admitted Admission::admit(const std::shared_ptr<ServerConnection>& conn, const std::string& address,
                          const std::atomic<bool>& stopping) {
  std::lock_guard lock(mu_);
  if (stopping) return Admitted::stopping;
  auto& fromAddress = perAddress_[address];
  Admitted verdict = Admitted::yes;
  if (fromAddress >= addressCap_)
    verdict = Admitted::overAddressCap;
  else if (conns_.size() - evicting_ >= connectionCap_ && !makeRoom())
    verdict = Admitted::overTotalCap;
  if (verdict != Admitted::yes) {
    if (fromAddress == 0) perAddress_.erase(address);
    return verdict;
  }
  ++fromAddress;
  conns_.insert(conn);
  return verdict;
}

void Admission::leave(const std::shared_ptr<ServerConnection>& conn, const std::string& address) {
  std::lock_guard lock(mu_);
  if (conn->evicted) --evicting_;
  conns_.erase(conn);
  if (auto it = perAddress_.find(address); it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

void Admission::logRefusal(const std::string& address, Admitted why) {
  const auto now = steady::now().time_since_epoch().count();
  auto last = refusalLoggedAt_.load();
  const auto minute = std::chrono::duration_cast<steady::duration>(std::chrono::minutes(1)).count();
  if ((last != 0 && now - last < minute) || !refusalLoggedAt_.compare_exchange_strong(last, now)) {
    ++refusalsUnlogged_;
    return;
  }
  const bool total = why == Admitted::overTotalCap;
  std::string line = "connection from " + address + " refused: too many " +
                     (total ? "open connections" : "connections from one address") + " (at most " +
                     std::to_string(total ? connectionCap_ : addressCap_) + ")";
  if (auto more = refusalsUnlogged_.exchange(0)) line += "; " + std::to_string(more) + " more refused before it";
  logLine(line);
}

std::size_t Admission::forEach(const std::function<void(const std::shared_ptr<ServerConnection>&)>& f) const {
  std::lock_guard lock(mu_);
  for (const auto& c : conns_) f(c);
  return conns_.size();
}

std::size_t Admission::count() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

bool Admission::makeRoom() {
  std::shared_ptr<ServerConnection> oldest;
  steady::rep oldestSince = 0;
  for (const auto& c : conns_) {
    const auto since = c->keptIdleSince.load();
    if (since != 0 && !c->evicted && !c->closed && (!oldest || since < oldestSince)) {
      oldest = c;
      oldestSince = since;
    }
  }
  if (!oldest) return false;
  oldest->evicted = true;
  ++evicting_;
  // Closed on its own loop; one that has begun a request meanwhile is served on and counts again.
  asio::post(oldest->stream.get_executor(), [c = oldest, self = shared_from_this()] {
    if (c->keptIdleSince != 0) {
      c->close();
      return;
    }
    std::lock_guard lock(self->mu_);
    if (c->evicted.exchange(false)) --self->evicting_;
  });
  return true;
}

}  // namespace tavo::http
