// Multicast discovery: the datagrams, the signature, the watcher's rebuild rule, and the whole
// service inside a private network namespace with the simulator announcing devices.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <thread>

#include "core/gzip.hpp"
#include "devices/discovery.hpp"
#include "fakes/netns.hpp"
#include "fakes/service.hpp"
#include "possim/simulator.hpp"

namespace tavo {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

// The last field, r1, is what the query carries as sendDeviceId; the tenant and the store id are
// what an announcement is matched against.
Binding binding() { return Binding{"t1", Store{"s1", "S1", "Store"}, "", "r1"}; }

// The message is itself JSON but travels as a string member, so serializing escapes it and a
// receiver has to parse twice.
std::string announcement(std::string tenant, std::string store, std::string sender, std::string name,
                         std::string message) {
  bj::object o;
  o["tenant"] = tenant;
  o["storeId"] = store;
  o["sendDeviceId"] = sender;
  o["name"] = name;
  o["message"] = message;
  return bj::serialize(o);
}

// The port is pasted in unquoted, so a case can make it a number, an out-of-range number or, with
// its own quotes, a text.
std::string deviceMessage(std::string id, std::string ip, std::string port) {
  return "{\"deviceId\":\"" + id + "\",\"ip\":\"" + ip + "\",\"port\":" + port + ",\"deviceCode\":\"01\"}";
}

// Starts from one announcement that is accepted, then changes one thing at a time, so that each
// refusal can be put down to that change.
TEST(Announcements, OnlyValidAnnouncementsOfTheOwnStoreAreAccepted) {
  const std::string good =
      announcement("t1", "s1", "d1", "discoverService", deviceMessage("d1", "192.168.1.20", "7506"));
  auto ok = decodeAnnouncement(gzip::compress(good), "192.168.1.20", binding());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->id, "d1");
  EXPECT_EQ(ok->key(), "192.168.1.20:7506");
  EXPECT_EQ(ok->code, "01");
  EXPECT_EQ(ok->tenant, "t1");
  EXPECT_EQ(ok->storeId, "s1");
  // The same address in another spelling, and member names in another case.
  EXPECT_TRUE(decodeAnnouncement(gzip::compress(good), "::ffff:192.168.1.20", binding()));
  std::string upper = good;
  // 8 is the length of the member name with its two quotes; the replacement is as long, so the
  // rest of the text stays in place.
  upper.replace(upper.find("\"tenant\""), 8, "\"TENANT\"");
  EXPECT_TRUE(decodeAnnouncement(gzip::compress(upper), "192.168.1.20", binding()));

