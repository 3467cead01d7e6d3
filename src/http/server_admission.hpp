#pragma once
// Which connections the server takes: its caps on connections open, in all and from one address,
// and the connections it has taken. At the total cap the connection idle longest between requests
// is closed to make room.
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "http/server.hpp"
#include "http/server_connection.hpp"

namespace tavo::http {

enum class Admitted { yes, stopping, overAddressCap, overTotalCap };

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  // Resolves the caps of settings (see ServerSettings::maxConnections).
  explicit Admission(const ServerSettings& settings);

  // Counts conn in, or says why not. Once stopping is set every connection is refused.
  Admitted admit(const std::shared_ptr<ServerConnection>& conn, const std::string& address,
                 const std::atomic<bool>& stopping);
  // Counts out a connection that was admitted.
  void leave(const std::shared_ptr<ServerConnection>& conn, const std::string& address);
  // Logs a refusal over a cap: at most one line a minute, however many connections are refused.
  void logRefusal(const std::string& address, Admitted why);

  // Calls f for every connection counted in (under the lock); returns how many there were.
  std::size_t forEach(const std::function<void(const std::shared_ptr<ServerConnection>&)>& f) const;
  std::size_t count() const;

 private:
  // At the total cap: picks the connection idle longest between requests and has it closed. False
  // when none is idle. Under mu_.
  bool makeRoom();

  std::size_t connectionCap_ = 0;
  std::size_t addressCap_ = 0;
  mutable std::mutex mu_;
  std::set<std::shared_ptr<ServerConnection>> conns_;
  std::map<std::string, std::size_t, std::less<>> perAddress_;  // open connections by address
  std::size_t evicting_ = 0;  // connections chosen to make room that have not gone yet
  // When a refusal was last logged (steady ticks), and those refused since without a line.
  std::atomic<std::chrono::steady_clock::rep> refusalLoggedAt_{0};
  std::atomic<std::size_t> refusalsUnlogged_{0};
};

}  // namespace tavo::http
