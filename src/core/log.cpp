/*
 * Builds each log line before taking the mutex, then writes it under the lock so that lines of
 * different threads don't mix.
 */
#include "core/log.hpp"

#include <ctime>
#include <mutex>
#include <string>

#include "core/os_text.hpp"

namespace tavo {

namespace {
std::mutex logMu;
std::FILE* logSink = nullptr;
}  // namespace

void setLogSink(std::FILE* sink) {
  // Once this returns, no line is still being written to the previous sink.
  std::lock_guard lock(logMu);
  logSink = sink;
}

std::string logTimePrefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  return prefix;
}

void logLine(std::string_view text) {
  std::string line = logTimePrefix(std::time(nullptr));
  line.append(text);
  line += '\n';
  std::lock_guard lock(logMu);
  if (!logSink) {
    writeText(stderr, line);  // a Windows console gets UTF-16, whatever its code page
    return;
  }
  std::fwrite(line.data(), 1, line.size(), logSink);
  // Flushed per line, so a crash loses no finished line.
  std::fflush(logSink);
}

}  // namespace tavo