  // An empty error means that the case checks the refusal alone and leaves the wording open.
  struct Case {
    const char* name;
    std::string datagram;
    const char* source;
    std::string error;
  };
  auto zipped = [](const std::string& s) { return gzip::compress(s); };
  // A gzip stream ends in an 8-byte trailer (checksum and length). Cutting 6 bytes leaves the
  // compressed data whole but the stream unfinished, and that is reported with the same text as an
  // oversized message.
  const std::string truncated = zipped(good).substr(0, zipped(good).size() - 6);
  Case cases[] = {
      {"not gzip", good, "192.168.1.20", "gzip: invalid header"},
      {"truncated gzip", truncated, "192.168.1.20", "oversized multicast message"},
      {"not JSON", zipped("{"), "192.168.1.20", ""},
      {"another source", zipped(good), "192.168.1.21", "invalid POS announcement"},
      {"sender differs",
       zipped(announcement("t1", "s1", "d2", "discoverService", deviceMessage("d1", "192.168.1.20", "7506"))),
       "192.168.1.20", "invalid POS announcement"},
      {"port 0", zipped(announcement("t1", "s1", "d1", "discoverService", deviceMessage("d1", "192.168.1.20", "0"))),
       "192.168.1.20", "invalid POS announcement"},
      {"port 65536",
       zipped(announcement("t1", "s1", "d1", "discoverService", deviceMessage("d1", "192.168.1.20", "65536"))),
       "192.168.1.20", "invalid POS announcement"},
      {"port as text",
       zipped(announcement("t1", "s1", "d1", "discoverService", deviceMessage("d1", "192.168.1.20", "\"7506\""))),
       "192.168.1.20", ""},
      {"public address",
       zipped(announcement("t1", "s1", "d1", "discoverService", deviceMessage("d1", "8.8.8.8", "7506"))), "8.8.8.8",
       "invalid POS announcement"},
      {"another store",
       zipped(announcement("t1", "s2", "d1", "discoverService", deviceMessage("d1", "192.168.1.20", "7506"))),
       "192.168.1.20", "unrelated multicast event"},
      {"a query", zipped(announcement("t1", "s1", "d1", "discover", "")), "192.168.1.20", "unrelated multicast event"},
      {"no sender", zipped(announcement("t1", "s1", "", "discoverService", deviceMessage("", "192.168.1.20", "7506"))),
       "192.168.1.20", "unrelated multicast event"},
      {"message not JSON", zipped(announcement("t1", "s1", "d1", "discoverService", "x")), "192.168.1.20", ""},
  };
  for (const auto& c : cases) {
    auto r = decodeAnnouncement(c.datagram, c.source, binding());
    ASSERT_FALSE(r) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
  // With no binding there is no own store, so even the announcement accepted above counts as
  // unrelated.
  EXPECT_EQ(decodeAnnouncement(zipped(good), "192.168.1.20", std::nullopt).error().text(), "unrelated multicast event");
}

TEST(Announcements, DecompressedSizeIsCappedAt64KiB) {
  const std::string good =
      announcement("t1", "s1", "d1", "discoverService", deviceMessage("d1", "192.168.1.20", "7506"));
  // Spaces after a JSON value are insignificant, so padding changes the size and not the meaning:
  // exactly 65536 bytes pass here, and one more space is refused below.
  std::string exact = good + std::string(65536 - good.size(), ' ');
  EXPECT_TRUE(decodeAnnouncement(gzip::compress(exact), "192.168.1.20", binding()));
  auto over = decodeAnnouncement(gzip::compress(exact + " "), "192.168.1.20", binding());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "oversized multicast message");
  // A bomb: 50 MB of zeros in a small datagram is refused after 64 KiB of output.
  auto bomb = decodeAnnouncement(gzip::compress(std::string(50'000'000, '0')), "192.168.1.20", binding());
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().text(), "oversized multicast message");
}

TEST(DiscoveryPacket, IsTheCompressedQueryOfTheBinding) {
  // Compared after decompression, since the compressed bytes may differ between zlib builds while
  // the query must not. The member order is part of the expected text.
  auto text = gzip::decompress(discoveryPacket(binding()), 65536);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"tenant":"t1","storeId":"s1","sendDeviceId":"r1","name":"discover","message":""})");
}

TEST(NetworkSignature, OneSortedEntryPerAddress) {
  using netif::Interface;
  // Deliberately out of order. dummy has no address and so yields no entry, eth0 has two and
  // yields two, and down shows how an interface without flags is written.
  std::vector<Interface> list{
      Interface{"eth0",
                netif::up | netif::broadcast | netif::multicast | netif::running,
                {{asio::ip::make_address("192.168.1.5"), 24}, {asio::ip::make_address("fe80::1%2"), 64}}},
      Interface{"dummy", 0, {}},
      Interface{"lo", netif::up | netif::loopback | netif::running, {{asio::ip::make_address("127.0.0.1"), 8}}},
      Interface{"down", 0, {{asio::ip::make_address("10.0.0.1"), 8}}},
  };
  // An entry reads name:flags:address/prefix. The entries are sorted, so the order in which the
  // system lists interfaces cannot look like a network change, and the scope %2 of the link-local
  // address is left out.
  EXPECT_EQ(networkSignature(list),
            "down:0:10.0.0.1/8;eth0:up|broadcast|multicast|running:192.168.1.5/24;"
            "eth0:up|broadcast|multicast|running:fe80::1/64;lo:up|loopback|running:127.0.0.1/8");
  // The IPv4 address is chosen although the interface also has an IPv6 one; the multicast group
  // used in these tests is IPv4.
  EXPECT_EQ(discoveryAddress(list[0]), asio::ip::make_address_v4("192.168.1.5"));
  EXPECT_FALSE(discoveryAddress(list[2])) << "loopback is not a discovery address";
}

