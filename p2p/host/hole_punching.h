// The host's side of DCUtR hole punching: the service (p2p/relay/dcutr.h) and
// what it needs of the host, above all the hole-punching dial, which dials
// every address at once from the listen port in the part DCUtR gives us, and
// which a direct connection arriving from the peer ends too. Internal to
// p2p/host.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "p2p/host/conn_table.h"
#include "p2p/host/dialer.h"
#include "p2p/host/host_env.h"
#include "p2p/relay/dcutr.h"

namespace p2p::host {

class HolePunching final : private relay::HolePunchHost {
 public:
  // Addresses, streams and identify come from the host's public face.
  HolePunching(const HostEnv& env, BasicHost& host, ConnTable& conns, Dialer& dialer);

  // None unless configured.
  const std::shared_ptr<relay::HolePunchService>& service() const { return service_; }
  // Every new connection, on its executor.
  void on_connected(const std::shared_ptr<ConnImpl>& c) {
    if (service_) service_->on_connected(c);
  }
  // Ends the running attempts; before the pool stops.
  void close() {
    if (service_) service_->close();
  }

 private:
  // relay::HolePunchHost
  const PeerId& local_id() const override { return env_.id; }
  std::vector<Multiaddr> hole_punch_addrs() override;
  std::vector<Multiaddr> peer_addrs(const PeerId& p) override { return env_.ps.addrs(p); }
  bool has_direct_conn(const PeerId& p) override { return conns_.direct(p) != nullptr; }
  Task<base::Error> wait_identified(std::shared_ptr<Conn> c, base::SteadyTime deadline) override;
  Task<base::Result<std::shared_ptr<Stream>>> open_stream(std::shared_ptr<Conn> c, std::string proto) override;
  Task<base::Error> dial_direct(base::Context ctx, PeerId p, std::vector<Multiaddr> addrs,
                                std::optional<bool> simultaneous) override;
  Executor executor() override { return host_.executor(); }

  struct Race;
  // All addresses at once, first connection wins; TCP from the listen port.
  Task<base::Result<std::shared_ptr<ConnImpl>>> dial_race(base::Context ctx, PeerId peer,
                                                          std::vector<Multiaddr> addrs, bool client);
  Task<base::Result<std::shared_ptr<ConnImpl>>> race_on(base::Context ctx, PeerId peer,
                                                        std::vector<Multiaddr> targets, bool client);
  Task<void> race_one(std::shared_ptr<Race> st, base::Context ctx, PeerId peer, Multiaddr a, bool client);

  const HostEnv& env_;
  BasicHost& host_;
  ConnTable& conns_;
  Dialer& dialer_;
  std::shared_ptr<relay::HolePunchService> service_;  // fixed once built
};

}  // namespace p2p::host
