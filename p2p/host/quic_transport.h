// The host's QUIC wiring: an Endpoint per listen address, dials from the
// listener of the same family (else from an endpoint made for dialling), and
// the same gater, resource and admission steps as TCP. Internal to p2p/host.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "p2p/host/conn.h"
#include "p2p/host/host_env.h"
#include "p2p/host/upgrader.h"
#include "p2p/quic/quic.h"

namespace p2p::host {

class QuicTransport {
 public:
  QuicTransport(const HostEnv& env, Upgrader& upgrader) : env_(env), upgrader_(upgrader) {}

  // A listening endpoint; its bound address.
  base::Result<Multiaddr> listen(const asio::ip::udp::endpoint& ep);
  Task<base::Result<std::shared_ptr<ConnImpl>>> dial(base::Context ctx, PeerId peer, Multiaddr addr);
  // Closes every endpoint, on the pool.
  void close();
  // Drops the endpoints once the pool has stopped.
  void clear();

 private:
  quic::Config config();
  // A connection that finished its handshake (it authenticated the peer).
  void accept(std::shared_ptr<quic::QuicConn> qc);
  base::Result<std::shared_ptr<quic::Endpoint>> dialer(bool v6);
  Task<base::Result<std::shared_ptr<ConnImpl>>> admit_on(std::shared_ptr<quic::QuicConn> qc, Direction dir,
                                                         std::optional<ConnScope> scope);

  const HostEnv& env_;
  Upgrader& upgrader_;
  mutable std::mutex mu_;  // guards listen_eps_ and dial_eps_
  std::vector<std::shared_ptr<quic::Endpoint>> listen_eps_, dial_eps_;
};

}  // namespace p2p::host