// Drives the watcher with scripted ticks, signatures and start results instead of real time and a
// real network, so each decision to keep or rebuild follows from the lists below.
TEST(WatchDiscovery, RebuildsOnAChangedSignatureOrAnIncompleteRun) {
  asio::io_context io;
  auto ctx = Context::make();
  // Ticks 1..4 see these signatures; then the service stops.
  std::vector<std::string> signatures{"A", "A", "B", "B", "B"};
  std::vector<bool> outcomes{true, false, true};
  std::size_t looked = 0;
  std::vector<std::shared_ptr<Context>> runs;
  int ticks = 0;
  TickSource tick = [&]() -> asio::awaitable<void> {
    // The fifth tick cancels the service's context and then waits on it, so the watcher sees the
    // stop while it is inside a tick.
    if (++ticks > 4) {
      ctx->cancel();
      co_await ctx->wait();
    }
  };
  // The index is held at the last entry, so a surplus reading repeats B instead of throwing out of
  // the watcher.
  auto signature = [&] { return signatures.at(std::min(looked++, signatures.size() - 1)); };
  StartRun start = [&](std::shared_ptr<Context> run) {
    // Recorded before the result is looked up, so size() - 1 is the index of this very run: the
    // second run gets false, which makes the watcher retry although the signature stays B.
    runs.push_back(run);
    return outcomes.at(std::min(runs.size() - 1, outcomes.size() - 1));
  };
  asio::co_spawn(io, watchDiscovery(ctx, tick, signature, start), asio::detached);
  // Returns as soon as the watcher has ended; the 5 s merely bound the test if it does not.
  io.run_for(5s);
  // Start (A, whole); tick A: kept; tick B: rebuilt (incomplete); tick B: retried (whole); tick B: kept.
  ASSERT_EQ(runs.size(), 3u);
  // The replaced runs must be cancelled by the rebuild and the last one by the stop; a run left
  // alive would go on beside its successor.
  for (const auto& r : runs) EXPECT_TRUE(r->cancelled());
}

// ---- inside a network namespace ----

std::string gunzip(const std::string& s) {
  auto t = gzip::decompress(s, 65536);
  // A datagram that does not decompress becomes an empty string, which matches none of the texts
  // searched for.
  return t ? *t : std::string();
}

