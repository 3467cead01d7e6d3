// The bearer tokens the devices and the cloud issue, their table, and the login answer that carries one.
#include "crypto.hpp"
#include "jsonio.hpp"
#include "simulator_impl.hpp"
#include "tokens.hpp"

namespace tavo::possim {

// Composes the token text and files it in the table under that full text, "Bearer " included, so a
// lookup must pass the prefix too.
std::string Simulator::Impl::issueToken(std::size_t peer, const Employee& e) {
  Token t;
  t.peer = peer;
  t.employeeId = e.id;
  auto issued = now();
  t.expiresNever = scenario.tokenLifetimeSeconds <= 0;
  // With a lifetime of 0 or less this equals the issue time or earlier, which does no harm because
  // expiresNever is tested first.
  t.expires = issued + std::chrono::seconds(scenario.tokenLifetimeSeconds);
  std::string token;
  if (scenario.jwtTokens) {
    // noPeer is the largest size_t, so it must be ruled out before devices is indexed.
    json::object claims{{"sub", e.id}, {"iss", peer == noPeer ? "cloud" : scenario.devices[peer].deviceId}};
    if (!t.expiresNever)
      claims["exp"] = std::chrono::duration_cast<std::chrono::seconds>(t.expires.time_since_epoch()).count();
    // The third part is random, not computed from the other two: a token is recognised by its
    // table entry, and two logins with equal claims still differ.
    token = "Bearer " + crypto::base64UrlNoPad(R"({"alg":"HS256","typ":"JWT"})") + "." +
            crypto::base64UrlNoPad(toJson(claims)) + "." + crypto::randomHex(16);
  } else {
    token = "Bearer " + crypto::randomHex(32);
  }
  tokens.add(token, t, issued);
  return token;
}

// The employee a token was issued to, if it is valid for that peer now.
std::optional<std::string> Simulator::Impl::tokenOwner(std::size_t peer, std::string_view value) {
  return tokens.owner(peer, value, now());
}

const Employee* Simulator::Impl::employeeById(std::string_view id) const {
  for (const auto& e : scenario.employees)
    if (e.id == id) return &e;
  return nullptr;
}

json::object Simulator::Impl::loginResult(const Employee& e, const std::string& token) const {
  json::object user{{"id", e.id},           {"code", e.code}, {"name", e.name},  {"tenant", scenario.tenant},
                    {"unionId", e.unionId}, {"zone", e.zone}, {"phone", e.phone}};
  // The double braces after "org" form a list of one key-value pair, which Boost.JSON turns into
  // an object.
  return {{"user", std::move(user)},
          {"org", {{"id", e.storeId}}},
          {"token", token},
          {"expireInSeconds", scenario.tokenLifetimeSeconds}};
}

void TokenTable::add(std::string value, Token token, TimePoint now) {
  std::lock_guard lock(mu_);
  // Only dead entries go, so the table can grow past this size, and each later add then scans it
  // again.
  if (tokens_.size() > 10000) {
    for (auto it = tokens_.begin(); it != tokens_.end();) {
      bool dead = it->second.revoked || (!it->second.expiresNever && it->second.expires <= now);
      // erase returns the next iterator, since the erased one is no longer valid.
      it = dead ? tokens_.erase(it) : std::next(it);
    }
  }
  tokens_[std::move(value)] = std::move(token);
}

std::optional<std::string> TokenTable::owner(std::size_t peer, std::string_view value, TimePoint now) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(std::string(value));
  if (it == tokens_.end()) return std::nullopt;
  const Token& t = it->second;
  // A token works only at the peer that issued it, and the expiry moment itself is too late:
  // issued at 1000 s for 60 s, it passes at 1059 and fails at 1060.
  if (t.peer != peer || t.revoked || (!t.expiresNever && t.expires <= now)) return std::nullopt;
  return t.employeeId;
}

void TokenTable::revokeAll() {
  std::lock_guard lock(mu_);
  // Entries are marked rather than erased; add() removes them in a later sweep. Tokens added
  // afterwards are unaffected.
  for (auto& [value, token] : tokens_) token.revoked = true;
}

std::size_t TokenTable::validCount(TimePoint now) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // Applies the same expiry test as owner(), but across all peers.
  for (const auto& [value, t] : tokens_)
    if (!t.revoked && (t.expiresNever || t.expires > now)) ++n;
  return n;
}

}  // namespace tavo::possim
