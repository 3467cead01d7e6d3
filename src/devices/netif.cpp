// The parts of the discovery platform layer that Asio already makes the same everywhere.
#include "devices/netif.hpp"

#include <boost/asio/ip/multicast.hpp>

namespace tavo::netif {

namespace ip = boost::asio::ip;

Result<void> openGroupReceiver(ip::udp::socket& sock, ip::address_v4 iface, ip::address_v4 group, unsigned short port) {
  boost::system::error_code ec;
  sock.open(ip::udp::v4(), ec);
  if (!ec) sock.set_option(ip::udp::socket::reuse_address(true), ec);
  if (!ec) sock.bind(ip::udp::endpoint(ip::address_v4::any(), port), ec);
  if (!ec) sock.set_option(ip::multicast::outbound_interface(iface), ec);
  if (!ec) sock.set_option(ip::multicast::join_group(group, iface), ec);
  if (ec) {
    boost::system::error_code ignored;
    sock.close(ignored);
    return unexpectedPlain(ec.message());
  }
  return {};
}

}  // namespace tavo::netif
