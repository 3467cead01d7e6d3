#include "http/access_log.hpp"

#include <spdlog/details/file_helper.h>
#include <spdlog/details/os.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <atomic>
#include <mutex>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <cstring>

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

// Size rotation that never drops lines. spdlog's own rotating sink empties the current file when a
// rename fails twice, which on Windows happens whenever a viewer, a scanner or a backup agent holds
// one of the files open: the requests logged there would be gone. This one keeps appending to the
// current file and tries again after another tenth of the size limit.
class KeepingRotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  KeepingRotatingSink(spdlog::filename_t base, std::size_t maxSize, std::size_t maxFiles,
                      const spdlog::file_event_handlers& events)
      : base_(std::move(base)), maxSize_(maxSize), maxFiles_(maxFiles), file_(events) {
    file_.open(base_, false);
    size_ = file_.size();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string failure;
    if (size_ + formatted.size() > nextRotation()) {
      file_.flush();
      if (file_.size() > 0) failure = rotate();
    }
    file_.write(formatted);
    size_ += formatted.size();
    if (!failure.empty()) spdlog::throw_spdlog_ex(failure);  // reported through the error handler
  }
  void flush_() override { file_.flush(); }

 private:
  std::size_t nextRotation() const { return retryAt_ ? retryAt_ : maxSize_; }

  // Moves each file one number up (the oldest is dropped) and starts a new current file; returns
  // why it could not, having reopened the current file for appending then.
  std::string rotate() {
    namespace os = spdlog::details::os;
    using Sink = spdlog::sinks::rotating_file_sink_st;
    file_.close();
    std::string failure;
    for (std::size_t i = maxFiles_; i > 0 && failure.empty(); --i) {
      const spdlog::filename_t from = Sink::calc_filename(base_, i - 1), to = Sink::calc_filename(base_, i);
      if (!os::path_exists(from)) continue;
      bool moved = false;
      for (int attempt = 0; attempt < 3 && !moved; ++attempt) {
        if (attempt) os::sleep_for_millis(100);
        (void)os::remove(to);  // Windows renames onto no existing file
        moved = os::rename(from, to) == 0;
      }
      if (!moved)
        failure = "rotation: cannot rename " + os::filename_to_str(from) + " to " + os::filename_to_str(to) + " (" +
                  std::strerror(errno) + "); lines go on in the current file";
    }
    file_.open(base_, false);
    size_ = file_.size();
    retryAt_ = failure.empty() ? 0 : size_ + std::max<std::size_t>(maxSize_ / 10, 1);
    return failure;
  }

  spdlog::filename_t base_;
  std::size_t maxSize_, maxFiles_;
  spdlog::details::file_helper file_;
  std::size_t size_ = 0;
  std::size_t retryAt_ = 0;  // after a failed rotation: the size at which to try again
};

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
    auto sink = std::make_shared<KeepingRotatingSink>(file, maxFileBytes, oldFiles, events);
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
