#pragma once
// Log lines about refused callers (wrong Basic credentials, the password limiter) that a flood
// cannot turn into a flood of lines: at most one line per kind and client address per minute,
// with the number of refusals left out since the last line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"

namespace tavo::front {

class RefusalLog {
 public:
  using Sink = std::function<void(std::string_view)>;
  static constexpr auto kInterval = std::chrono::minutes(1);
  static constexpr std::size_t kMaxEntries = 4096;

  // sink: where lines go (the process log unless a test gives another).
  explicit RefusalLog(const Clock& clock, Sink sink = {});
  // what: the refusal, e.g. "refused OpenAPI Basic credentials"; client: the remote address;
  // path: the path as sent (no query text).
  void refused(std::string_view what, std::string_view client, std::string_view path);

 private:
  struct Entry {
    TimePoint last;
    std::uint64_t skipped = 0;
    std::string what, client, path;  // of the latest refusal left out
  };
  void emit(std::string line);
  // Drops entries whose minute has passed, reporting what they left out. mu_ held.
  void prune(TimePoint now, std::vector<std::string>& lines);

  const Clock& clock_;
  Sink sink_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tavo::front
