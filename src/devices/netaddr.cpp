#include "devices/netaddr.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <winsock2.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>
#else
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace tavo {

namespace ip = boost::asio::ip;

namespace {

ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// Equality by address bytes only: interface addresses may carry a scope id that the text
// form of a device address never has.
bool sameAddress(const ip::address& a, const ip::address& b) {
  ip::address x = unmapped(a), y = unmapped(b);
  if (x.is_v4() != y.is_v4()) return false;
  if (x.is_v4()) return x.to_v4() == y.to_v4();
  return x.to_v6().to_bytes() == y.to_v6().to_bytes();
}

bool isLoopback(const ip::address& a) { return a.is_loopback(); }

// Windows' address parser (behind Asio's there) also takes "a.b.c.d:port", "[v6]", "[v6]:port" and
// short or octal IPv4 forms ("10.1.2", "010.1.2.3"); only the plain forms that inet_pton takes pass
// here, on every platform: IPv4 as four dotted decimal parts without leading zeros, IPv6 with at
// least two colons and no brackets.
bool plainAddressText(std::string_view text) {
  if (text.find_first_of("[]") != std::string_view::npos) return false;
  if (text.find(':') != std::string_view::npos) return std::count(text.begin(), text.end(), ':') >= 2;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('.', start);
    auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
        (part.size() > 1 && part[0] == '0'))
      return false;
    ++parts;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts == 4;
}

}  // namespace

std::optional<ip::address> parseIP(std::string_view text) {
  // Zones ("%eth0") would be accepted by the parser; brackets and ports are refused by it.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  if (!plainAddressText(text)) return std::nullopt;
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return unmapped(a);
}

bool privateIPv4(const ip::address_v4& a) {
  auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

std::vector<std::string> privateIPv4Addresses(const InterfaceAddressSource& source) {
  std::vector<std::string> out;
  auto listed = source ? source() : Result<std::vector<ip::address>>(std::vector<ip::address>{});
  if (!listed) return out;
  for (const auto& a : *listed) {
    if (!a.is_v4() || !privateIPv4(a.to_v4())) continue;
    std::string text = a.to_string();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

bool localIP(std::string_view text) {
  auto parsed = parseIP(text);
  if (!parsed) return false;
  const ip::address& a = *parsed;
  if (a.is_unspecified()) return false;
  if (a.is_loopback()) return true;
  if (a.is_v4()) return privateIPv4(a.to_v4());
  auto b = a.to_v6().to_bytes();
  return (b[0] & 0xFE) == 0xFC;
}

namespace {

void appendSockaddr(std::vector<ip::address>& out, const sockaddr* sa) {
  if (!sa) return;
  if (sa->sa_family == AF_INET) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, b.size());
    out.emplace_back(ip::address_v4(b));
  } else if (sa->sa_family == AF_INET6) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, b.size());
    out.emplace_back(ip::address_v6(b));
  }
}

}  // namespace

#if defined(_WIN32)
Result<std::vector<ip::address>> systemInterfaceAddresses() {
  std::vector<ip::address> out;
  ULONG size = 16 * 1024;
  std::string buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The adapter list may grow between the size query and the call; retry a few times.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return unexpectedPlain("list interface addresses: error " + std::to_string(rc));
  for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); ad; ad = ad->Next)
    for (auto* u = ad->FirstUnicastAddress; u; u = u->Next) appendSockaddr(out, u->Address.lpSockaddr);
  return out;
}
#else
Result<std::vector<ip::address>> systemInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return unexpectedPlain("list interface addresses failed");
  std::vector<ip::address> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) appendSockaddr(out, it->ifa_addr);
  freeifaddrs(list);
  return out;
}
#endif

bool hostIP(std::string_view text, const InterfaceAddressSource& source) {
  auto parsed = parseIP(text);
  if (!parsed) return false;
  if (isLoopback(*parsed)) return true;
  if (!source) return false;
  auto addrs = source();
  if (!addrs) return false;
  for (const auto& a : *addrs)
    if (sameAddress(a, *parsed)) return true;
  return false;
}

bool hostIP(std::string_view text) { return hostIP(text, systemInterfaceAddresses); }

}  // namespace tavo
