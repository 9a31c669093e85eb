// The network service: this device's own addresses (the host's address
// factory, the addresses given out for direct links), the program's own
// relays and the move of reservations to them, and the internet features
// (off in local-only mode): the circuit-relay client with automatic relays
// fed by the relay source, hole punching with its log lines, NAT port mapping
// and AutoNAT.
//
// The net/ room: own addresses and the relay lists (ownaddrs.*, ServedRelays
// per node), the HTTPS client (https.*: HttpsClient, on libcurl: https only, no
// redirects, the certificate always verified, a time limit per request, ended
// by the caller's context, bodies up to 1 MiB), NetService (the host's address
// factory with its 10 s interface cache, dropped when the host reports an
// interface change (forget_interface_cache), reachable addresses, moving
// reservations to own relays, the relay source of automatic relays, NAT mapping
// (its on_change makes the host read its addresses again, refresh_addrs),
// AutoNAT). netdiag.*: the diagnostics' texts as pure functions
// (addr_fingerprint: no circuits, nothing beginning "/ip4/127." or "/ip6/::1/",
// sorted, joined with "|"; reachability_line with its four details,
// own_relay_label, relay_id_of (between the last "/p2p/" before "/p2p-circuit"
// and it), relay_reservation_line, per_addr_reachability_line, holepunch_line)
// and the host's hole-punching tracer (holepunch_tracer: paired devices through
// ilog_or_debug, others debug lines). NetWatchService (netwatch.*): one task
// subscribed to the host's local-addresses, reachability, automatic-relay and
// per-address events, handled one at a time; an address event (re)starts a 2 s
// debounce on the node's clock, after which a changed fingerprint republishes
// on the task (forget_lan_sightings, the mDNS refresh, start_advertising_code,
// report_rendezvous_once, reset_presence, the reconnect kick), then the
// "network-change" session header; reachability events set reachability()
// ("Unknown" at start) and write the reachability lines, relay events the
// reservation line (kept in ReconnectState::relay_line, read by relay_line();
// prefer_own_relays("reservation-change") every time), per-address events their
// line (reach_addrs); a failed subscription is one debug line and the end of
// the task. The loop's parts (subscribe, drain, handle, fire_due) are public
// for tests on a fake clock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/env/env.h"
#include "core/net/ownaddrs.h"
#include "p2p/host/basic_host.h"
#include "p2p/host/connmgr.h"
#include "p2p/kad/dht.h"
#include "p2p/nat/autonat.h"
#include "p2p/nat/nat.h"

namespace tarnel {

struct NetOptions {
  bool local_only = false;
  bool nat_mapping = true;
};

class NetService : public std::enable_shared_from_this<NetService> {
 public:
  // env.host is not used: the service sees the libp2p host itself, from
  // attach() on.
  NetService(ServiceEnv env, std::shared_ptr<p2p::ConnManager> connmgr, NetOptions opts);
  ~NetService();

  // Before the host is built: the relay client, automatic relays fed by
  // relay_source, hole punching with its tracer (not local-only).
  void configure_internet(p2p::HostConfig& cfg);
  // Once the host is built; the relay source and the address factory see it
  // from then on.
  void attach(std::shared_ptr<p2p::BasicHost> host, std::shared_ptr<p2p::kad::Dht> dht);
  // NAT port mapping and AutoNAT (not local-only).
  void start_internet();
  void close();

  // The host's address factory: the mapped external addresses join the
  // host's own, then publish_addrs.
  std::vector<p2p::Multiaddr> factory(std::vector<p2p::Multiaddr> addrs);

  using IfaceAddrSource = std::function<base::Result<std::vector<p2p::Multiaddr>>()>;
  void set_interface_addr_source(IfaceAddrSource fn);
  // The interface listen addresses, cached for 10 s.
  std::vector<p2p::Multiaddr> iface_listen_addrs();
  // An interface changed: the next read asks the host again.
  void forget_interface_cache();
  std::vector<p2p::Multiaddr> public_interface_addrs();
  std::vector<p2p::Multiaddr> publish_addrs(std::vector<p2p::Multiaddr> addrs);
  void note_addrs_published(const std::vector<p2p::Multiaddr>& result, size_t given, size_t added);
  std::vector<std::string> reachable_addrs();

  ServedRelays& relays() { return relays_; }
  void apply_served_relays(const std::string& text);
  void prefer_own_relays(const std::string& trigger);
  std::vector<p2p::Multiaddr> nat_mapped_addrs() const;
  // The relay source of the automatic relays.
  std::shared_ptr<base::BoundedQueue<p2p::PeerInfo>> relay_source(const base::Context& ctx, int n);

 private:
  std::shared_ptr<p2p::BasicHost> host() const;
  void offer_relays(const base::Context& ctx, base::BoundedQueue<p2p::PeerInfo>& q, int n);

  ServiceEnv env_;
  std::shared_ptr<p2p::ConnManager> connmgr_;
  NetOptions opts_;
  ServedRelays relays_;
  base::SysTime started_at_;

  mutable std::mutex mu_;  // guards host_, dht_, nat_, autonat_, closed_
  std::shared_ptr<p2p::BasicHost> host_;
  std::shared_ptr<p2p::kad::Dht> dht_;
  std::shared_ptr<p2p::nat::NatManager> nat_;
  std::shared_ptr<p2p::autonat::AutoNat> autonat_;
  bool closed_ = false;

  std::mutex lines_mu_;  // guards addrs_lines_, dropped_relay_at_
  std::vector<std::string> addrs_lines_;
  std::map<p2p::PeerId, base::SysTime> dropped_relay_at_;

  std::mutex iface_mu_;  // guards the interface-address cache
  IfaceAddrSource iface_fn_;
  base::SysTime iface_at_{};
  std::vector<p2p::Multiaddr> iface_seen_;
};

}  // namespace tarnel
