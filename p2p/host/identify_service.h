// The host's identify service: identify on every new connection (what the
// peer tells goes to the peerstore, our address as it sees it to the observed
// addresses), answers to the peer's identify, pushes when our protocols or
// addresses change, and the addresses peers observe us at. Internal to
// p2p/host.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "p2p/host/conn.h"
#include "p2p/host/conn_table.h"
#include "p2p/host/host_env.h"
#include "p2p/identify/identify.h"

namespace p2p::host {

// Our addresses as peers reported them, for connections on a listener's port,
// each with the peers that reported it; kept for 30 minutes, at most 16.
class ObservedAddrs {
 public:
  // What a peer told us our address looks like from its side. Only direct
  // connections on a listener's port (`listen`) say something about the listener.
  void note(const ConnImpl& c, const Multiaddr& obs, const std::vector<Multiaddr>& listen);
  // Those reported by at least min_observers peers, most reported first.
  std::vector<Multiaddr> list(size_t min_observers) const;

 private:
  static constexpr size_t kMax = 16;
  struct Observed {
    std::set<PeerId> by;  // the peers that reported it
    base::SteadyTime seen{};
  };
  void prune_locked() const;

  mutable std::mutex mu_;  // guards observed_
  mutable std::map<Multiaddr, Observed> observed_;
};

class IdentifyService {
 public:
  // Our addresses and protocols are the host's (addrs(), protocols()) when asked.
  IdentifyService(const HostEnv& env, Host& host, ConnTable& conns) : env_(env), host_(host), conns_(conns) {}

  // Pushes go out from start() (the pool runs) until close().
  void start() { running_ = true; }
  void close() { running_ = false; }

  // Identifies the peer of a new connection, then marks the connection
  // identified and tells HostConfig::on_identified. On its executor.
  Task<void> identify_conn(std::shared_ptr<ConnImpl> c);
  // Waits until identify has run on c (or failed); errDeadline at the deadline.
  static Task<base::Error> wait_identified(std::shared_ptr<ConnImpl> c, base::SteadyTime deadline);
  // The identify and identify-push protocols' handlers.
  Task<void> serve(std::shared_ptr<Stream> s);
  Task<void> serve_push(std::shared_ptr<Stream> s);
  // Tells every connected peer that our protocols or addresses changed.
  void push_all();

  const ObservedAddrs& observed() const { return observed_; }

 private:
  Task<void> push(std::shared_ptr<ConnImpl> c);
  identify::Message own(const Multiaddr& observed) const;
  void record(const PeerId& p, const identify::Message& m);

  const HostEnv& env_;
  Host& host_;
  ConnTable& conns_;
  std::atomic<bool> running_{false};
  ObservedAddrs observed_;
};

}  // namespace p2p::host
