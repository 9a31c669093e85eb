// The texts of the network diagnostics: the address fingerprint the network
// watch compares, the reachability line, the relay reservation line, the
// per-address reachability line and the hole-punching line.
//
//   reachability: Private addrs=[/ip4/192.168.1.7/tcp/4001] — no directly dialable address, so
//       connections will go through our relay [3Hq9xYzW] until hole punching gives a direct one
//   relay: reservation relays=[3Hq9xYzW(ours)] circuit-addrs=2
//   reachability: per-address reachable=[] unreachable=[/ip4/203.0.113.7/tcp/4001] unknown=1
//   holepunch: peer=7kTqP2vB event=direct-dial ok=false elapsed=1.203s err=connection refused
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/trust/store.h"
#include "p2p/core/events.h"
#include "p2p/core/host.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/relay/dcutr.h"

namespace tarnel {

// The own addresses that say where this device is: no relay circuits, nothing
// beginning "/ip4/127." or "/ip6/::1/".
std::vector<p2p::Multiaddr> location_addrs(const std::vector<p2p::Multiaddr>& addrs);
// The texts of location_addrs, sorted by bytes, joined with "|".
std::string addr_fingerprint(const std::vector<p2p::Multiaddr>& addrs);

// "" without own relays, else "[" + each relay id's last 8 characters, joined
// with blanks, + "]".
std::string own_relay_label(const std::vector<p2p::PeerInfo>& own);
// What the reachability means for connections (" — directly dialable, …").
std::string reachability_detail(p2p::Reachability r, const std::vector<p2p::PeerInfo>& own);
// "reachability: NAME addrs=[…]DETAIL" over the host's addresses.
std::string reachability_line(p2p::Reachability r, const std::vector<p2p::Multiaddr>& addrs,
                              const std::vector<p2p::PeerInfo>& own);

// The relay's id text in a circuit address: between the last "/p2p/" before
// "/p2p-circuit" and it; "" when either is missing.
std::string relay_id_of(std::string_view addr);
// "relay: reservation relays=[ID8(ours) ID8(public)] circuit-addrs=N", or
// "relay: reservation none circuit-addrs=0".
std::string relay_reservation_line(const std::vector<p2p::Multiaddr>& relay_addrs,
                                   const std::vector<p2p::PeerInfo>& own);
std::string per_addr_reachability_line(const std::vector<p2p::Multiaddr>& reachable,
                                       const std::vector<p2p::Multiaddr>& unreachable, size_t unknown);

// One line of a hole-punching event.
std::string holepunch_line(const p2p::relay::HolePunchEvent& e);
// The host's hole-punching tracer: each event's line, through ilog_or_debug
// for a paired device, as a debug line for any other peer.
std::shared_ptr<p2p::relay::HolePunchTracer> holepunch_tracer(TrustStore* trust);

}  // namespace tarnel
