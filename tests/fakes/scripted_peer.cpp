/*
 * Turns raw requests into scripted answers: the RawPeer member calls reply() on its own thread,
 * which records the request as a Seen, asks the script and frames the Answer as one complete
 * write. Recording comes first, so a client that has its answer will find its request in seen()
 * and count().
 */
#include "fakes/scripted_peer.hpp"

#include <boost/url/parse.hpp>

#include "http/message.hpp"

namespace tavo::testing {

namespace {

// The path as the service's routes see it: the target without its query, percent-decoded.
std::string pathOf(const std::string& target) {
  // A plain target skips the parser. "/a%20b?x=1" goes through it and becomes "/a b"; a target
  // that cannot be parsed is kept unchanged.
  if (target.starts_with('/') && target.find_first_of("%?#") == std::string::npos) return target;
  auto url = boost::urls::parse_uri_reference(target);
  return url ? std::string(url->path()) : target;
}

bool wantsClose(const RawPeer::Request& r) {
  for (const auto& [k, v] : r.headers)
    if (http::iequals(k, "Connection") && http::iequals(v, "close")) return true;
  return false;
}

}  // namespace

std::string ScriptedPeer::Seen::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (http::iequals(k, name)) return v;
  return {};
}

ScriptedPeer::ScriptedPeer(Script script)
    : script_(std::move(script)), peer_([this](const RawPeer::Request& r) { return reply(r); }) {}

ScriptedPeer::~ScriptedPeer() = default;

RawPeer::Reply ScriptedPeer::reply(const RawPeer::Request& r) {
  Seen s{r.method, pathOf(r.path), r.body, r.headers};
  Answer a;
  {
    // The script runs under mu_, so it must not call seen(), count() or setScript() on this peer.
    std::lock_guard lock(mu_);
    seen_.push_back(s);
    a = script_(s);
  }
  RawPeer::Reply out{{RawPeer::answer(a.status, a.body)}, {}, wantsClose(r) ? RawPeer::End::fin : RawPeer::End::keep};
  out.delay = a.delay;
  return out;
}

std::string ScriptedPeer::origin() const { return "http://" + key(); }
std::string ScriptedPeer::key() const { return "127.0.0.1:" + std::to_string(port()); }

void ScriptedPeer::setScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<ScriptedPeer::Seen> ScriptedPeer::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::size_t ScriptedPeer::count(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& s : seen_) n += s.path == path;
  return n;
}

CutOffPeer::CutOffPeer()
    : RawPeer([](const RawPeer::Request&) {
        // Announces 100 bytes but sends 13, then ends the stream.
        return Reply{
            {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"success\":tr"},
            {},
            End::fin};
      }) {}

}  // namespace tavo::testing
