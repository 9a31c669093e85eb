// Automatic relays: keeps reservations on a few circuit relays so that peers
// can reach this host through them, and reports the relay addresses those
// reservations give.
//
// Candidates come from the static relays of the configuration (tried first)
// and from a peer source, which is asked for at most max_candidates peers,
// no more often than min_interval and only while more are needed. A relay
// that fails (no connection, reservation refused, a renewal refused) is left
// alone for `backoff`. Until the first reservation the finder waits for
// min_candidates candidates, or boot_delay, whichever comes first. Each
// reservation is renewed three quarters of the way to its expiry; a relay
// whose connection closes is dropped at once (its reservation went with it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/queue.h"
#include "base/result.h"
#include "p2p/core/host.h"
#include "p2p/relay/circuit.h"

namespace p2p::relay {

// The connection manager protects relay connections under this tag.
inline constexpr std::string_view kAutoRelayTag = "autorelay";

// Called with a context and a count n; returns at once a queue (of capacity n)
// that it fills in the background and closes when done. The finder reads it
// until it is closed.
using PeerSource = std::function<std::shared_ptr<base::BoundedQueue<PeerInfo>>(const base::Context&, int)>;

struct AutoRelayConfig {
  PeerSource peer_source;            // none: static relays only
  std::vector<PeerInfo> static_relays;
  int num_relays = 1;                // reservations to keep
  int min_candidates = 1;            // wanted before the first reservation
  int max_candidates = 4;
  std::chrono::nanoseconds boot_delay = std::chrono::seconds(15);
  std::chrono::nanoseconds backoff = std::chrono::minutes(2);
  std::chrono::nanoseconds min_interval = std::chrono::seconds(15);
  // Told of every reservation granted or renewed, on the finder's thread.
  std::function<void(const PeerId& relay, const Reservation&)> on_reservation;
};

// What the finder needs of the host. Called on the finder's thread.
class RelayFinderHost {
 public:
  virtual ~RelayFinderHost() = default;
  // Connects to the relay (directly) and reserves a slot; blocks until done.
  virtual base::Result<Reservation> reserve(const base::Context& ctx, const PeerInfo& relay) = 0;
  // Protects (or stops protecting) the connection to a relay in use.
  virtual void protect(const PeerId& relay, bool on) = 0;
  // The relay addresses changed (sorted, each ending in /p2p-circuit).
  virtual void relay_addrs_changed(std::vector<Multiaddr> addrs) = 0;
};

class RelayFinder {
 public:
  RelayFinder(AutoRelayConfig cfg, RelayFinderHost& host, std::shared_ptr<base::Clock> clock = base::system_clock());
  ~RelayFinder();
  RelayFinder(const RelayFinder&) = delete;
  RelayFinder& operator=(const RelayFinder&) = delete;

  // Runs the rounds on a thread of the finder until close().
  void start();
  // Stops the thread (a reservation in progress is cancelled) and waits for
  // it; protection of the relays in use is lifted. Idempotent.
  void close();

  // The host lost its last connection to p (any thread).
  void relay_disconnected(const PeerId& p);

  // One round: takes the candidates the source has offered, drops lost
  // relays, renews the reservations that are due and reserves on candidates
  // while relays are missing; returns when the next round is due. The thread
  // calls it; tests call it directly, without start().
  base::SysTime step();

  std::vector<PeerId> relays() const;
  std::vector<Multiaddr> relay_addrs() const;

 private:
  struct Relay {
    PeerInfo info;
    Reservation rsvp;
    base::SysTime refresh_at{};
  };
  struct Candidate {
    PeerInfo info;
    bool is_static = false;
  };
  void take_offers(base::SysTime now);
  void drop(const PeerId& p, base::SysTime now, bool backoff);
  bool in_backoff(const PeerId& p, base::SysTime now) const;
  bool add_relay(const PeerInfo& pi, base::SysTime now);
  std::vector<Multiaddr> compute_addrs() const;
  void run();

  AutoRelayConfig cfg_;
  RelayFinderHost& host_;
  std::shared_ptr<base::Clock> clock_;
  base::Context ctx_;
  std::function<void()> cancel_;
  base::SysTime boot_{};

  // Touched by step() only.
  std::map<PeerId, Relay> relays_;
  std::vector<Candidate> candidates_;  // from the source, in the order offered
  std::unordered_map<PeerId, base::SysTime> backoff_;
  std::shared_ptr<base::BoundedQueue<PeerInfo>> offers_;
  std::optional<base::SysTime> next_request_;

  mutable std::mutex mu_;  // guards what other threads see or set
  std::condition_variable cv_;
  std::set<PeerId> lost_;
  std::vector<Multiaddr> addrs_;
  std::vector<PeerId> relay_ids_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace p2p::relay
