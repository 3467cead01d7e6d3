#pragma once
// Multicast discovery on group 230.1.2.3, UDP port 7506: the datagrams in both directions, the
// network signature that tells when the sockets must be rebuilt, and the watcher that rebuilds
// them. The sockets, readers and probe workers themselves belong to the device service.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "devices/device.hpp"
#include "devices/netif.hpp"
#include "state/state.hpp"

namespace tavo {

inline constexpr std::string_view kDiscoveryGroup = "230.1.2.3";
inline constexpr unsigned short kDiscoveryPort = 7506;
inline constexpr int kDiscoveryReceiveBuffer = 1'048'576;
inline constexpr std::size_t kDatagramBuffer = 65'536;
inline constexpr std::size_t kMaxAnnouncement = 65'536;  // after decompression
inline constexpr std::size_t kAnnouncementQueue = 32;
inline constexpr int kDiscoveryWorkers = 4;
inline constexpr std::chrono::seconds kNetworkCheckEvery{10};
inline constexpr std::chrono::seconds kDiscoveryWriteLimit{1};

// Shown by /api/status when no receiving socket could be opened.
inline constexpr std::string_view kNoMulticastMessage =
    "未能加入组播组，请检查网卡和 UDP 7506 防火墙；可配置 TAVO_INTERFACE";

// The compressed discovery query of this installation.
std::string discoveryPacket(const Binding& binding);

// Checks one received datagram and gives the announced device (tenant and store set to the
// announcement's). Datagrams that are not gzip, too large, not JSON, about another store or
// otherwise invalid fail.
Result<Device> decodeAnnouncement(std::string_view datagram, std::string_view sourceIP,
                                  const std::optional<Binding>& binding);

// One entry per interface address: name ":" flags ":" address/prefix, sorted and joined by ";".
std::string networkSignature(const std::vector<netif::Interface>& interfaces);
std::string networkSignature();

// The first private IPv4 address of the interface (10/8, 172.16/12, 192.168/16), if any.
std::optional<boost::asio::ip::address_v4> discoveryAddress(const netif::Interface& iface);

// Completes at the next tick of the watcher's clock.
using TickSource = std::function<boost::asio::awaitable<void>()>;
// Sets up one discovery run bound to its context; true when it came up whole.
using StartRun = std::function<bool(std::shared_ptr<Context>)>;

// The network watcher: starts a run, then at every tick rebuilds it when the signature has
// changed or the last run was incomplete. Ends (with the current run) when ctx ends.
boost::asio::awaitable<void> watchDiscovery(std::shared_ptr<Context> ctx, TickSource tick,
                                            std::function<std::string()> signature, StartRun start);

}  // namespace tavo
