// Multicast-DNS sightings: every peer seen on the local network is remembered
// (pairing trusts such peers at once, connect by code tries them first), and a
// paired device seen while it has no link is dialled there.
//
// The discovery/ room: DiscoveryService: multicast-DNS sightings (each ends the
// device's presence holds), the dial of a paired device sighted without a link
// (forced direct at the sighted addresses, 8 s, at most one per 15 s), the
// upgrade for one sighted with only a relay-only link (the node sets it to
// UpgradeService::upgrade_limited), forget_lan_sightings for a network change.
// RendezvousService (rendezvous.*), the meeting points of devices on different
// networks: the namespaces and the rendezvous service's records (rvrecord.*:
// code_rendezvous/peer_rendezvous, the entry as posted, the reply as decoded,
// entries_to_addr_infos), the code's record on the DHT while a code is set and
// pairing is open (advert.*: one round of advertise_loop with its back-off, 120
// s doubling to 3,600 s, re-provided at 7/8 of the lifetime; the pairing
// service's window and code start and stop it through two hooks, a pairing
// closes it), find_by_code (a forwarder task hands on each provider through a
// one-place queue as the DHT's look-up finds it, ending with the look-up or the
// caller's context), find_peer_on_dht, on-demand refreshes at most every 10
// minutes, automatic detection, and the rendezvous service over the HTTPS
// client: reports (a task: at once, then every 45 s), look-ups, the served
// relay list handed to NetService. The DHT is reached through the CodeRouting
// interface (kad_routing.* over the host's Kademlia client; a fake in the
// tests). Its tasks (report loop, advertisement under a cancellable child of
// the service's context, forwarders) are its own, cancelled and joined by
// close.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/env/env.h"
#include "core/link/links.h"

namespace tarnel {

class DiscoveryService {
 public:
  DiscoveryService(ServiceEnv env, LinkService& links);

  // A sighting, from multicast DNS's thread.
  void handle_peer_found(const p2p::PeerInfo& pi);
  std::vector<p2p::PeerInfo> discovered() const;
  bool sighted(const p2p::PeerId& p) const;
  // A copy of the peer's sighting.
  std::optional<p2p::PeerInfo> sighting(const p2p::PeerId& p) const;
  void set_on_peer(std::function<void(const p2p::PeerInfo&)> cb);
  // At most one sighting dial per peer in 15 s.
  bool mdns_dial_due(const p2p::PeerId& p);
  // The outcome of a dial on the local network: two failures in a row forget
  // the sighting.
  void note_lan_dial(const p2p::PeerId& p, bool usable);
  // Forgets every sighting and the upgrade and address-failure memory (a
  // network change).
  void forget_lan_sightings(const std::string& reason);
  // The link upgrade a sighting of a device with only limited connections
  // starts (none: nothing is started).
  using UpgradeFn = std::function<void(const base::Context&, const p2p::PeerId&, const std::vector<p2p::Multiaddr>&,
                                       bool forced, const std::string& trigger)>;
  void set_upgrade_limited(UpgradeFn fn);

 private:
  void sighting_dial(const base::Context& ctx, const p2p::PeerInfo& pi);

  ServiceEnv env_;
  LinkService& links_;
  mutable std::mutex mu_;  // guards discovd_, lan_fails_, on_peer_, upgrade_
  std::map<p2p::PeerId, p2p::PeerInfo> discovd_;
  std::map<p2p::PeerId, int> lan_fails_;
  std::function<void(const p2p::PeerInfo&)> on_peer_;
  UpgradeFn upgrade_;
};

}  // namespace tarnel
