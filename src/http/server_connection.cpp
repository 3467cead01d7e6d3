#include "http/server_connection.hpp"

namespace tavo::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string addressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

std::string remoteHostOf(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  return addressText(ep.address());
}

}  // namespace tavo::http
