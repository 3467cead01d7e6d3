/*
 * Turns refusals into log lines, holding back repeats of the same kind and client within kInterval
 * and counting them instead. The count goes out with that pair's next line, or through prune when
 * the table is full. Lines are gathered under mu_ and emitted after its release, so a slow sink
 * holds up no other caller.
 */
#include "front/refusal_log.hpp"

#include <vector>

#include "core/log.hpp"

namespace tavo::front {

namespace {

std::string lineFor(std::string_view what, std::string_view client, std::string_view path, std::uint64_t skipped) {
  std::string line(what);
  line += " from ";
  line += client.empty() ? std::string_view("-") : client;
  line += " for ";
  line += path;
  if (skipped) line += " (" + std::to_string(skipped) + " more from this address since the last line)";
  return line;
}

}  // namespace

RefusalLog::RefusalLog(const Clock& clock, Sink sink) : clock_(clock), sink_(std::move(sink)) {}

void RefusalLog::emit(std::string line) {
  if (sink_)
    sink_(line);
  else
    logLine(line);
}

void RefusalLog::prune(TimePoint now, std::vector<std::string>& lines) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.last < kInterval) {
      ++it;
      continue;
    }
    if (it->second.skipped)
      lines.push_back(it->second.what + " from " + it->second.client + ": " + std::to_string(it->second.skipped) +
                      " more since the last line");
    it = entries_.erase(it);
  }
}

void RefusalLog::refused(std::string_view what, std::string_view client, std::string_view path) {
  const TimePoint now = clock_.now();
  std::string key(what);
  key += '|';
  key += client;
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && now - it->second.last < kInterval) {
      Entry& e = it->second;
      // last stays put, so the minute runs from the printed line: after a line at 0 s, refusals at
      // 20 s and 50 s are counted, and one at 60 s prints with "2 more".
      ++e.skipped;
      e.what = what;
      e.client = client;
      e.path = path;
    } else {
      std::uint64_t skipped = it != entries_.end() ? it->second.skipped : 0;
      // Erased once skipped is read and before prune runs, which would otherwise report the same
      // count again.
      if (it != entries_.end()) entries_.erase(it);
      // Many addresses at once: report and forget those whose minute is over before adding one.
      if (entries_.size() >= kMaxEntries) prune(now, lines);
      if (entries_.size() < kMaxEntries) entries_.emplace(key, Entry{now, 0, {}, {}, {}});
      lines.push_back(lineFor(what, client, path, skipped));
    }
  }
  for (auto& l : lines) emit(std::move(l));
}

}  // namespace tavo::front