// Joins the group on v0 and collects what arrives for a while.
class GroupListener {
 public:
  GroupListener() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    // The service and the simulator use the same group port in this namespace, so the port has to
    // be shareable; set before bind, where it takes effect.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(7506);
    bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ip_mreq join{};
    inet_pton(AF_INET, "230.1.2.3", &join.imr_multiaddr);
    // The interface is named by its own address, so the join does not depend on the routing table.
    inet_pton(AF_INET, "10.77.0.1", &join.imr_interface);
    setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
    // 100000 µs, so a recv with nothing to read gives up after 0.1 s.
    timeval wait{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~GroupListener() { close(fd_); }
  // Each round is one recv, either a datagram or a timeout. 20 rounds therefore last about 2 s at
  // most, and less when datagrams arrive.
  std::vector<std::string> collect(int rounds) {
    std::vector<std::string> out;
    char buf[65536];
    for (int i = 0; i < rounds; ++i) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) out.push_back(gunzip(std::string(buf, static_cast<std::size_t>(n))));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// Sends raw datagrams to the group from the given source address.
void sendToGroup(const char* source, const std::string& payload) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  inet_pton(AF_INET, source, &self.sin_addr);
  // Binding sets the sender address the receiver sees, which is what an announcement's own ip is
  // checked against; the port is left to the system.
  bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
  // Binding alone does not choose the way out for multicast, so the outgoing interface is set by
  // the same address.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &self.sin_addr, sizeof self.sin_addr);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(7506);
  inet_pton(AF_INET, "230.1.2.3", &group.sin_addr);
  sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  close(fd);
}

// Polls every 50 ms on the calling thread and asks once more after the limit, so a condition that
// comes true during the last sleep still counts.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// The simulator's store: one device at 10.77.0.2 that answers multicast on v0.
struct MulticastStore {
  // Port 0 lets the system pick a free port, so tests must ask port() for the real one. The
  // simulator is started before its thread runs, so nothing else touches it meanwhile.
  MulticastStore() {
    auto s = possim::parseScenario(R"({"cloud":{"enabled":false},"devices":[{"address":"10.77.0.2","port":0,
        "deviceId":"pos-mc","deviceCode":"05","multicastInterface":"v0"}]})");
    if (!s) throw std::runtime_error(s.error());
    sim = std::make_unique<possim::Simulator>(io, *s, possim::Options{false, {}});
    auto started = sim->start();
    if (!started) throw std::runtime_error(started.error());
    thread = std::thread([this] { io.run(); });
  }
  ~MulticastStore() {
    // Posted, because the simulator's work runs on the io thread. The join then waits for run() to
    // return before the members are destroyed.
    asio::post(io, [this] { sim->stop(); });
    thread.join();
  }
  int port() const { return sim->devicePort(0); }
  asio::io_context io;
  std::unique_ptr<possim::Simulator> sim;
  std::thread thread;
};

void bindDemo(ServiceRoot& app) {
  auto r = app.state().update([](State& s) -> Result<void> {
    s.binding = Binding{"demo", Store{"1001", "S1001", "示范门店"}, s.deviceSN, "remote-1"};
    return {};
  });
  if (!r) throw std::runtime_error(r.error().text());
}

Binding demoBinding() { return Binding{"demo", Store{"1001", "S1001", "示范门店"}, "", "remote-1"}; }

// The store and the listener are set up before the service, because the query goes out at its
// start and a later listener would miss it.
TEST(MulticastInNamespace, TheFirstRefreshSendsTheQueryAndFindsTheAnsweringDevice) {
  testing::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  bool entered = ns.run([&] {
    MulticastStore store;
    GroupListener listener;
    // Only the refresh at start: the test counts what else makes the service probe.
    testing::Service svc(
        testing::Service::Options{.interface = "v0", .binding = demoBinding(), .refreshEvery = std::chrono::hours(1)});
    ASSERT_TRUE(svc.running());
    EXPECT_EQ(svc.root().devices().discoveryError(), "");
    // This also gives the service the time to probe the device that answered, which the registry
    // checks below need.
    auto seen = listener.collect(20);
    std::vector<std::string> queries;
    // The closing quote after discover matters: the listener also hears the device's
    // discoverService announcements, and these must not count as queries.
    for (const auto& s : seen)
      if (s.find("\"name\":\"discover\"") != std::string::npos) queries.push_back(s);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0],
              R"({"tenant":"demo","storeId":"1001","sendDeviceId":"remote-1","name":"discover","message":""})");
    EXPECT_EQ(store.sim->deviceRequestCount(0, "udp:discover"), 1u);
    auto d = svc.root().devices().registry().get("10.77.0.2:" + std::to_string(store.port()));
    ASSERT_TRUE(d) << "the device that answered was probed";
    EXPECT_TRUE(d->online);
    EXPECT_EQ(d->code, "05");
    EXPECT_EQ(d->id, "pos-mc");
  });
  // A failed ASSERT inside the lambda leaves just the lambda, so whether the namespace was entered
  // at all is checked separately here.
  EXPECT_TRUE(entered) << "cannot enter the namespace";
}

