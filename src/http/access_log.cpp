#include "http/access_log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <atomic>
#include <spdlog/sinks/rotating_file_sink.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "core/log.hpp"
#include "core/os_text.hpp"
#include "core/random.hpp"

namespace tavo::http {

namespace {

bool requestIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// One space-free, printable field: other bytes percent-encoded, at most 64 bytes of input kept.
void appendField(std::string& out, std::string_view v) {
  static constexpr char hex[] = "0123456789ABCDEF";
  if (v.empty()) {
    out += '-';
    return;
  }
  if (v.size() > 64) v = v.substr(0, 64);
  for (unsigned char c : v) {
    if (c > 0x20 && c < 0x7f && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

}  // namespace

std::string requestId(std::string_view given) {
  if (!given.empty() && given.size() <= 64) {
    bool ok = true;
    for (char c : given) ok = ok && requestIdChar(c);
    if (ok) return std::string(given);
  }
  return correlationID();
}

std::string formatAccessLine(const AccessEntry& e) {
  std::string line = logTimePrefix(e.time);
  line.reserve(line.size() + 160 + e.path.size());
  appendField(line, e.client);
  line += ' ';
  appendField(line, e.method);
  line += ' ';
  // The path as sent is already free of spaces and control bytes; it is kept whole.
  for (unsigned char c : e.path) line += (c > 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  if (e.path.empty()) line += '-';
  line += ' ';
  line += std::to_string(e.status);
  line += ' ';
  line += std::to_string(e.bytes);
  line += ' ';
  line += std::to_string(e.duration.count());
  line += "ms ";
  appendField(line, e.deviceCode);
  line += ' ';
  appendField(line, e.requestId);
  return line;
}

AccessLog::AccessLog(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}
AccessLog::~AccessLog() = default;

Result<std::unique_ptr<AccessLog>> AccessLog::open(const std::string& path, std::size_t maxFileBytes,
                                                   std::size_t oldFiles, const Clock& clock) {
  try {
    spdlog::file_event_handlers events;
#if !defined(_WIN32)
    // Client addresses and request ids are the operators' business: readable by the service's
    // group at most, for every file the rotation starts.
    events.after_open = [](const spdlog::filename_t&, std::FILE* file) { ::fchmod(::fileno(file), 0640); };
#endif
#if defined(_WIN32)
    const spdlog::filename_t file = wideFromUTF8(path);  // built with wide file names
#else
    const spdlog::filename_t& file = path;
#endif
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, maxFileBytes, oldFiles, false, events);
    // The lines are made by formatAccessLine; the logger only writes, rotates and flushes them.
    auto logger = std::make_shared<spdlog::logger>("access", std::move(sink));
    // Lines end in a line feed on every platform (spdlog's default on Windows is CR LF).
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    // A full disk must not fill the process log with one line per request.
    logger->set_error_handler([&clock,
                               last = std::make_shared<std::atomic<std::int64_t>>(0)](const std::string& message) {
      const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
      std::int64_t before = last->load();
      if (now - before < 60 || !last->compare_exchange_strong(before, now)) return;
      logLine("access log: " + message);
    });
    return std::unique_ptr<AccessLog>(new AccessLog(std::move(logger)));
  } catch (const std::exception& e) {
    return unexpectedPlain("access log " + path + ": " + e.what());
  }
}

void AccessLog::write(const AccessEntry& e) {
  const std::string line = formatAccessLine(e);
  logger_->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace tavo::http
