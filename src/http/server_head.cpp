#include "http/server_head.hpp"

#include <ctime>

namespace tavo::http {

const std::string& httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t t = std::time(nullptr);
  if (t != cachedAt) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cachedAt = t;
  }
  return cached;
}

bool headerSafe(std::string_view v) {
  return v.find('\r') == std::string_view::npos && v.find('\n') == std::string_view::npos;
}

}  // namespace tavo::http
