// The network service: this device's own addresses (the host's address
// factory, the addresses given out for direct links), the program's own
// relays and the move of reservations to them, and the internet features
// (off in local-only mode): the circuit-relay client with automatic relays
// fed by the relay source, hole punching with its log lines, NAT port mapping
// and AutoNAT.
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
