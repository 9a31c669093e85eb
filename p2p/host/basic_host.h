// The host: TCP and QUIC listeners and dials, the upgrade to Noise and yamux,
// the connection table, protocol negotiation per stream, identify and ping;
// optionally the circuit relay v2 client, automatic relays and DCUtR hole
// punching (p2p/relay).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/core/host.h"
#include "p2p/core/network.h"
#include "p2p/host/bandwidth.h"
#include "p2p/host/connmgr.h"
#include "p2p/host/eventbus.h"
#include "p2p/host/peerstore.h"
#include "p2p/host/rcmgr.h"
#include "p2p/relay/autorelay.h"
#include "p2p/relay/dcutr.h"

namespace p2p {

struct HostConfig {
  PrivateKey key;
  std::vector<Multiaddr> listen;  // empty: no listeners
  std::string agent_version = "tarnel-p2p/0.1.0";
  std::string protocol_version = "ipfs/0.1.0";
  // Lanes of I/O: each an io_context with one thread, a connection staying
  // on one of them. 0: one below four cores, else two.
  int io_threads = 0;
  std::chrono::milliseconds dial_timeout{15000};
  std::chrono::milliseconds negotiation_timeout{15000};
  // Turns the host's own address list into the advertised one.
  std::function<std::vector<Multiaddr>(std::vector<Multiaddr>)> addrs_factory;
  // Told when identify has run on a new connection (on the connection's executor).
  std::function<void(std::shared_ptr<Conn>)> on_identified;
  // Consulted at each stage of every connection; none allows all.
  std::shared_ptr<ConnectionGater> gater;
  // Limits on connections, streams and memory; none limits nothing.
  std::shared_ptr<ResourceManager> rcmgr;
  // Trims connections above its high mark; none keeps every connection.
  std::shared_ptr<ConnManager> connmgr;
  // Counts stream bytes per peer and protocol; none makes one.
  std::shared_ptr<BandwidthCounter> bandwidth;
  std::shared_ptr<base::Clock> clock;  // none: the system clock
  // Publishes EvtLocalAddressesUpdated when an interface address comes or
  // goes (a netlink watch on Linux, the interface list polled elsewhere);
  // relay address changes and refresh_addrs() publish it either way.
  bool watch_interfaces = true;
  // Told when an interface changed, before the addresses are read again (on
  // the watch's thread): where the address factory drops what it cached.
  std::function<void()> on_interfaces_changed;

  // TCP listeners share their port with the host's TCP dials (SO_REUSEADDR and
  // SO_REUSEPORT), so the address a peer observes for our dials is our NAT's
  // mapping of the listener; a dial whose port is taken falls back to a fresh
  // one. Hole punching turns it on.
  bool tcp_reuse_port = false;
  // The circuit relay v2 client: "/p2p-circuit" addresses are dialled through
  // their relay (CONNECT on the hop protocol) and relays may hand us
  // connections (the stop protocol). A relayed connection is limited when the
  // relay announced a limit.
  bool relay_client = false;
  // Keeps reservations on relays and advertises the relay addresses they give
  // (needs relay_client).
  std::optional<relay::AutoRelayConfig> auto_relay;
  // DCUtR on both sides: relayed connections are upgraded to direct ones by
  // hole punching (needs relay_client).
  std::optional<relay::HolePunchConfig> hole_punching;
};

class BasicHost;
base::Result<std::shared_ptr<BasicHost>> make_basic_host(HostConfig cfg);

class BasicHost : public Host {
 public:
  virtual Peerstore& peerstore() = 0;
  virtual EventBus& event_bus() = 0;
  virtual BandwidthCounter& bandwidth() = 0;
  // None when the configuration has none.
  virtual ConnManager* conn_manager() = 0;
  virtual ResourceManager* resource_manager() = 0;
  // True once close() has begun.
  virtual bool is_closed() const = 0;
  // Asked for the addresses of a peer that connect() finds none for (the
  // routing is held weakly: it may go before the host).
  virtual void set_peer_routing(std::weak_ptr<PeerRouting> r) = 0;
  // Ends once close() has stopped the I/O threads: a task of the pool that
  // has not completed by then never will, so a thread that waits for one
  // waits for this as well.
  virtual base::Context stopped() const = 0;

  virtual void add_notifiee(std::shared_ptr<Notifiee> n) = 0;
  virtual void remove_notifiee(const std::shared_ptr<Notifiee>& n) = 0;
  // Connected when some connection to the peer is not limited; limited when all are.
  virtual Connectedness connectedness(const PeerId& p) const = 0;
  // Waits until identify has run on the connection (or failed); errDeadline at
  // the deadline.
  virtual Task<base::Error> wait_identified(std::shared_ptr<Conn> c, base::SteadyTime deadline) = 0;
  // Runs ping on a new stream: one 32-byte round trip.
  virtual Task<base::Result<std::chrono::nanoseconds>> ping(base::Context ctx, PeerId peer) = 0;
  // Opens a stream of the first of protos the peer supports on that very
  // connection, limited or not.
  virtual Task<base::Result<std::shared_ptr<Stream>>> new_stream_on(std::shared_ptr<Conn> c,
                                                                    std::vector<std::string> protos) = 0;

  // The relay addresses of our reservations (part of addrs()).
  virtual std::vector<Multiaddr> relay_addrs() const = 0;
  // Our addresses as peers reported them in identify, for connections that
  // left from (or came to) a listener's port; those reported by at least
  // min_observers peers in the last 30 minutes.
  virtual std::vector<Multiaddr> observed_addrs(size_t min_observers = 1) const = 0;
  // Reads the advertised addresses again and publishes EvtLocalAddressesUpdated
  // when they changed (the address factory's inputs moved: a NAT mapping).
  // Not from an I/O thread of the host.
  virtual void refresh_addrs() = 0;
  // The hole-punching service; none unless configured.
  virtual std::shared_ptr<relay::HolePunchService> hole_punching() = 0;

  // Runs a task on the host's pool and waits for it from a thread that is not an
  // I/O thread of the host.
  template <class T>
  T run_blocking(Task<T> t);
};

}  // namespace p2p

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace p2p {
template <class T>
T BasicHost::run_blocking(Task<T> t) {
  return asio::co_spawn(executor(), std::move(t), asio::use_future).get();
}
}  // namespace p2p
