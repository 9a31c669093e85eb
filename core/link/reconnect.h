// The reconnect loop: passes that start a job for every paired device without
// a usable link (fast, every 8 s, for 70 s after start, a kick or a wake from
// sleep; every 40 s otherwise), the job itself (a local dial of the device's
// multicast-DNS sighting, then the presence register, the DHT and a batched
// internet dial), and the presence holds that keep an absent device from
// costing a DHT look-up on every pass.
//
// The cadence and the holds are pure over ReconnectState (and a small cadence
// record), so tests drive them on a fake clock; the service runs its loop and
// jobs on a task group of its own that close() cancels and joins.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "core/env/env.h"
#include "core/link/links.h"

namespace tarnel {

inline constexpr std::chrono::seconds kReconnectFast{8};
inline constexpr std::chrono::seconds kReconnectSlow{40};
inline constexpr std::chrono::seconds kReconnectFastSpan{70};
inline constexpr std::chrono::seconds kReconnectWakeSlack{30};
inline constexpr std::chrono::seconds kLanDialLimit{6};
inline constexpr std::chrono::seconds kSightingDialLimit{8};
inline constexpr std::chrono::seconds kInternetDialBudget{20};

// The loop's timing. A pass at now first tells a wake from sleep (a gap above
// the interval plus 30 s: fast again, and the holds are to be reset), then
// slows to 40 s once the fast span is over.
struct ReconnectCadence {
  base::SysTime fast_until{};
  std::chrono::nanoseconds interval = kReconnectFast;
  base::SysTime last_tick{};

  void start(base::SysTime now);
  // A kick: fast for 70 s from now.
  void kick(base::SysTime now);
  // Steps before the jobs of a pass: the gap when it was a wake.
  std::optional<std::chrono::nanoseconds> begin_pass(base::SysTime now);
  // The step after them: slows down once the fast span ended.
  void end_pass(base::SysTime now);
};

// The presence holds, with r.mu held.
struct RegisterDue {
  bool due = true;
  std::chrono::nanoseconds left{};
  int reads = 0;
};
RegisterDue register_due_locked(const ReconnectState& r, const p2p::PeerId& p, base::SteadyTime now);
// One more absent read: the hold it sets (zero for none) and the reads.
std::pair<std::chrono::nanoseconds, int> note_absent_locked(ReconnectState& r, const p2p::PeerId& p,
                                                            base::SteadyTime now);
void note_present_locked(ReconnectState& r, const p2p::PeerId& p);
void reset_presence_locked(ReconnectState& r);
// The hold after the given number of absent reads in a row.
std::chrono::nanoseconds absent_hold(int reads);

// "the next tick" for zero or less, else the duration to the whole second.
std::string or_now(std::chrono::nanoseconds d);

// The addresses of an internet look-up, each once, and where they came from.
struct ResolvedAddrs {
  std::vector<p2p::Multiaddr> addrs;
  std::vector<std::string> sources;  // "dht:3", "broker:1"
  std::vector<std::string> seen;     // address texts taken

  // Takes each remotely dialable address that passes the filter (when given)
  // and is new; a source text when at least one was taken.
  void add(const std::vector<p2p::Multiaddr>& a, const std::string& label,
           const std::function<bool(const p2p::Multiaddr&)>& filter = {});
  // The sources joined by "+", or "none".
  std::string source_text() const;
};

// What the presence register said of a device.
struct RegisterReading {
  bool known = false;    // it answered
  bool present = false;  // it holds an entry of the device with an address
  p2p::PeerInfo info;
};

// What the jobs reach outside the links service. Unset functions count as
// absent: no sighting, no register, no DHT, no upgrade.
struct ReconnectOptions {
  bool local_only = false;
  // A copy of the device's multicast-DNS sighting.
  std::function<std::optional<p2p::PeerInfo>(const p2p::PeerId&)> sighting;
  // The outcome of a local dial (two failures in a row drop the sighting).
  std::function<void(const p2p::PeerId&, bool usable)> note_lan_dial;
  std::function<bool()> auto_detect_on;
  struct PeerEntry {
    p2p::PeerInfo info;
    bool answered = false;
  };
  std::function<PeerEntry(const base::Context&, const p2p::PeerId&)> lookup_peer_entry;
  std::function<base::Result<p2p::PeerInfo>(const base::Context&, const p2p::PeerId&)> find_peer_on_dht;
  // The link upgrade of a device with only limited connections.
  std::function<void(const base::Context&, const p2p::PeerId&, const std::vector<p2p::Multiaddr>&, bool forced,
                     const std::string& trigger)>
      upgrade_limited;
  // The clock the wake test reads: one that keeps running while the machine
  // sleeps (the node's clock when unset).
  std::shared_ptr<base::Clock> wake_clock;
};

class ReconnectService {
 public:
  ReconnectService(ServiceEnv env, LinkService& links, ReconnectOptions opts);
  ~ReconnectService();  // close()

  // Runs the loop on the service's tasks until close().
  void start();
  // Cancels the loop and the jobs and waits for them. Idempotent.
  void close();

  // One pass of the loop on the wake clock; gives the wait before the next.
  // The loop calls it; tests call it directly.
  std::chrono::nanoseconds step();
  // A kick seen by the loop: fast again, and the presence holds go.
  void kicked();

  // Every device becomes reconnectable again, the holds go, and a pass runs.
  void reconnect_all();
  // One pass: a job for each paired device not connected and not in flight.
  void reconnect_pinned();
  // The job of a device without a usable link (runs on the caller's thread).
  void reconnect_peer(const base::Context& ctx, const p2p::PeerId& p, const std::optional<p2p::PeerInfo>& lan);

  // Connects at exactly these addresses, forced direct, within limit.
  base::Error dial_lan(const base::Context& ctx, const p2p::PeerId& p, const std::vector<p2p::Multiaddr>& addrs,
                       std::chrono::nanoseconds limit);
  RegisterReading read_register(const base::Context& ctx, const p2p::PeerId& p);
  ResolvedAddrs resolve_internet_with(const base::Context& ctx, const p2p::PeerId& p,
                                      const std::function<bool(const p2p::Multiaddr&)>& filter,
                                      const std::optional<std::vector<p2p::Multiaddr>>& register_addrs);

  // The presence holds, each under the book's lock.
  RegisterDue register_due(const p2p::PeerId& p);
  void note_present(const p2p::PeerId& p);
  void reset_presence();

  const base::Context& context() const { return tasks_.context(); }
  size_t running() const { return tasks_.running(); }

 private:
  void run(const base::Context& ctx);
  base::SysTime wake_now() const { return wake_clock_->now(); }

  ServiceEnv env_;
  LinkService& links_;
  ReconnectOptions opts_;
  std::shared_ptr<base::Clock> wake_clock_;
  base::TaskGroup tasks_;  // the loop and the jobs

  std::mutex mu_;  // guards cadence_; taken alone
  ReconnectCadence cadence_;
};

}  // namespace tarnel
