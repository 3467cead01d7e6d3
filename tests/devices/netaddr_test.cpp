/*
 * Checks how address text is judged: whether it names a local-network address, and whether it
 * belongs to this host. The first two tests walk tables of strings and print the string of a
 * failing row. The host check takes its interface list from a callable, so a counted, scripted
 * list stands in for the machine's own until the last test, which uses the real one.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "devices/netaddr.hpp"

namespace tavo {
namespace {

namespace ip = boost::asio::ip;

TEST(LocalIP, Table) {
  struct Case {
    const char* text;
    bool want;
  };
  for (const auto& c : {
           Case{"10.1.2.3", true},
           Case{"172.31.0.1", true},
           Case{"172.16.0.0", true},
           Case{"192.168.0.10", true},
           Case{"127.0.0.1", true},
           Case{"127.255.0.9", true},
           Case{"fd12::1", true},
           Case{"fc00::1", true},
           Case{"::1", true},
           Case{"::ffff:192.168.1.20", true},  // IPv4-mapped: judged as the IPv4 address
           Case{"172.32.0.1", false},
           Case{"172.15.255.255", false},
           Case{"8.8.8.8", false},
           Case{"169.254.1.1", false},
           Case{"fe80::1", false},
           Case{"0.0.0.0", false},
           Case{"::", false},
           Case{"::ffff:0.0.0.0", false},
           Case{"::ffff:8.8.8.8", false},
           Case{"224.0.0.1", false},
           Case{"230.1.2.3", false},
           Case{"ff02::1", false},
           Case{"2001:db8::1", false},
           Case{"localhost", false},
           Case{"192.168.1.10:7506", false},
           Case{"[fd12::1]", false},
           Case{"fd12::1%eth0", false},
           Case{"fd12::1%1", false},
           Case{" 10.1.2.3", false},
           Case{"10.1.2", false},
           Case{"010.1.2.3", false},
           Case{"", false},
       }) {
    EXPECT_EQ(localIP(c.text), c.want) << c.text;
  }
}

TEST(HostIP, LoopbackAndInterfaceAddresses) {
  int calls = 0;
  bool fail = false;
  // Captures by reference, so the counter and the failure switch can be changed between calls
  // without building a new source.
  InterfaceAddressSource source = [&]() -> Result<std::vector<ip::address>> {
    ++calls;
    if (fail) return unexpectedPlain("listing failed");
    auto linkLocal = ip::make_address_v6("fe80::5");
    linkLocal.scope_id(2);  // interface addresses carry their scope; device addresses never do
    return std::vector<ip::address>{ip::make_address("192.168.1.5"), ip::make_address("fd00::5"),
                                    ip::address(linkLocal)};
  };
  struct Case {
    const char* text;
    bool want;
  };
  // Addresses are compared as parsed values: FD00:0::5 equals fd00::5, and fe80::5 matches the
  // listed address although that one carries scope 2. Text with its own zone, fe80::5%2, is still
  // refused.
  for (const auto& c : {
           Case{"127.0.0.1", true},
           Case{"127.8.9.10", true},
           Case{"::1", true},
           Case{"::ffff:127.0.0.1", true},
           Case{"192.168.1.5", true},
           Case{"::ffff:192.168.1.5", true},
           Case{"fd00::5", true},
           Case{"FD00:0::5", true},
           Case{"fe80::5", true},
           Case{"192.168.1.6", false},
           Case{"fd00::6", false},
           Case{"192.168.1.5:7506", false},
           Case{"fe80::5%2", false},
           Case{"localhost", false},
       }) {
    EXPECT_EQ(hostIP(c.text, source), c.want) << c.text;
  }

  // Loopback needs no listing; a failed listing matches nothing.
  calls = 0;
  fail = true;
  EXPECT_TRUE(hostIP("127.0.0.1", source));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(hostIP("192.168.1.5", source));
  // One lookup outside loopback costs one listing, and its failure turns into false.
  EXPECT_EQ(calls, 1);
}

TEST(HostIP, SystemListIsReadable) {
  // The real platform list: loopback always answers, and the list itself can be read.
  EXPECT_TRUE(hostIP("127.0.0.1"));
  auto addrs = systemInterfaceAddresses();
  ASSERT_TRUE(addrs) << addrs.error().text();
  EXPECT_FALSE(hostIP("8.8.8.8"));
}

}  // namespace
}  // namespace tavo
