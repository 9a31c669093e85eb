// IP addresses as the first component of a multiaddr.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>

#include "p2p/multiaddr/multiaddr.h"

namespace p2p {

// "/ip4/…" or "/ip6/…" (an IPv4-mapped IPv6 address becomes ip4).
Multiaddr ip_multiaddr(const boost::asio::ip::address& ip);

}  // namespace p2p
