// The host's live connections by peer, and the notifiees that hear of them.
// Internal to p2p/host.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "p2p/core/network.h"
#include "p2p/host/conn.h"

namespace p2p::host {

class ConnTable {
 public:
  using Notifiees = std::vector<std::shared_ptr<Notifiee>>;

  // Adds c to its peer's list and calls the peer's watchers (after the lock
  // is released). Returns the notifiees to tell of it.
  Notifiees add(const std::shared_ptr<ConnImpl>& c);
  struct Removed {
    bool last = false;  // the peer has no connection left
    Notifiees notifiees;
  };
  // Takes c out of its peer's list; none when it was not there.
  std::optional<Removed> remove(const std::shared_ptr<ConnImpl>& c);
  // Empties the table (the host has stopped).
  void clear();

  // The best live connection: unlimited before limited, direct before
  // relayed, then the one with more streams.
  std::shared_ptr<ConnImpl> best(const PeerId& p, bool allow_limited) const;
  // A live connection that does not go through a relay.
  std::shared_ptr<ConnImpl> direct(const PeerId& p) const;
  std::vector<std::shared_ptr<Conn>> to_peer(const PeerId& p) const;
  std::vector<std::shared_ptr<ConnImpl>> all() const;
  std::vector<PeerId> peers() const;
  // Connected when some connection to the peer is not limited; limited when all are.
  Connectedness connectedness(const PeerId& p) const;

  void add_notifiee(std::shared_ptr<Notifiee> n);
  void remove_notifiee(const std::shared_ptr<Notifiee>& n);
  Notifiees notifiees() const;

  // Calls fn each time a connection to p joins, on the thread that adds it,
  // until unwatch(token). A call under way may still finish after unwatch
  // returns, so fn holds what it uses by value. fn must not block.
  uint64_t watch(const PeerId& p, std::function<void()> fn);
  void unwatch(uint64_t token);

  // Waits until no connection is left or until t; true when none is.
  bool wait_empty_until(base::SteadyTime t);

 private:
  struct Watcher {
    PeerId peer;
    std::function<void()> fn;
  };
  // Guards conns_, notifiees_, watchers_ and next_token_; emptied_ is
  // signalled when conns_ becomes empty.
  mutable std::mutex mu_;
  std::condition_variable emptied_;
  std::unordered_map<PeerId, std::vector<std::shared_ptr<ConnImpl>>> conns_;
  Notifiees notifiees_;
  std::map<uint64_t, Watcher> watchers_;
  uint64_t next_token_ = 1;
};

}  // namespace p2p::host
