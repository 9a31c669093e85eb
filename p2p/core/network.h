// Policy hooks the host consults and the events it reports about its network.
#pragma once

#include <memory>

#include "p2p/core/host.h"

namespace p2p {

inline const base::Error errGaterDisallowed = base::Error::sentinel("gater disallows connection to peer");

struct ConnAddrs {
  Multiaddr local, remote;
};

// Decides, stage by stage, whether a connection may go on. Every hook runs on a
// task of the host and must not block. The defaults allow everything.
class ConnectionGater {
 public:
  virtual ~ConnectionGater() = default;
  // Before dialling a peer at all: no socket is opened when refused.
  virtual bool intercept_peer_dial(const PeerId&) { return true; }
  // Before dialling one address of a peer.
  virtual bool intercept_addr_dial(const PeerId&, const Multiaddr&) { return true; }
  // An inbound connection was accepted, before any handshake.
  virtual bool intercept_accept(const ConnAddrs&) { return true; }
  // The secure handshake has authenticated the remote peer (both directions).
  virtual bool intercept_secured(Direction, const PeerId&, const ConnAddrs&) { return true; }
  // The connection is multiplexed and about to be used.
  virtual bool intercept_upgraded(const Conn&) { return true; }
};

enum class Connectedness { not_connected, connected, limited };

// Told of listeners and connections. connected runs after the connection joined
// the peer's list, disconnected after it left it. Runs on a task of the host,
// never with a lock of the host held; must not block.
class Notifiee {
 public:
  virtual ~Notifiee() = default;
  virtual void listen(const Multiaddr&) {}
  virtual void listen_close(const Multiaddr&) {}
  virtual void connected(const std::shared_ptr<Conn>&) {}
  virtual void disconnected(const std::shared_ptr<Conn>&) {}
};

}  // namespace p2p
