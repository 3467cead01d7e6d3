/*
 * Answers requests for the console's files from a table built once, on first use. An entry holds
 * the plain bytes and perhaps a gzip form; the request's headers choose the form, then decide
 * between the whole file, a 304, a part of it or a range error. The form is settled first because
 * the entity tag sent and compared must belong to it.
 */
#include "front/static_files.hpp"

#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/ascii.hpp"
#include "core/crypto.hpp"
#include "front/web_assets.hpp"

namespace tavo::front {

namespace {

struct Entry {
  std::string_view content;
  std::string etag;
  std::string_view type;
  std::string_view gzip;  // empty: no compressed form
  std::string gzipEtag;
};

std::string_view contentType(std::string_view name) {
  // The last dot decides, so "app.min.js" is looked up as ".js". The match is case-sensitive, and
  // a name without a dot gets application/octet-stream.
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  static const std::unordered_map<std::string_view, std::string_view> types{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".map", "application/json"},
  };
  auto it = types.find(ext);
  return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

const std::unordered_map<std::string_view, Entry>& table() {
  // Initialised once even if several threads arrive together, and constant afterwards, so lookups
  // need no lock.
  static const auto files = [] {
    std::unordered_map<std::string_view, Entry> m;
    for (const auto& f : webFiles()) {
      // The first 32 of the hash's 64 hex digits. The gzip form adds a suffix to them, since a
      // strong tag must differ wherever the bytes sent differ.
      const std::string hash = crypto::hex(crypto::sha256(f.content)).substr(0, 32);
      m.emplace(f.name, Entry{f.content, "\"" + hash + "\"", contentType(f.name), f.gzip,
                              f.gzip.empty() ? std::string() : "\"" + hash + "-gzip\""});
    }
    return m;
  }();
  return files;
}

// Whether Accept-Encoding takes gzip: a "gzip" (or "x-gzip", or "*") coding whose q is not 0.
bool acceptsGzip(std::string_view list) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  // Kept apart because a named coding outweighs the wildcard in either order: "gzip;q=0, *" leaves
  // gzip false and any true, and the result is false. With neither present, as for an empty
  // header, the plain form is sent.
  std::optional<bool> gzip, any;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    auto semi = item.find(';');
    const std::string coding = ascii::lowerCase(trim(item.substr(0, semi)));
    bool allowed = true;
    if (semi != std::string_view::npos) {
      const std::string param = ascii::lowerCase(trim(item.substr(semi + 1)));
      if (param.starts_with("q=")) {
        // q=0, q=0.0, q=0.000: refused.
        const std::string_view q = std::string_view(param).substr(2);
        allowed = q.find_first_not_of("0.") != std::string_view::npos || q.empty();
      }
    }
    if (coding == "gzip" || coding == "x-gzip") gzip = allowed;
    else if (coding == "*") any = allowed;
  }
  return gzip ? *gzip : any.value_or(false);
}

// The body of an answer with a file: compressed when the file has that form and the client takes
// it. Caches must keep the two forms apart, hence Vary.
bool useGzip(const Request& r, Response& w, const Entry& e) {
  if (e.gzip.empty()) return false;
  // Set even when the plain form is then sent, as that choice also hung on the request. A file
  // with a single form returns above without it.
  w.headers.set("Vary", "Accept-Encoding");
  return acceptsGzip(r.headers.get("Accept-Encoding"));
}

void notFound(Response& w) {
  w.status = 404;
  w.headers.set("Content-Type", "text/plain; charset=utf-8");
  w.body = "404 page not found\n";
}

bool etagListMatches(std::string_view list, std::string_view etag) {
  // A comma-separated list of entity tags, or "*"; weak comparison as for If-None-Match.
  auto weak = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*" || weak(item) == weak(etag)) return true;
  }
  return false;
}

struct Range {
  std::size_t start, length;
};

