#include "front/gates.hpp"

#include <boost/url/parse.hpp>

#include "core/crypto.hpp"

namespace tavo::front {

using http::iequals;

bool crossSiteWrite(const Request& r) {
  if (r.method == "GET" || r.method == "HEAD") return false;
  auto origin = r.headers.get("Origin");
  if (origin.empty()) return false;
  auto u = boost::urls::parse_uri_reference(origin);
  if (!u) return true;
  return !iequals(u->encoded_host_and_port(), r.headers.get("Host"));
}

std::optional<BasicCredentials> basicCredentials(const Request& r) {
  auto h = r.headers.get("Authorization");
  if (h.size() < 6 || !iequals(h.substr(0, 6), "Basic ")) return std::nullopt;
  auto decoded = crypto::unbase64(h.substr(6));
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace tavo::front
