#pragma once
// The access log: one line per answered request, in a file that rotates by size so that it can
// run for years on a store computer. Never bodies, query texts or credentials.
#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace spdlog {
class logger;
}

namespace tavo::http {

// The request id of an answer: the caller's X-Request-Id when it is 1 to 64 letters, digits,
// '-', '_' or '.', otherwise a new random one.
std::string requestId(std::string_view given);

struct AccessEntry {
  std::time_t time = 0;
  std::string_view client;  // remote IP address
  std::string_view method;
  std::string_view path;  // the path as sent, without the query
  unsigned status = 0;
  std::size_t bytes = 0;  // answer body bytes
  std::chrono::milliseconds duration{0};
  std::string_view deviceCode;  // x-device-code of a query, or empty
  std::string_view requestId;
};

// "YYYY/MM/DD HH:MM:SS client method path status bytes durationms device requestid" ("-" for an
// empty field); every field is made safe to stand between spaces on one line.
std::string formatAccessLine(const AccessEntry& e);

class AccessLog {
 public:
  static constexpr std::size_t kMaxFileBytes = 10 * 1024 * 1024;
  static constexpr std::size_t kOldFiles = 5;

  // Opens (or creates) the file; old files are name.1.ext (the newest) to name.5.ext. clock paces
  // the reports of failing writes and must outlive the log.
  static Result<std::unique_ptr<AccessLog>> open(const std::string& path, std::size_t maxFileBytes = kMaxFileBytes,
                                                 std::size_t oldFiles = kOldFiles, const Clock& clock = systemClock());
  ~AccessLog();
  // Safe to call from any thread; a failing write is reported on the process log, not to the caller.
  void write(const AccessEntry& e);

 private:
  explicit AccessLog(std::shared_ptr<spdlog::logger> logger);
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace tavo::http
