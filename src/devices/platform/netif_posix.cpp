// The discovery platform layer on POSIX systems: getifaddrs and the BSD socket options.
#if !defined(_WIN32)
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <bit>
#include <boost/asio/ip/multicast.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "devices/netif.hpp"
#include "devices/platform/sockaddr.hpp"

namespace tavo::netif {

namespace ip = boost::asio::ip;

namespace {

int prefixOf(const sockaddr* mask) {
  auto m = addressOf(mask);
  if (!m) return 0;
  int bits = 0;
  if (m->is_v4())
    for (auto byte : m->to_v4().to_bytes()) bits += std::popcount(static_cast<unsigned>(byte));
  else
    for (auto byte : m->to_v6().to_bytes()) bits += std::popcount(static_cast<unsigned>(byte));
  return bits;
}

// The IFF_ bit positions belong to the system, so each is translated to the portable Flag value.
// An interface that is up, broadcast, multicast and running gives 1+2+16+32 = 51.
unsigned flagsOf(unsigned f) {
  unsigned out = 0;
  if (f & IFF_UP) out |= up;
  if (f & IFF_BROADCAST) out |= broadcast;
  if (f & IFF_LOOPBACK) out |= loopback;
  if (f & IFF_POINTOPOINT) out |= pointToPoint;
  if (f & IFF_MULTICAST) out |= multicast;
  if (f & IFF_RUNNING) out |= running;
  return out;
}

std::unexpected<Error> systemError(int err) { return unexpectedPlain(std::generic_category().message(err)); }

}  // namespace

Result<std::vector<Interface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return unexpectedPlain("list interfaces: " + std::generic_category().message(errno));
  std::vector<Interface> out;
  // getifaddrs gives one entry per address (and one per link): gather them per interface, in
  // the order the interfaces first appear.
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    Interface* iface = nullptr;
    // Looked up by name again for each entry: push_back may move the elements, so a pointer kept
    // from an earlier round could dangle.
    for (auto& i : out)
      if (i.name == it->ifa_name) iface = &i;
    if (!iface) {
      out.push_back(Interface{it->ifa_name, flagsOf(it->ifa_flags), {}});
      iface = &out.back();
    }
    // A link-level entry holds no IP address and adds nothing here, but its interface is already
    // in the list, possibly with no addresses.
    if (auto a = addressOf(it->ifa_addr)) iface->addresses.push_back(Address{*a, prefixOf(it->ifa_netmask)});
  }
  freeifaddrs(list);
  return out;
}

Result<void> setReceiveBuffer(ip::udp::socket& sock, int bytes) {
  if (setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return systemError(errno);
  return {};
}

Result<void> configureMulticast(ip::udp::socket& sock, std::optional<ip::address> iface) {
  int one = 1;
  if (setsockopt(sock.native_handle(), IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) != 0) return systemError(errno);
  if (!iface) return {};
  in_addr a{};
  if (iface->is_v4()) {
    auto b = iface->to_v4().to_bytes();
    // to_bytes gives network byte order, which is what in_addr holds, so the bytes are copied
    // without swapping.
    std::memcpy(&a, b.data(), b.size());
  }
  if (setsockopt(sock.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) return systemError(errno);
  return {};
}

Result<void> sendWithin(ip::udp::socket& sock, std::string_view datagram, std::chrono::milliseconds limit) {
  // An error condition on the socket also ends the poll; revents is not examined because the send
  // below then reports the error.
  pollfd p{sock.native_handle(), POLLOUT, 0};
  int ready = 0;
  do {
    ready = poll(&p, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return systemError(errno);
  if (ready == 0) return unexpectedPlain("write timed out");
  // MSG_DONTWAIT keeps the limit: if the buffer fills again after the poll, send fails at once
  // instead of blocking. MSG_NOSIGNAL turns a possible SIGPIPE into an error code.
  ssize_t n = send(sock.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) return systemError(errno);
  if (static_cast<std::size_t>(n) != datagram.size()) return unexpectedPlain("short write");
  return {};
}

}  // namespace tavo::netif
#endif
