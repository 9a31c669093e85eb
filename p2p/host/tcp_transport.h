// The host's TCP: listeners that accept and upgrade, and dials that may leave
// from a listener's port (SO_REUSEPORT), so that a peer observes the port it
// can dial back and simultaneous opens of a hole punch meet. Internal to
// p2p/host.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/host/conn.h"
#include "p2p/host/host_env.h"
#include "p2p/host/upgrader.h"

namespace p2p::host {

// Where a TCP dial leaves from.
enum class PortUse {
  fresh,          // a port of the system's choice
  listener,       // the listener's port when it can be had, else a fresh one
  listener_only,  // the listener's port or nothing (hole punching)
};

class TcpTransport {
 public:
  // How often a listener that has no inbound connection to give looks again.
  static constexpr std::chrono::milliseconds kInboundSlotPoll{20};

  TcpTransport(const HostEnv& env, Upgrader& upgrader) : env_(env), upgrader_(upgrader) {}

  // Binds a listener (before start()); its bound address.
  base::Result<Multiaddr> listen(const asio::ip::tcp::endpoint& ep);
  // Starts accepting on every listener.
  void start();
  // Dials addr on a strand of its own and upgrades the connection; `client` is
  // our part in the handshakes.
  Task<base::Result<std::shared_ptr<ConnImpl>>> dial(base::Context ctx, PeerId peer, Multiaddr addr, bool client,
                                                     PortUse use);
  // Stops accepting: returns once every listener's closing is under way on its
  // strand. From outside the pool, while it runs.
  void close();
  // Drops the listeners once the pool has stopped.
  void clear() { acceptors_.clear(); }

 private:
  Task<void> accept_loop(asio::ip::tcp::acceptor* acc);
  Task<std::optional<ConnScope>> inbound_scope(asio::ip::tcp::acceptor* acc);
  Task<void> upgrade_inbound(asio::ip::tcp::socket sock, std::optional<ConnScope> scope);
  Task<base::Result<std::shared_ptr<ConnImpl>>> dial_on(base::Context ctx, PeerId peer, Multiaddr addr, bool client,
                                                        PortUse use);
  std::optional<asio::ip::tcp::endpoint> listener_for(const asio::ip::tcp::endpoint& to) const;

  const HostEnv& env_;
  Upgrader& upgrader_;
  // Set before start(), read-only after.
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<asio::ip::tcp::endpoint> listen_eps_;
};

}  // namespace p2p::host
