// Dialling a peer: which of its addresses to try and in what order (the given
// ones, then those the peerstore knows; direct before relay circuits), the
// gater's say on the peer and on each address, one address after the other
// over TCP, QUIC or a relay, or exactly the given addresses all at once, and
// one error gathering each address's failure (a p2p::DialError).
// Internal to p2p/host.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "p2p/core/dial_error.h"
#include "p2p/host/conn.h"
#include "p2p/host/host_env.h"
#include "p2p/host/quic_transport.h"
#include "p2p/host/tcp_transport.h"

namespace p2p::host {

// The failure of a dial over several addresses (make_dial_error).
base::Error dial_error(const PeerId& p, const std::vector<std::pair<Multiaddr, base::Error>>& errs);

// Reaches a peer through a relay ("/p2p-circuit" addresses).
class CircuitDialer {
 public:
  virtual ~CircuitDialer() = default;
  virtual Task<base::Result<std::shared_ptr<ConnImpl>>> dial_circuit(base::Context ctx, PeerId peer,
                                                                     Multiaddr addr) = 0;
};

struct DialOpts {
  // No relay circuits.
  bool direct_only = false;
};

class Dialer {
 public:
  Dialer(const HostEnv& env, TcpTransport& tcp, QuicTransport& quic) : env_(env), tcp_(tcp), quic_(quic) {}
  // Relay circuits are dialled through it; none: they are not dialled. Set
  // before the host starts.
  void set_circuit_dialer(CircuitDialer* c) { circuits_ = c; }

  Task<base::Result<std::shared_ptr<ConnImpl>>> dial_peer(base::Context ctx, PeerId peer,
                                                          std::vector<Multiaddr> first = {}, DialOpts opts = {});
  // Exactly the given addresses (none of the peerstore's), all at once: the
  // first connection wins and the other dials are called off.
  Task<base::Result<std::shared_ptr<ConnImpl>>> dial_at(base::Context ctx, PeerId peer, std::vector<Multiaddr> addrs,
                                                        DialOpts opts = {});
  // One direct address, over QUIC or TCP (`client` and `use` as TcpTransport::dial).
  Task<base::Result<std::shared_ptr<ConnImpl>>> dial_addr(base::Context ctx, PeerId peer, Multiaddr addr,
                                                          bool client, PortUse use);
  // The addresses worth dialling, each once, without "/p2p/": those a
  // transport can dial (and circuits, after them, when `circuits`) that the
  // gater lets through. Fails when the gater refuses the peer or none is left.
  // left_out counts the distinct addresses it did not take.
  base::Result<std::vector<Multiaddr>> plan(const PeerId& peer, std::vector<Multiaddr> addrs, bool circuits,
                                            size_t* left_out = nullptr) const;

 private:
  struct Race;
  Task<base::Result<std::shared_ptr<ConnImpl>>> race_on(base::Context ctx, PeerId peer,
                                                        std::vector<Multiaddr> targets, size_t skipped);
  Task<void> race_one(std::shared_ptr<Race> st, base::Context ctx, PeerId peer, Multiaddr a);
  Task<base::Result<std::shared_ptr<ConnImpl>>> dial_one(base::Context ctx, PeerId peer, Multiaddr a);

  const HostEnv& env_;
  TcpTransport& tcp_;
  QuicTransport& quic_;
  CircuitDialer* circuits_ = nullptr;
};

}  // namespace p2p::host
