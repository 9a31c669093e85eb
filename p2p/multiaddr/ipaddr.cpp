/*
 * Turns a Boost.Asio IP address into a one-component ip4 or ip6 multiaddr holding its raw
 * network-order bytes.
 */
#include "p2p/multiaddr/ipaddr.h"

namespace p2p {

Multiaddr ip_multiaddr(const boost::asio::ip::address& ip) {
  namespace aip = boost::asio::ip;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return Multiaddr({Component{Proto::ip4, base::Bytes(b.begin(), b.end())}});
  }
  auto v6 = ip.to_v6();
  // ::ffff:a.b.c.d comes out as ip4.
  if (v6.is_v4_mapped()) return ip_multiaddr(aip::make_address_v4(aip::v4_mapped, v6));
  auto b = v6.to_bytes();
  return Multiaddr({Component{Proto::ip6, base::Bytes(b.begin(), b.end())}});
}

}  // namespace p2p
