/*
 * Stateless checks that the front makes on a request's path, method and headers before an endpoint
 * runs. For console paths the Host must name this computer, matched against the list
 * consoleHostNames prepares; writes must then come from the same host as their Origin. Basic
 * credentials are only unpacked here, and comparing them is left to the caller.
 */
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
  // "PC.Lan." becomes "pc.lan"; a lone "." stays, so the result is empty only for an empty name.
  if (out.size() > 1 && out.back() == '.') out.pop_back();
  return out;
}

void addOnce(std::vector<std::string>& names, std::string name) {
  if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

// Whether text is an IPv4 address in dotted decimal (no octet above 255 or with a leading zero)
// with an optional port: the Host almost every request names, told without the URL parser.
bool ipv4Authority(std::string_view text) {
  std::size_t i = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const std::size_t from = i;
    // At most three digits are read, so value cannot overflow. In "1234.0.0.1" the first octet
    // stops at 123 and the next round finds "4" where a dot must be.
    unsigned value = 0;
    while (i < text.size() && i - from < 3 && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
    const std::size_t digits = i - from;
    // A false here is not yet a refusal: hostNamesThisComputer passes the text on to the URL
    // parser.
    if (digits == 0 || value > 255 || (digits > 1 && text[from] == '0')) return false;
  }
  if (i == text.size()) return true;
  if (text[i] != ':') return false;
  for (++i; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

bool consolePath(std::string_view path) { return !path.starts_with("/openapi/") && path != "/metrics"; }

std::vector<std::string> consoleHostNames(std::string_view computerName, const std::vector<std::string>& extra) {
  std::vector<std::string> names;
  const std::string computer = comparable(computerName);
  addOnce(names, computer);
  // Without a dot, find returns npos and the label is the whole name, which addOnce drops as a
  // duplicate. "pc.lan" gives "pc.lan", "pc" and "pc.local".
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
  // Rebinding needs a name whose address can be changed, so IP literals pass, here or after
  // parsing for IPv6 such as "[::1]:8080".
  if (host.empty() || ipv4Authority(host)) return true;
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
  // The host comes without its port, so "localhost:8080" compares as "localhost". Only this side
  // is normalized here; names must already be in comparable form.
  const std::string name = comparable(authority->encoded_host());
  return name == "localhost" || std::find(names.begin(), names.end(), name) != names.end();
}

bool crossSiteWrite(const Request& r) {
  if (r.method == "GET" || r.method == "HEAD") return false;
  auto origin = r.headers.get("Origin");
  // Clients other than browsers usually send no Origin, so their writes pass.
  if (origin.empty()) return false;
  auto u = boost::urls::parse_uri_reference(origin);
  if (!u) return true;
  // Host and port must both match, while the scheme is ignored. The Origin "null" parses as a
  // relative reference with no host, so it differs from any Host that is filled in.
  return !iequals(u->encoded_host_and_port(), r.headers.get("Host"));
}

std::optional<BasicCredentials> basicCredentials(const Request& r) {
  auto h = r.headers.get("Authorization");
  if (h.size() < 6 || !iequals(h.substr(0, 6), "Basic ")) return std::nullopt;
  auto decoded = crypto::unbase64(h.substr(6));
  if (!decoded) return std::nullopt;
  // The first colon ends the user name, so a password may contain more: "admin:a:b" gives "admin"
  // and "a:b".
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace tavo::front