// Parses "bytes=a-b" with exactly one range. nullopt: ignore the header; a range with length 0
// and start npos: unsatisfiable.
std::optional<Range> parseRange(std::string_view h, std::size_t size, bool& unsatisfiable) {
  // Tells the two nullopt results apart: set, the caller answers 416; unset, it ignores the header
  // and sends the whole file.
  unsatisfiable = false;
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: send the whole file
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view s, std::size_t& out) {
    if (s.empty()) return false;
    // The whole text must be digits: signs, blanks and numbers too large for size_t fail here, and
    // the header is then ignored.
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  std::size_t first = 0, last = 0;
  if (a.empty()) {  // the last b bytes
    if (!num(b, last)) return std::nullopt;
    if (last == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // Without this cut the subtraction below would wrap around. "bytes=-5000" on a file of 1000
    // bytes gives start 0 and length 1000.
    if (last > size) last = size;
    return Range{size - last, last};
  }
  if (!num(a, first)) return std::nullopt;
  if (first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  if (b.empty()) return Range{first, size - first};
  if (!num(b, last) || last < first) return std::nullopt;
  // Both ends are inclusive, hence the + 1 below. With 1000 bytes, "bytes=990-2000" is cut to
  // 990-999, a length of 10.
  if (last >= size) last = size - 1;
  return Range{first, last - first + 1};
}

}  // namespace

// The pointer leads into the static table, so it stays valid while the program runs and the caller
// must not free it.
const std::string_view* webFile(std::string_view name) {
  auto it = table().find(name);
  return it == table().end() ? nullptr : &it->second.content;
}

void serveWebFile(const Request& r, Response& w, std::string_view name) {
  while (name.starts_with("/")) name.remove_prefix(1);
  if (name == "index.html") {  // the folder's own address is the canonical one
    w.status = 301;
    w.headers.set("Location", "./");
    return;
  }
  // Must follow the redirect test above, or the folder's own address would redirect to itself
  // without end.
  if (name.empty()) name = "index.html";
  auto it = table().find(name);
  if (it == table().end()) return notFound(w);
  const Entry& e = it->second;

  // A range is of the plain bytes: a request for one gets those.
  const bool gzip = useGzip(r, w, e) && r.headers.get("Range").empty();
  const std::string& etag = gzip ? e.gzipEtag : e.etag;
  w.headers.set("Accept-Ranges", "bytes");
  w.headers.set("ETag", etag);
  w.headers.set("Content-Type", e.type);
  if (gzip) w.headers.set("Content-Encoding", "gzip");
  // Comes before the range handling, so a client whose copy is current gets a 304 even when it
  // asked for a part.
  if (auto inm = r.headers.get("If-None-Match"); !inm.empty() && etagListMatches(inm, etag)) {
    w.status = 304;
    w.headers.erase("Content-Type");
    w.headers.erase("Content-Encoding");
    return;
  }
  std::string_view range = r.headers.get("Range");
  // A request with Range never gets the gzip form, so the plain tag is the one to compare. The
  // comparison is exact: a weak tag or a date in If-Range does not match and brings the whole
  // file.
  if (auto ifRange = r.headers.get("If-Range"); !range.empty() && !ifRange.empty() && ifRange != e.etag)
    range = {};  // the client's copy is stale: send it all
  if (!range.empty()) {
    bool unsatisfiable = false;
    if (auto rg = parseRange(range, e.content.size(), unsatisfiable)) {
      w.status = 206;
      w.headers.set("Content-Range", "bytes " + std::to_string(rg->start) + "-" +
                                         std::to_string(rg->start + rg->length - 1) + "/" +
                                         std::to_string(e.content.size()));
      w.body = std::string(e.content.substr(rg->start, rg->length));
      return;
    }
    if (unsatisfiable) {
      w.status = 416;
      w.headers.set("Content-Range", "bytes */" + std::to_string(e.content.size()));
      w.headers.set("Content-Type", "text/plain; charset=utf-8");
      w.body = "invalid range: failed to overlap\n";
      return;
    }
  }
  w.status = 200;
  w.body = std::string(gzip ? e.gzip : e.content);
}

// Unlike serveWebFile, sends no ETag and looks at neither If-None-Match nor Range, so a repeated
// request gets the complete page again.
void serveIndex(const Request& r, Response& w) {
  w.status = 200;
  w.headers.set("Content-Type", "text/html; charset=utf-8");
  auto it = table().find("index.html");
  if (it == table().end()) return;
  const bool gzip = useGzip(r, w, it->second);
  if (gzip) w.headers.set("Content-Encoding", "gzip");
  w.body = std::string(gzip ? it->second.gzip : it->second.content);
}

}  // namespace tavo::front
