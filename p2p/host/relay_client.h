// The host's circuit relay v2 client: dials "/p2p-circuit" addresses through
// their relay (a direct connection to it, a hop stream, CONNECT and the
// upgrade over that stream), takes connections relays hand us (the stop
// protocol), and with automatic relays runs the relay finder over
// reservations it makes here, adding their relay addresses to ours.
// Internal to p2p/host.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "p2p/host/addr_watch.h"
#include "p2p/host/conn_table.h"
#include "p2p/host/dialer.h"
#include "p2p/host/eventbus.h"
#include "p2p/host/host_env.h"
#include "p2p/host/identify_service.h"
#include "p2p/host/stream_negotiator.h"
#include "p2p/host/upgrader.h"
#include "p2p/relay/autorelay.h"

namespace p2p::host {

class RelayClient final : public CircuitDialer, private relay::RelayFinderHost {
 public:
  // Our advertised addresses are the host's (addrs()), relay addresses included.
  RelayClient(const HostEnv& env, BasicHost& host, ConnTable& conns, Dialer& dialer, StreamNegotiator& streams,
              Upgrader& upgrader, IdentifyService& identify, AddrWatch& addrs);
  ~RelayClient() override;

  // Starts the relay finder (automatic relays), whose address changes go to
  // the bus as EvtAutoRelayAddrsUpdated and, through the address watch, as
  // EvtLocalAddressesUpdated (diffs) and to our peers by identify push; the
  // pool runs.
  void start();
  // Stops the relay finder and waits for its thread, which calls into the
  // pool: before the pool stops.
  void close();

  Task<base::Result<std::shared_ptr<ConnImpl>>> dial_circuit(base::Context ctx, PeerId peer,
                                                             Multiaddr addr) override;
  // The stop protocol's handler; on the stream's strand.
  Task<void> serve_stop(std::shared_ptr<Stream> s);
  // The host lost its last direct connection to p.
  void direct_conns_lost(const PeerId& p);
  // The relay addresses of our reservations.
  std::vector<Multiaddr> relay_addrs() const;

 private:
  // relay::RelayFinderHost, on the finder's thread.
  base::Result<relay::Reservation> reserve(const base::Context& ctx, const PeerInfo& relay) override;
  void protect(const PeerId& relay, bool on) override;
  void relay_addrs_changed(std::vector<Multiaddr> addrs) override;

  Task<base::Result<std::shared_ptr<ConnImpl>>> circuit_connect_on(std::shared_ptr<Stream> s,
                                                                   std::shared_ptr<ConnImpl> rc, PeerId peer,
                                                                   std::optional<ConnScope> scope,
                                                                   base::SteadyTime deadline, base::Context ctx);
  Task<base::Result<relay::Reservation>> reserve_on(base::Context ctx, PeerInfo relay_info);
  static Task<base::Result<relay::Reservation>> reserve_exchange(std::shared_ptr<Stream> s, base::Context ctx,
                                                                base::SteadyTime deadline, base::SysTime now);

  const HostEnv& env_;
  BasicHost& host_;
  ConnTable& conns_;
  Dialer& dialer_;
  StreamNegotiator& streams_;
  Upgrader& upgrader_;
  IdentifyService& identify_;
  AddrWatch& addr_watch_;

  mutable std::mutex mu_;  // guards relay_addrs_
  std::vector<Multiaddr> relay_addrs_;
  // Made when the host is built (automatic relays only), fixed after.
  std::unique_ptr<relay::RelayFinder> finder_;
  // Set by start(), then used on the finder's thread only.
  std::unique_ptr<Emitter<EvtAutoRelayAddrsUpdated>> relay_emitter_;
};

}  // namespace p2p::host
