// Multicast discovery: a device answers its store's discovery queries with an announcement.
#include <boost/asio/ip/multicast.hpp>

#if __has_include(<ifaddrs.h>)
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#define POSSIM_HAVE_IFADDRS 1
#endif

#include "crypto.hpp"
#include "jsonio.hpp"
#include "simulator_impl.hpp"

namespace tavo::possim {

namespace {

const auto multicastGroup = asio::ip::make_address_v4("230.1.2.3");
constexpr std::uint16_t multicastPort = 7506;

}  // namespace

std::optional<asio::ip::address_v4> Simulator::Impl::interfaceAddress(const std::string& name) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v4(name, ec);
  if (!ec) return a;
#ifdef POSSIM_HAVE_IFADDRS
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<asio::ip::address_v4> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || name != i->ifa_name) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    found = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
  }
  freeifaddrs(list);
  return found;
#else
  return std::nullopt;
#endif
}

boost::system::error_code Simulator::Impl::openMulticast(Peer& p) {
  const DeviceSpec& deviceSpec = scenario.devices[p.index];
  auto iface = interfaceAddress(deviceSpec.multicastInterface);
  if (!iface) return boost::system::errc::make_error_code(boost::system::errc::address_not_available);
  p.multicastInterface = *iface;
  auto sock = std::make_shared<udp::socket>(strand);
  boost::system::error_code ec;
  sock->open(udp::v4(), ec);
  if (!ec) sock->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) sock->bind(udp::endpoint(asio::ip::address_v4::any(), multicastPort), ec);
  if (!ec) sock->set_option(asio::ip::multicast::join_group(multicastGroup, *iface), ec);
  if (ec) return ec;
  p.multicast = sock;
  return ec;
}

asio::awaitable<void> Simulator::Impl::multicastLoop(Peer* p, std::shared_ptr<udp::socket> sock) {
  auto self = shared_from_this();
  std::vector<char> buf(65536);
  while (!stopped && sock->is_open()) {
    udp::endpoint from;
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, nothrow);
    if (ec) break;
    auto text = crypto::gunzip(std::string_view(buf.data(), n), 65536);
    if (!text) continue;
    boost::system::error_code jec;
    json::value v = json::parse(*text, jec);
    if (jec || !v.is_object()) continue;
    const auto& o = v.get_object();
    auto str = [&](const char* key) -> std::string {
      auto* m = o.if_contains(key);
      return m && m->is_string() ? std::string(m->get_string()) : std::string();
    };
    const DeviceSpec& deviceSpec = scenario.devices[p->index];
    if (str("name") != "discover" || str("tenant") != scenario.tenant || str("storeId") != deviceSpec.storeId) continue;
    Outage outage;
    {
      std::lock_guard lock(mu);
      ++p->counts["udp:discover"];
      outage = p->outage;
    }
    if (outage != Outage::None) continue;
    bool sent = sendAnnouncement(*p);
    log(label(*p) + " multicast discover from " + from.address().to_string() +
        (sent ? " -> announced" : " -> announcement failed"));
  }
}

bool Simulator::Impl::sendAnnouncement(const Peer& p) {
  const DeviceSpec& deviceSpec = scenario.devices[p.index];
  std::string code;
  std::uint16_t port;
  {
    std::lock_guard lock(mu);
    code = p.code;
    port = p.endpoint.port();
  }
  if (deviceSpec.multicastInterface.empty() || port == 0) return false;
  json::object device{
      {"deviceId", deviceSpec.deviceId}, {"ip", deviceSpec.address}, {"port", port}, {"deviceCode", code}};
  json::object event{{"tenant", scenario.tenant},
                     {"storeId", deviceSpec.storeId},
                     {"sendDeviceId", deviceSpec.deviceId},
                     {"name", "discoverService"},
                     {"message", toJson(device)}};
  std::string packet = crypto::gzip(toJson(event));
  // A fresh socket per announcement: callable from any thread, and the source address is
  // the device's own, which the receiver compares with the announced ip.
  boost::system::error_code ec;
  udp::socket sock(io);
  sock.open(udp::v4(), ec);
  if (!ec) sock.bind(udp::endpoint(asio::ip::make_address_v4(deviceSpec.address), 0), ec);
  if (!ec) sock.set_option(asio::ip::multicast::outbound_interface(p.multicastInterface), ec);
  if (!ec) sock.set_option(asio::ip::multicast::hops(1), ec);
  if (!ec) sock.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (!ec) sock.send_to(asio::buffer(packet), udp::endpoint(multicastGroup, multicastPort), 0, ec);
  return !ec;
}

}  // namespace tavo::possim
