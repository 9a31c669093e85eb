// The network watch: one task that follows the host's address and
// reachability events. When the set of own addresses really changes (compared
// by fingerprint 2 s after the last address event, so a burst is one change
// and addresses that come and go inside it are none) it makes the node
// announce itself again everywhere: LAN sightings forgotten, multicast DNS
// restarted, the code re-advertised, a rendezvous report, the presence holds
// lifted, the reconnect loop kicked, then the session header. The same task
// keeps the reachability the diagnostics show and writes the reachability,
// relay reservation and per-address reachability lines.
//
// Events are handled one at a time and the republishing runs on the task, so
// a second change waits for the first. The loop's parts (subscribe, drain,
// handle, fire_due) are public: tests drive them on a fake clock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "core/env/env.h"
#include "core/link/links.h"
#include "p2p/host/eventbus.h"

namespace tarnel {

inline constexpr std::chrono::seconds kNetChangeDebounce{2};
inline constexpr std::string_view kNetChangeReason = "network-change";

// What the watch reaches outside itself; the node binds them. An unset step
// is skipped.
struct NetWatchOptions {
  // The subscription to the four events; the node subscribes on the host's bus.
  std::function<base::Result<std::unique_ptr<p2p::Subscription>>()> subscribe;
  // The host's current addresses.
  std::function<std::vector<p2p::Multiaddr>()> addrs;
  // The own relays (configured or served).
  std::function<std::vector<p2p::PeerInfo>()> own_relays;
  std::function<void(const std::string&)> prefer_own_relays;
  // The republishing steps, in order.
  std::function<void(const std::string&)> forget_lan_sightings;
  std::function<base::Error()> refresh_mdns;
  std::function<void()> start_advertising_code;
  std::function<void(const base::Context&)> report_rendezvous_once;
  std::function<void()> reset_presence;
  std::function<void()> kick_reconnect;
  std::function<void(const std::string&)> log_session_header;
};

class NetWatchService {
 public:
  NetWatchService(ServiceEnv env, LinkService& links, NetWatchOptions opts);
  ~NetWatchService();  // close()

  // Runs the loop on the service's task until close().
  void start();
  // Cancels the loop and waits for it. Idempotent.
  void close();

  // For the diagnostics, from any task: the last reachability's name
  // ("Unknown" until one is reported) and the last relay reservation line
  // (empty until one is reported).
  std::string reachability() const;
  std::string relay_line() const;

  // The loop's parts, on one task at a time.
  // Subscribes and takes the first fingerprint; a failure writes its debug line.
  base::Error subscribe();
  // Handles the events already waiting, without waiting; how many.
  size_t drain();
  void handle(const p2p::Event& ev);
  // When the debounce ends; none while no address event is pending.
  std::optional<base::SteadyTime> debounce_due() const { return due_; }
  // At or after the debounce's end: compares the fingerprint and, on a
  // change, republishes; true then.
  bool fire_due(const base::Context& ctx);
  void republish_for_new_addresses(const base::Context& ctx);
  void note_relay_addrs(const std::vector<p2p::Multiaddr>& relay_addrs);
  void note_per_addr_reachability(const std::vector<p2p::Multiaddr>& reachable,
                                  const std::vector<p2p::Multiaddr>& unreachable,
                                  const std::vector<p2p::Multiaddr>& unknown);
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  void run(const base::Context& ctx);
  base::Result<p2p::Event> next_event(const base::Context& ctx);
  std::vector<p2p::Multiaddr> addrs() const { return opts_.addrs ? opts_.addrs() : std::vector<p2p::Multiaddr>{}; }
  std::vector<p2p::PeerInfo> own_relays() const {
    return opts_.own_relays ? opts_.own_relays() : std::vector<p2p::PeerInfo>{};
  }

  ServiceEnv env_;
  LinkService& links_;
  NetWatchOptions opts_;
  std::atomic<int> reach_{0};  // a p2p::Reachability, read without a lock

  // The loop's own, used on its task only (or the test's thread).
  std::unique_ptr<p2p::Subscription> sub_;
  std::string fingerprint_;
  std::optional<base::SteadyTime> due_;

  base::TaskGroup tasks_;  // the loop
};

}  // namespace tarnel
