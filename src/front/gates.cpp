#include "front/gates.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "core/ascii.hpp"
#include "core/crypto.hpp"

namespace tavo::front {

using ascii::iequals;

namespace {

// A name as compared: lower case, without the one final dot of a fully qualified name.
std::string comparable(std::string_view name) {
  std::string out = ascii::lowerCase(name);
  if (out.size() > 1 && out.back() == '.') out.pop_back();
  return out;
}

void addOnce(std::vector<std::string>& names, std::string name) {
  if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

}  // namespace

bool consolePath(std::string_view path) { return !path.starts_with("/openapi/") && path != "/metrics"; }

std::vector<std::string> consoleHostNames(std::string_view computerName, const std::vector<std::string>& extra) {
  std::vector<std::string> names;
  const std::string computer = comparable(computerName);
  addOnce(names, computer);
  const std::string label = computer.substr(0, computer.find('.'));
  addOnce(names, label);
  if (!label.empty()) addOnce(names, label + ".local");
  for (const auto& name : extra) addOnce(names, comparable(name));
  return names;
}

bool hostNamesThisComputer(const Request& r, const std::vector<std::string>& names) {
  std::string_view host = r.headers.get("Host");
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
  if (host.empty()) return true;
  auto authority = boost::urls::parse_authority(host);
  if (!authority) return false;
  switch (authority->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      return true;
    case boost::urls::host_type::name:
      break;
    default:
      return false;
  }
  const std::string name = comparable(authority->encoded_host());
  return name == "localhost" || std::find(names.begin(), names.end(), name) != names.end();
}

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
