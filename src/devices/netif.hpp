#pragma once
// The platform layer of multicast discovery: the list of network interfaces with their flags and
// addresses, and the socket options and calls that discovery needs: platform/netif_posix.cpp on
// POSIX systems, platform/netif_windows.cpp on Windows.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavo::netif {

enum Flag : unsigned {
  up = 1u << 0,
  broadcast = 1u << 1,
  loopback = 1u << 2,
  pointToPoint = 1u << 3,
  multicast = 1u << 4,
  running = 1u << 5,
};

struct Address {
  boost::asio::ip::address ip;
  int prefix = 0;  // length of the network prefix in bits
};

struct Interface {
  std::string name;
  unsigned flags = 0;              // Flag bits
  std::vector<Address> addresses;  // in the order the system lists them
};

// Every interface of this computer, in the order the system lists them.
Result<std::vector<Interface>> listInterfaces();

// Opens sock as a receiver of the group on the interface with the given address: IPv4, address
// reuse, bound to the wildcard address and the port, outgoing multicast interface and group
// membership on that interface. Fails with the system's error text.
Result<void> openGroupReceiver(boost::asio::ip::udp::socket& sock, boost::asio::ip::address_v4 iface,
                               boost::asio::ip::address_v4 group, unsigned short port);
Result<void> setReceiveBuffer(boost::asio::ip::udp::socket& sock, int bytes);
// Multicast loop-back on (a 4-byte integer 1), then, when an address is given, the outgoing
// multicast interface (an address that is not IPv4 counts as 0.0.0.0).
Result<void> configureMulticast(boost::asio::ip::udp::socket& sock, std::optional<boost::asio::ip::address> iface);
// Sends one datagram on a connected socket, giving up once the limit has passed.
Result<void> sendWithin(boost::asio::ip::udp::socket& sock, std::string_view datagram, std::chrono::milliseconds limit);

}  // namespace tavo::netif
