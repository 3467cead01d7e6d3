/*
 * Builds a response's status line and headers as one string, to be sent ahead of the body. The
 * length comes from the body itself, and the date text is cached per thread, so it needs no lock.
 */
#include "http/server_head.hpp"

#include <boost/beast/http/status.hpp>
#include <ctime>
#include <string_view>

namespace tavo::http {

namespace {

bool headerSafe(std::string_view v) {
  return v.find('\r') == std::string_view::npos && v.find('\n') == std::string_view::npos;
}

}  // namespace

// The reference is to this thread's cache, whose text a later call may replace: copy it to keep
// it.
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

bool bodyless(unsigned status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

std::string responseHead(const Response& r, unsigned version, bool keepAlive) {
  // Made in one allocation: the fixed block (the security headers, some 300 bytes) is most of it.
  std::size_t size = 128 + r.fixedHeaders.size();
  for (const auto& [k, v] : r.headers.items()) size += k.size() + v.size() + 4;
  std::string out;
  out.reserve(size);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(r.status));
  out += "\r\n";
  out += r.fixedHeaders;
  bool hasDate = false;
  for (const auto& [k, v] : r.headers.items()) {
    if (!headerSafe(k) || !headerSafe(v)) continue;  // never let a value split the answer
    if (iequals(k, "Content-Length") || iequals(k, "Connection")) continue;
    // Reached only by headers that are sent, so a dropped Date still gets the generated one.
    hasDate = hasDate || iequals(k, "Date");
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!hasDate) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  // The length is that of r.body even when the caller sends the head alone, as for HEAD.
  if (!bodyless(r.status)) {
    out += "Content-Length: ";
    out += std::to_string(r.body.size());
    out += "\r\n";
  }
  // HTTP/1.1 keeps connections open by default, so only 1.0 needs keep-alive spelled out.
  if (!keepAlive)
    out += "Connection: close\r\n";
  else if (version == 10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

}  // namespace tavo::http
