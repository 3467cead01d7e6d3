#include "http/framing.hpp"

#include <boost/url/parse.hpp>
#include <algorithm>
#include <array>

#include "core/ascii.hpp"
#include "http/token.hpp"

namespace tavo::http {

namespace {

using Verdict = HeadCheck::Verdict;

// A control character other than tab (and CR, which the line rules judge), or DEL.
bool isForbiddenControl(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\r') || c == 0x7f; }

// "METHOD SP target SP HTTP/d.d" without its line end.
bool requestLineValid(std::string_view line) {
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  for (char c : line.substr(0, sp1))
    if (!isTokenChar(c)) return false;
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  for (char c : line.substr(sp1 + 1, sp2 - sp1 - 1))
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  std::string_view version = line.substr(sp2 + 1);
  return version.size() == 8 && version.starts_with("HTTP/") && version[6] == '.' && version[5] >= '0' &&
         version[5] <= '9' && version[7] >= '0' && version[7] <= '9';
}

// A field line without its line end: name ":" OWS value OWS.
bool fieldLineValid(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : line.substr(0, colon))
    if (!isTokenChar(c)) return false;
  for (char c : line.substr(colon + 1))
    if (isForbiddenControl(static_cast<unsigned char>(c))) return false;
  return true;
}

// Whether a line that has not ended yet can still become a valid one: no CR but as its last byte,
// no forbidden control character, and for a field line, a name so far made of token characters.
bool partialLineValid(std::string_view part, bool requestLine) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(part[i]);
    if (c == '\r' && i + 1 != part.size()) return false;
    if (isForbiddenControl(c) || (requestLine && c == '\t')) return false;
  }
  if (requestLine || part.empty()) return true;
  if (part[0] == ' ' || part[0] == '\t') return false;  // a folded line
  auto colon = part.find(':');
  for (char c : part.substr(0, colon == std::string_view::npos ? part.size() : colon)) {
    if (c == '\r') break;
    if (!isTokenChar(c)) return false;
  }
  return true;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

HeadCheck checkHead(std::string_view data) {
  std::size_t pos = 0;
  while (pos < data.size() && (data[pos] == '\r' || data[pos] == '\n')) {
    // Only whole empty lines are skipped: a CR must be followed by its LF.
    if (data[pos] == '\r' && pos + 1 < data.size() && data[pos + 1] != '\n') return {Verdict::bad};
    ++pos;
  }
  bool requestLine = true;
  for (;;) {
    const std::string_view rest = data.substr(pos);
    const auto eol = rest.find('\n');
    if (eol == std::string_view::npos) {
      if (!partialLineValid(rest, requestLine)) return {Verdict::bad};
      return {Verdict::incomplete};
    }
    std::string_view line = rest.substr(0, eol);
    if (!line.ends_with('\r')) return {Verdict::bad};  // a bare LF
    line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return {Verdict::bad};  // a bare CR
    pos += eol + 1;
    if (requestLine) {
      if (!requestLineValid(line)) return {Verdict::bad};
      requestLine = false;
      continue;
    }
    if (line.empty()) return {Verdict::ok, pos};
    if (line[0] == ' ' || line[0] == '\t') return {Verdict::bad};  // obs-fold
    if (!fieldLineValid(line)) return {Verdict::bad};
  }
}

bool transferEncodingAccepted(const std::string_view* values, std::size_t count, unsigned version) {
  if (count == 0) return true;
  if (version < 11) return false;
  std::size_t codings = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view v = values[i];
    for (;;) {
      const auto comma = v.find(',');
      const std::string_view item = trimOWS(v.substr(0, comma));
      // Empty list elements are allowed by the list syntax and carry nothing.
      if (!item.empty()) {
        if (!ascii::iequals(item, "chunked")) return false;
        ++codings;
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return codings == 1;
}

namespace {
// A name or IPv4 address of letters, digits, dots and hyphens with an optional port: what almost
// every client sends, and a valid authority without user information by its characters alone.
bool plainHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}
bool plainHost(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && plainHostChar(v[i])) ++i;
  if (i == 0) return false;
  if (i == v.size()) return true;
  if (v[i] != ':' || i + 1 == v.size()) return false;
  for (++i; i < v.size(); ++i)
    if (v[i] < '0' || v[i] > '9') return false;
  return true;
}
}  // namespace

bool hostAccepted(std::string_view value) {
  value = trimOWS(value);
  if (value.empty() || plainHost(value)) return true;
  auto authority = boost::urls::parse_authority(value);
  return authority && !authority->has_userinfo();
}

std::optional<Request> assembleRequest(const boost::beast::http::request_header<>& head) {
  namespace bhttp = boost::beast::http;
  // Every HTTP/1.1 request names exactly one Host, a valid one; no request may name more than
  // one. A body is framed by its length or by chunks, and nothing else: any other transfer
  // coding leaves where the body ends in doubt.
  const std::size_t hosts = head.count(bhttp::field::host);
  std::array<std::string_view, 4> codings;
  std::size_t codingLines = 0;
  for (const auto& f : head)
    if (f.name() == bhttp::field::transfer_encoding) codings[std::min(codingLines++, codings.size() - 1)] = f.value();
  if (hosts > 1 || (hosts == 0 && head.version() >= 11) || (hosts == 1 && !hostAccepted(head[bhttp::field::host])) ||
      codingLines > codings.size() || !transferEncodingAccepted(codings.data(), codingLines, head.version()))
    return std::nullopt;
  Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  if (req.target.starts_with('/') && req.target.find_first_of("%?#") == std::string::npos) {
    // The common case needs no URL parser: a plain path with nothing to decode.
    req.rawPath = req.path = req.target;
  } else {
    auto url = boost::urls::parse_uri_reference(req.target);
    if (!url || req.target.empty()) return std::nullopt;
    req.rawPath = std::string(url->encoded_path());
    req.path = std::string(url->path());
    req.rawQuery = std::string(url->encoded_query());
  }
  for (const auto& f : head) req.headers.add(f.name_string(), f.value());
  return req;
}

}  // namespace tavo::http
