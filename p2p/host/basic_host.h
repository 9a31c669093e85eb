// The host: TCP listeners and dials, the upgrade to Noise and yamux, the
// connection table, protocol negotiation per stream, identify and ping.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/core/host.h"
#include "p2p/core/network.h"
#include "p2p/host/bandwidth.h"
#include "p2p/host/connmgr.h"
#include "p2p/host/eventbus.h"
#include "p2p/host/peerstore.h"
#include "p2p/host/rcmgr.h"

namespace p2p {

struct HostConfig {
  PrivateKey key;
  std::vector<Multiaddr> listen;  // empty: no listeners
  std::string agent_version = "tarnel-p2p/0.1.0";
  std::string protocol_version = "ipfs/0.1.0";
  int io_threads = 2;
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

  virtual void add_notifiee(std::shared_ptr<Notifiee> n) = 0;
  virtual void remove_notifiee(const std::shared_ptr<Notifiee>& n) = 0;
  // Connected when some connection to the peer is not limited; limited when all are.
  virtual Connectedness connectedness(const PeerId& p) const = 0;
  // Waits until identify has run on the connection (or failed); errDeadline at
  // the deadline.
  virtual Task<base::Error> wait_identified(std::shared_ptr<Conn> c, base::SteadyTime deadline) = 0;
  // Runs ping on a new stream: one 32-byte round trip.
  virtual Task<base::Result<std::chrono::nanoseconds>> ping(base::Context ctx, PeerId peer) = 0;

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
