// The discovery platform layer on Windows: GetAdaptersAddresses and the Winsock socket options.
// An interface's name is the adapter's friendly name ("Ethernet", "Wi-Fi"), the one operators see.
#if defined(_WIN32)
#include <winsock2.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <boost/asio/ip/multicast.hpp>
#include <cstring>
#include <system_error>

#include "devices/netif.hpp"
#include "devices/platform/sockaddr.hpp"

namespace tavo::netif {

namespace ip = boost::asio::ip;

namespace {

// With length -1 the conversion counts the terminating zero as well: L"Wi-Fi" needs n = 6, and the
// final resize cuts the text to 5. A result of 0 is a failed conversion and 1 an empty text; both
// give an empty string.
std::string utf8(const wchar_t* w) {
  if (!w || !*w) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

// The operational status is the one source for both up and running. The type chain sets exactly
// one of loopback, pointToPoint and broadcast, and the multicast bit is the inverse of the
// adapter's "no multicast" flag. A working Ethernet adapter gives 1+32+2+16 = 51.
unsigned flagsOf(const IP_ADAPTER_ADDRESSES& ad) {
  unsigned out = 0;
  if (ad.OperStatus == IfOperStatusUp) out |= up | running;
  if (ad.IfType == IF_TYPE_SOFTWARE_LOOPBACK)
    out |= loopback;
  else if (ad.IfType == IF_TYPE_PPP || ad.IfType == IF_TYPE_TUNNEL)
    out |= pointToPoint;
  else
    out |= broadcast;
  if (!(ad.Flags & IP_ADAPTER_NO_MULTICAST)) out |= multicast;
  return out;
}

// Winsock codes come from WSAGetLastError, not errno, and need the system category to get their
// text.
std::unexpected<Error> socketError(int err) { return unexpectedPlain(std::system_category().message(err)); }

}  // namespace

Result<std::vector<Interface>> listInterfaces() {
  ULONG size = 16 * 1024;
  std::string buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The adapter list may grow between the size query and the call; retry a few times.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    // On overflow the call writes the needed length to size, so the next attempt resizes the
    // buffer to fit.
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // No matching addresses is a valid, empty answer here, not a failure.
  if (rc == ERROR_NO_DATA) return std::vector<Interface>{};
  if (rc != NO_ERROR)
    return unexpectedPlain("list interfaces: " + std::system_category().message(static_cast<int>(rc)));
  std::vector<Interface> out;
  // The adapter records and their strings point into buffer, which must stay alive and unresized
  // during the walk.
  for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); ad; ad = ad->Next) {
    Interface iface{utf8(ad->FriendlyName), flagsOf(*ad), {}};
    // Without a usable friendly name the adapter's own identifier serves, so that the interface
    // can still be told from others.
    if (iface.name.empty()) iface.name = ad->AdapterName ? ad->AdapterName : "";
    for (auto* u = ad->FirstUnicastAddress; u; u = u->Next)
      if (auto a = addressOf(u->Address.lpSockaddr)) iface.addresses.push_back(Address{*a, u->OnLinkPrefixLength});
    out.push_back(std::move(iface));
  }
  return out;
}

Result<void> setReceiveBuffer(ip::udp::socket& sock, int bytes) {
  if (setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) != 0)
    return socketError(WSAGetLastError());
  return {};
}

Result<void> configureMulticast(ip::udp::socket& sock, std::optional<ip::address> iface) {
  // The option is passed as a four-byte integer, hence DWORD.
  DWORD one = 1;
  if (setsockopt(sock.native_handle(), IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<const char*>(&one),
                 sizeof one) != 0)
    return socketError(WSAGetLastError());
  if (!iface) return {};
  // Stays zero for an address that is not IPv4, which leaves the choice of the outgoing interface
  // to the system.
  in_addr a{};
  if (iface->is_v4()) {
    auto b = iface->to_v4().to_bytes();
    std::memcpy(&a, b.data(), b.size());
  }
  if (setsockopt(sock.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&a), sizeof a) != 0)
    return socketError(WSAGetLastError());
  return {};
}

Result<void> sendWithin(ip::udp::socket& sock, std::string_view datagram, std::chrono::milliseconds limit) {
  WSAPOLLFD p{sock.native_handle(), POLLWRNORM, 0};
  int ready = WSAPoll(&p, 1, static_cast<INT>(limit.count()));
  // WSAPoll returns SOCKET_ERROR on failure and 0 when the limit passes, so the two get different
  // errors.
  if (ready == SOCKET_ERROR) return socketError(WSAGetLastError());
  if (ready == 0) return unexpectedPlain("write timed out");
  int n = send(sock.native_handle(), datagram.data(), static_cast<int>(datagram.size()), 0);
  if (n == SOCKET_ERROR) return socketError(WSAGetLastError());
  if (static_cast<std::size_t>(n) != datagram.size()) return unexpectedPlain("short write");
  return {};
}

}  // namespace tavo::netif
#endif
