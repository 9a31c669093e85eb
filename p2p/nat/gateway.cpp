#include "p2p/nat/gateway.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace p2p::nat {

std::string local_ip_towards(const std::string& ip) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  auto target = asio::ip::make_address_v4(ip, ec);
  if (ec) return "";
  asio::io_context io;
  asio::ip::udp::socket s(io);
  s.open(asio::ip::udp::v4(), ec);
  if (ec) return "";
  // Connecting a UDP socket only picks the route and the source address.
  s.connect(asio::ip::udp::endpoint(target, 9), ec);
  if (ec) return "";
  auto local = s.local_endpoint(ec);
  if (ec) return "";
  return local.address().to_string();
}

}  // namespace p2p::nat
