#pragma once
// Address tests shared by discovery, probing and the registry.
#include <boost/asio/ip/address.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavo {

// Parses an IPv4 address in dotted decimal or an IPv6 address in any standard form. Zone
// suffixes, brackets and ports are refused. An IPv4-mapped IPv6 address comes back as IPv4, so
// that both spellings of one address compare equal.
std::optional<boost::asio::ip::address> parseIP(std::string_view text);

// Whether the text is an address that may be a POS device on the store's network: a private
// (10/8, 172.16/12, 192.168/16, fc00::/7) or loopback address, but not the unspecified one.
bool localIP(std::string_view text);

// Whether the address is in a private IPv4 range (10/8, 172.16/12, 192.168/16).
bool privateIPv4(const boost::asio::ip::address_v4& a);

// The addresses of this computer's network interfaces, as the operating system lists them.
using InterfaceAddressSource = std::function<Result<std::vector<boost::asio::ip::address>>()>;

// The platform's list (getifaddrs on POSIX systems).
Result<std::vector<boost::asio::ip::address>> systemInterfaceAddresses();

// Whether the text is an address of this computer: any loopback address, or one of the
// addresses the source lists (a failure to list them counts as no match).
bool hostIP(std::string_view text, const InterfaceAddressSource& source);
bool hostIP(std::string_view text);

// This computer's private IPv4 addresses as the source lists them, each once, in dotted decimal;
// none when the list cannot be had.
std::vector<std::string> privateIPv4Addresses(const InterfaceAddressSource& source);

}  // namespace tavo
