#include "http/client_wire.hpp"

#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>

#include "core/ascii.hpp"

namespace tavo::http {

namespace bhttp = boost::beast::http;

namespace {

Result<Target> parseTargetFully(const std::string& url, std::size_t& originLength) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return unexpectedPlain("invalid URL " + url + ": " + u.error().message());
  Target t;
  std::string scheme(u->scheme());
  scheme = ascii::lowerCase(scheme);
  if (scheme == "https")
    t.tls = true;
  else if (scheme != "http")
    return unexpectedPlain("unsupported URL scheme " + scheme);
  t.host = std::string(u->host_address());
  if (t.host.empty()) return unexpectedPlain("URL has no host: " + url);
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : (t.tls ? "443" : "80");
  unsigned long n = 0;
  auto [end, ec] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), n);
  if (ec != std::errc() || end != t.port.data() + t.port.size() || n == 0 || n > 65535)
    return unexpectedPlain("invalid port in URL " + url);
  t.portNumber = static_cast<unsigned short>(n);
  std::string hostText(u->encoded_host_and_port());
  t.hostHeader = hostText;
  t.requestTarget = std::string(u->encoded_path());
  if (t.requestTarget.empty()) t.requestTarget = "/";
  if (u->has_query()) t.requestTarget += "?" + std::string(u->encoded_query());
  t.poolKey = scheme + "://" + t.host + ":" + t.port;
  const auto path = u->encoded_path();
  originLength = path.starts_with('/') ? static_cast<std::size_t>(path.data() - url.data()) : 0;
  return t;
}

// A path and query that can go on the request line as they are: visible ASCII, no fragment.
bool plainRequestTarget(std::string_view rest) {
  if (!rest.starts_with('/')) return false;
  for (char c : rest)
    if (c <= 0x20 || c >= 0x7F || c == '#') return false;
  return true;
}

bool fieldValueSafe(std::string_view v) {
  for (char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

}  // namespace

Result<Target> parseTarget(const std::string& url) {
  struct Last {
    std::string origin;
    Target target;
  };
  thread_local Last last;
  const std::string_view text(url);
  if (!last.origin.empty() && text.starts_with(last.origin) && plainRequestTarget(text.substr(last.origin.size()))) {
    Target t = last.target;
    t.requestTarget = std::string(text.substr(last.origin.size()));
    return t;
  }
  std::size_t originLength = 0;
  auto t = parseTargetFully(url, originLength);
  if (t && originLength > 0) {
    last.origin = url.substr(0, originLength);
    last.target = *t;
    last.target.requestTarget.clear();
  }
  return t;
}

Result<WireRequest> serializeRequest(std::string_view method, const Target& t, const Headers& headers,
                                     std::string body, std::string_view borrowed) {
  const auto verb = bhttp::string_to_verb(method);
  if (verb == bhttp::verb::unknown) return unexpectedPlain("invalid method " + std::string(method));
  WireRequest w;
  w.isHead = verb == bhttp::verb::head;
  w.ownBody = std::move(body);
  w.borrowedBody = borrowed;
  std::size_t size = method.size() + t.requestTarget.size() + t.hostHeader.size() + 96;
  for (const auto& [k, v] : headers.items()) {
    if (!fieldValueSafe(k) || !fieldValueSafe(v)) return unexpectedPlain("invalid value in request header " + k);
    size += k.size() + v.size() + 4;
  }
  std::string& h = w.head;
  h.reserve(size);
  h.append(method).append(" ").append(t.requestTarget).append(" HTTP/1.1\r\nHost: ").append(t.hostHeader);
  h.append("\r\nUser-Agent: tavo-openapi/" TAVO_VERSION "\r\n");
  for (const auto& [k, v] : headers.items()) h.append(k).append(": ").append(v).append("\r\n");
  if (!w.body().empty() || verb == bhttp::verb::post || verb == bhttp::verb::put) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, w.body().size());
    h.append("Content-Length: ").append(digits, end).append("\r\n");
  }
  h.append("\r\n");
  return w;
}

ClientResponse answerHead(const bhttp::response_header<>& head) {
  ClientResponse r;
  r.status = head.result_int();
  for (const auto& f : head) r.headers.add(f.name_string(), f.value());
  return r;
}

}  // namespace tavo::http