// Counts the HTTP requests at the simulated device to tell whether a datagram led to a probe; a
// full probe asks for the status first and then for the echo.
TEST(MulticastInNamespace, InvalidDatagramsAreIgnoredAndAnAddressIsProbedOnceAtATime) {
  testing::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  bool entered = ns.run([&] {
    MulticastStore store;
    // Only the refresh at start: the test counts what else makes the service probe.
    testing::Service svc(
        testing::Service::Options{.interface = "v0", .binding = demoBinding(), .refreshEvery = std::chrono::hours(1)});
    ASSERT_TRUE(svc.running());
    const std::string key = "10.77.0.2:" + std::to_string(store.port());
    auto& sim = *store.sim;
    // The first refresh finds the device; from then on nothing probes it unless announced.
    ASSERT_TRUE(eventually(
        [&] {
          auto d = svc.root().devices().registry().get(key);
          return d && d->online;
        },
        5s));
    // Lets requests still under way arrive before the counts are cleared, so they are not taken
    // for an effect of the datagrams below.
    std::this_thread::sleep_for(200ms);
    sim.resetCounts();

    // Foreign, invalid and oversized datagrams: no probe.
    auto event = [&](std::string storeId) {
      return announcement("demo", storeId, "pos-mc", "discoverService",
                          deviceMessage("pos-mc", "10.77.0.2", std::to_string(store.port())));
    };
    const std::string valid = event("1001");
    sendToGroup("10.77.0.2", valid);  // not gzip
    sendToGroup("10.77.0.2", gzip::compress(event("1002")));
    sendToGroup("10.77.0.1", gzip::compress(valid));  // from another address than announced
    // One byte over the 64 KiB limit once decompressed, though the datagram itself is small.
    sendToGroup("10.77.0.2", gzip::compress(valid + std::string(65537 - valid.size(), ' ')));
    // That nothing happens can only be seen by waiting, so this is a fixed pause and not a poll.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(sim.requestCount("/v1/manager/status"), 0u);

    // A valid announcement (as large as allowed) leads to a probe.
    sendToGroup("10.77.0.2", gzip::compress(valid + std::string(65536 - valid.size(), ' ')));
    // Waits for the echo, the last request of a probe, so the status count compared next has
    // settled.
    EXPECT_TRUE(eventually([&] { return sim.requestCount("/v1/manager/echo") == 1; }, 5s));
    EXPECT_EQ(sim.requestCount("/v1/manager/status"), 1u);

    // While a probe of the address runs, further announcements of it are not probed again.
    sim.resetCounts();
    // Slows the device's answers to keep the probe from the first announcement running when the
    // next two arrive 300 ms later.
    sim.setDelay(0, 1500ms);
    ASSERT_TRUE(sim.announce(0));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(sim.announce(0));
    ASSERT_TRUE(sim.announce(0));
    EXPECT_TRUE(eventually([&] { return sim.requestCount("/v1/manager/echo") == 1; }, 6s));
    // Gives a second probe, had one been queued behind the first, time to show up in the status
    // count.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sim.requestCount("/v1/manager/status"), 1u);
  });
  EXPECT_TRUE(entered) << "cannot enter the namespace";
}

// The service starts with no usable address on its interface and must recover by itself, without a
// restart, once one is added.
TEST(MulticastInNamespace, AnAddressOnTheNamedInterfaceRebuildsTheSockets) {
  testing::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  bool entered = ns.run([&] {
    testing::Service svc(testing::Service::Options{.interface = "v1"});
    ASSERT_TRUE(svc.running());
    // Read through the HTTP API, so the test sees the error as a client does.
    auto status = [&] {
      return std::string(bj::parse(svc.get("/api/status").body).at("data").at("discoveryError").as_string());
    };
    EXPECT_EQ(status(), kNoMulticastMessage) << "v1 has no address yet";
    // A new address adds an entry to the network signature, which is one of the two reasons for
    // the watcher to rebuild.
    ASSERT_TRUE(ns.ip("addr add 10.77.1.1/24 dev v1"));
    EXPECT_TRUE(eventually([&] { return status().empty(); }, 15s)) << "rebuilt within one network check";
  });
  EXPECT_TRUE(entered) << "cannot enter the namespace";
}

}  // namespace
}  // namespace tavo
