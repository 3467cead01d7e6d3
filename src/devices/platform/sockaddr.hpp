#pragma once
// The address a socket address holds, for both platforms' interface lists.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <optional>

namespace tavo::netif {

// IPv4 or IPv6; nullopt for a missing address or another family.
inline std::optional<boost::asio::ip::address> addressOf(const sockaddr* sa) {
  namespace ip = boost::asio::ip;
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, b.size());
    return ip::address(ip::address_v4(b));
  }
  if (sa->sa_family == AF_INET6) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, b.size());
    return ip::address(ip::address_v6(b));
  }
  return std::nullopt;
}

}  // namespace tavo::netif
