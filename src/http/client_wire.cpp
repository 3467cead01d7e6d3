/*
 * Turns a URL and headers into the bytes of an HTTP/1.1 request, and received bytes back into a
 * status, fields and a decoded body, doing no I/O itself. On the way out, the parsed target
 * supplies the request line and Host for the serializer. On the way back, a caller first finds
 * where the head ends, then parses that head, and the framing it reports decides how the body is
 * read; the chunked decoder serves one of those framings. The only state kept between calls is a
 * per-thread record of the last origin and the decoder's own progress.
 */
#include "http/client_wire.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <cstring>

#include "core/ascii.hpp"
#include "http/token.hpp"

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
  // The URL grammar allows a port of any number of digits, so 0, 70000 and values too large for n
  // are refused here, before the narrowing cast.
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
  // The parsed view points into url's own buffer, so subtracting the two pointers gives an offset;
  // this holds only while url is the very string that was parsed.
  originLength = path.starts_with('/') ? static_cast<std::size_t>(path.data() - url.data()) : 0;
  return t;
}

// A path and query that can go on the request line as they are: visible ASCII, no fragment.
bool plainRequestTarget(std::string_view rest) {
  if (!rest.starts_with('/')) return false;
  // Bytes from 0x80 up are refused whether char is signed (they are negative, so below 0x20) or
  // unsigned (they are above 0x7F).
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
  // One entry for each thread, so no lock is needed; a URL with another origin replaces it.
  thread_local Last last;
  const std::string_view text(url);
  if (!last.origin.empty() && text.starts_with(last.origin) && plainRequestTarget(text.substr(last.origin.size()))) {
    Target t = last.target;
    t.requestTarget = std::string(text.substr(last.origin.size()));
    return t;
  }
  std::size_t originLength = 0;
  auto t = parseTargetFully(url, originLength);
  // A URL that fails to parse or has no path leaves the earlier entry in place.
  if (t && originLength > 0) {
    last.origin = url.substr(0, originLength);
    last.target = *t;
    // The kept target carries only what belongs to the origin; each hit fills in its own path and
    // query.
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
  // An own body that is not empty wins over the borrowed one. The borrowed bytes are not copied
  // and must outlive the returned request.
  w.ownBody = std::move(body);
  w.borrowedBody = borrowed;
  std::size_t size = method.size() + t.requestTarget.size() + t.hostHeader.size() + 96;
  for (const auto& [k, v] : headers.items()) {
    // Names and values are all checked before the head is built, so a refusal never leaves a
    // half-written one.
    if (!fieldValueSafe(k) || !fieldValueSafe(v)) return unexpectedPlain("invalid value in request header " + k);
    size += k.size() + v.size() + 4;
  }
  std::string& h = w.head;
  h.reserve(size);
  h.append(method).append(" ").append(t.requestTarget).append(" HTTP/1.1\r\nHost: ").append(t.hostHeader);
  h.append("\r\nUser-Agent: tavo-openapi/" TAVO_VERSION "\r\n");
  for (const auto& [k, v] : headers.items()) h.append(k).append(": ").append(v).append("\r\n");
  if (!w.body().empty() || verb == bhttp::verb::post || verb == bhttp::verb::put) {
    // A 64-bit size has at most 20 digits, so the conversion cannot run out of room and ec needs
    // no check.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, w.body().size());
    h.append("Content-Length: ").append(digits, end).append("\r\n");
  }
  h.append("\r\n");
  return w;
}

namespace {

using boost::system::error_code;
using herr = bhttp::error;

bool digit(char c) { return c >= '0' && c <= '9'; }

// Takes an unsigned char so that bytes from 0x80 up pass as text instead of comparing as negative
// control characters.
bool fieldValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

std::string_view trimSpace(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Calls f for each element of a comma-separated list, its white space trimmed; empty elements
// are passed on as empty.
template <class F>
void eachListItem(std::string_view v, F f) {
  // "a,,b" gives "a", "" and "b"; an empty list still calls f once, with an empty element.
  for (;;) {
    const auto comma = v.find(',');
    f(trimSpace(v.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    v.remove_prefix(comma + 1);
  }
}

// n counts only when this returns true: "12x" stores 12 and is still refused. Numbers beyond 64
// bits are refused too.
bool wholeNumber(std::string_view t, std::uint64_t& n) {
  if (t.empty()) return false;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  return ec == std::errc() && end == t.data() + t.size() && t[0] != '+' && t[0] != '-';
}

}  // namespace

std::size_t answerHeadEnd(std::string_view bytes, std::size_t from) {
  // The blank line may straddle two reads, so the search steps back three bytes: with 100 bytes
  // searched and "\r\n\r" at their end, it resumes at 97. from must not exceed the size of bytes.
  std::size_t at = from >= 3 ? from - 3 : 0;
  for (;;) {
    const void* cr = std::memchr(bytes.data() + at, '\r', bytes.size() - at);
    if (!cr) return 0;
    at = static_cast<std::size_t>(static_cast<const char*>(cr) - bytes.data());
    if (bytes.size() - at < 4) return 0;
    if (bytes.compare(at, 4, "\r\n\r\n") == 0) return at + 4;
    ++at;
  }
}

std::expected<AnswerHead, error_code> parseAnswerHead(std::string_view head, bool headRequest) {
  auto fail = [](herr e) { return std::unexpected(error_code(e)); };
  AnswerHead a;
  // Status line: HTTP/d.d SP 3DIGIT [SP reason] CRLF
  auto eol = head.find("\r\n");
  if (eol == std::string_view::npos) return fail(herr::bad_line_ending);
  std::string_view line = head.substr(0, eol);
  // The length is tested first: 12 is the size of "HTTP/1.1 200", so every fixed index up to 11
  // below is in range.
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || !digit(line[5]) || line[6] != '.' ||
      !digit(line[7]))
    return fail(herr::bad_version);
  const int version = (line[5] - '0') * 10 + (line[7] - '0');
  if (line[8] != ' ' || !digit(line[9]) || !digit(line[10]) || !digit(line[11]) ||
      (line.size() > 12 && line[12] != ' '))
    return fail(herr::bad_status);
  const unsigned status = static_cast<unsigned>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
  if (status < 100) return fail(herr::bad_status);
  // A line of exactly 12 characters has no reason phrase; the min keeps substr from starting past
  // its end, which would throw.
  for (unsigned char c : line.substr(std::min<std::size_t>(line.size(), 13)))
    if (!fieldValueChar(c)) return fail(herr::bad_reason);
  a.response.status = status;

  // One field a line at most (a folded one spans two): room for all of them at once.
  std::size_t lines = 0;
  // The blank line is counted as well, so this is an upper bound.
  for (auto i = head.find("\r\n", eol + 2); i != std::string_view::npos; i = head.find("\r\n", i + 2)) ++lines;
  a.response.headers.reserve(lines);
  bool chunked = false, hasLength = false, close = false, keepAliveToken = false;
  std::uint64_t length = 0;
  std::size_t at = eol + 2;
  while (at < head.size()) {
    eol = head.find("\r\n", at);
    if (eol == std::string_view::npos) return fail(herr::bad_line_ending);
    if (eol == at) break;  // the blank line
    line = head.substr(at, eol - at);
    at = eol + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isToken(line.substr(0, colon))) return fail(herr::bad_field);
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    for (unsigned char c : value)
      if (!fieldValueChar(c)) return fail(herr::bad_value);
    // value is a view into head, or into folded once a fold is read, so folded has to live until
    // the field is added.
    value = trimSpace(value);
    // A line folded onto the next (obsolete) is one value, the fold read as one space.
    std::string folded;
    while (at < head.size() && (head[at] == ' ' || head[at] == '\t')) {
      eol = head.find("\r\n", at);
      if (eol == std::string_view::npos) return fail(herr::bad_line_ending);
      const std::string_view more = head.substr(at, eol - at);
      for (unsigned char c : more)
        if (!fieldValueChar(c)) return fail(herr::bad_value);
      // The first fold copies the value so far; later folds append to that copy. value is pointed
      // at it again each time, since appending may move the buffer.
      if (folded.empty()) folded = value;
      if (!trimSpace(more).empty()) folded.append(folded.empty() ? "" : " ").append(trimSpace(more));
      value = folded;
      at = eol + 2;
    }
    if (ascii::iequals(name, "Content-Length")) {
      if (chunked) return fail(herr::bad_content_length);
      bool bad = false;
      // length and hasLength outlive the field, so repeats are compared within one list and across
      // fields alike: "5, 5" passes, "5, 6" fails, and so does an empty element.
      eachListItem(value, [&](std::string_view item) {
        std::uint64_t n = 0;
        if (!wholeNumber(item, n) || (hasLength && n != length)) {
          bad = true;
          return;
        }
        length = n;
        hasLength = true;
      });
      if (bad) return fail(herr::bad_content_length);
    } else if (ascii::iequals(name, "Transfer-Encoding")) {
      if (chunked || hasLength) return fail(herr::bad_transfer_encoding);
      std::string_view last;
      // Only the last coding named decides: "gzip, chunked" is chunked, "chunked, gzip" is not.
      eachListItem(value, [&](std::string_view item) {
        if (!item.empty()) last = item;
      });
      chunked = ascii::iequals(last, "chunked");
    } else if (ascii::iequals(name, "Connection")) {
      eachListItem(value, [&](std::string_view item) {
        close = close || ascii::iequals(item, "close");
        keepAliveToken = keepAliveToken || ascii::iequals(item, "keep-alive");
      });
    }
    a.response.headers.add(name, value);
  }
  // The order matters: an answer to HEAD or a 204 may carry Content-Length without any body
  // following, so these cases come before the fields are consulted.
  if (headRequest || status / 100 == 1 || status == 204 || status == 304)
    a.framing = AnswerFraming::none;
  else if (chunked)
    a.framing = AnswerFraming::chunked;
  else if (hasLength) {
    a.framing = length == 0 ? AnswerFraming::none : AnswerFraming::length;
    a.length = length;
  } else
    a.framing = AnswerFraming::untilClose;
  // HTTP/1.1 (version 11) stays open unless told to close; 1.0 needs an explicit keep-alive. A
  // body that ends with the connection rules out reuse in both.
  a.keepAlive = a.framing != AnswerFraming::untilClose && (version >= 11 ? !close : keepAliveToken && !close);
  return a;
}

// The caller drops the bytes used and passes the rest again with whatever arrives next, always
// with the same body. "4\r\nWiki\r\n0\r\n\r\n" goes through size, data, dataEnd, size and trailer
// to done, uses all 14 bytes and appends "Wiki"; bytes after that stay unused.
std::size_t ChunkedBody::feed(std::string_view bytes, std::string& body, error_code& ec) {
  ec = {};
  constexpr std::size_t kMaxLine = 4096;  // a chunk's size line or a trailer field
  std::size_t at = 0;
  while (state_ != State::done) {
    if (state_ == State::data) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - at));
      // left_ is never 0 in this state, so n is 0 only when the input has run out.
      if (n == 0) return at;
      body.append(bytes.data() + at, n);
      at += n;
      left_ -= n;
      if (left_ == 0) state_ = State::dataEnd;
      continue;
    }
    const auto eol = bytes.find("\r\n", at);
    if (eol == std::string_view::npos) {
      // An unfinished line is not consumed, so without this bound a peer that never ends it would
      // make the caller's buffer grow on and on.
      if (bytes.size() - at > kMaxLine) ec = herr::bad_chunk;
      return at;
    }
    const std::string_view line = bytes.substr(at, eol - at);
    at = eol + 2;
    switch (state_) {
      case State::size: {
        std::size_t i = 0;
        std::uint64_t n = 0;
        while (i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i]))) {
          // Multiplying by 16 shifts out the top four bits, so they must still be clear; leading
          // zeros do no harm.
          if (n > (std::uint64_t(-1) >> 4)) {
            ec = herr::bad_chunk;
            return at;
          }
          const char c = line[i++];
          // Setting bit 0x20 lowers a letter's case, so "1a" and "1A" both give 26.
          n = n * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        if (i == 0) {
          ec = herr::bad_chunk;
          return at;
        }
        std::size_t j = i;
        while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
        if (j < line.size() && line[j] != ';') {  // only extensions may follow the size
          ec = herr::bad_chunk;
          return at;
        }
        // Checked against the announced size, before any of the chunk is stored: with a limit of
        // 100 and 90 bytes held, a chunk of 10 passes and 11 fails. The min keeps the subtraction
        // from wrapping if body is already over the limit.
        if (n > maxBody_ - std::min(maxBody_, body.size())) {
          ec = herr::body_limit;
          return at;
        }
        left_ = n;
        state_ = n == 0 ? State::trailer : State::data;
        break;
      }
      case State::dataEnd:
        // The chunk's data must be followed at once by its line end; anything before it means the
        // announced size was wrong.
        if (!line.empty()) {
          ec = herr::bad_chunk;
          return at;
        }
        state_ = State::size;
        break;
      case State::trailer:
        // Trailer fields are read past and dropped; the empty line ends the body.
        if (line.empty()) state_ = State::done;
        break;
      default:
        break;
    }
  }
  return at;
}

}  // namespace tavo::http
