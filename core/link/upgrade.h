// The link upgrade: a paired device reached only over relay-only (limited)
// connections is dialled directly, first at the addresses where multicast DNS
// saw it, then at its internet addresses, with an exponential back-off between
// failed attempts; the usable connection that results supersedes the limited
// ones (the links service closes them). Also the stuck-link diagnostics: one
// "diag:" line per paired device whose link has been missing or relay-only
// for two minutes, at most every ten minutes per device.
//
// All bookkeeping lives in the links service's record (ReconnectState), under
// its lock, held only while the record is read or written; no lock is held
// across a dial, a look-up or a log line.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env/env.h"
#include "core/link/dialcandidates.h"
#include "core/link/links.h"
#include "core/link/reconnect.h"

namespace tarnel {

inline constexpr std::chrono::seconds kUpgradeLanBudget{6};
inline constexpr std::chrono::seconds kUpgradeInternetBudget{20};
inline constexpr std::chrono::seconds kUpgradeBackoffFirst{30};
inline constexpr std::chrono::minutes kUpgradeBackoffMax{10};
// A device is stuck once its state has lasted this long, and is told about
// again no sooner than kStuckRepeat later.
inline constexpr std::chrono::seconds kStuckAfter{120};
inline constexpr std::chrono::minutes kStuckRepeat{10};
// Why the upgrade's dials are forced direct; it goes into lines only.
inline constexpr std::string_view kUpgradeDialReason = "tarnel: upgrade limited link";
// The triggers.
inline constexpr std::string_view kTriggerReconnect = "reconnect";
inline constexpr std::string_view kTriggerMdns = "mdns";

// The back-off after the n-th failed upgrade in a row (n >= 1):
// 30 s × 2^(n−1), at most 10 minutes.
std::chrono::nanoseconds upgrade_backoff(int fails);

struct UpgradeOptions {
  bool local_only = false;
  // The device's internet addresses that pass the filter (the reconnect
  // service's resolve_internet_with, without register addresses); none when
  // unset.
  std::function<ResolvedAddrs(const base::Context&, const p2p::PeerId&,
                              const std::function<bool(const p2p::Multiaddr&)>&)>
      resolve_internet;
  // The outcome of a local dial, as the sightings count it.
  std::function<void(const p2p::PeerId&, bool usable)> note_lan_dial;
  // Whether multicast DNS has a sighting of the device.
  std::function<bool(const p2p::PeerId&)> sighted;
  // The node's reachability text; "Unknown" when unset.
  std::function<std::string()> reachability;
  // Connects at exactly the given addresses; the host's connect_at when unset.
  ConnectAtFn connect_at;
};

class UpgradeService {
 public:
  UpgradeService(ServiceEnv env, LinkService& links, UpgradeOptions opts);

  // One upgrade attempt of a device with only limited connections, on the
  // caller's task: local stage, then (unless the trigger is "mdns" or the
  // node is local-only) internet stage; its line and dial note either way.
  void upgrade_limited(const base::Context& ctx, const p2p::PeerId& p, const std::vector<p2p::Multiaddr>& local,
                       bool forced, const std::string& trigger);

  struct Due {
    bool due = false;
    int attempt = 0;
  };
  // Not due when not forced and now is before the device's next attempt;
  // otherwise due, with the number of this attempt.
  Due upgrade_due(const p2p::PeerId& p, bool forced);
  // One more failure in a row: the back-off it sets.
  std::chrono::nanoseconds upgrade_failed(const p2p::PeerId& p);
  void upgrade_succeeded(const p2p::PeerId& p);
  void reset_upgrade_backoff();
  // The success and failure reports: line and dial note.
  void upgrade_done(const p2p::PeerId& p, const std::string& trigger, int attempt, const std::string& stage,
                    const std::string& sources);
  void upgrade_fail(const p2p::PeerId& p, const std::string& trigger, int attempt, const std::string& sources,
                    const std::string& mix, const std::vector<std::string>& errors);

  // The "diag:" lines of the devices stuck without a usable link; the
  // heartbeat loop calls it each round. Nothing without an info hook.
  void log_stuck_diagnostics();

 private:
  base::Error dial(const base::Context& ctx, const p2p::PeerId& p, std::chrono::nanoseconds budget,
                   const CandidateSet& c);

  ServiceEnv env_;
  LinkService& links_;
  UpgradeOptions opts_;
};

}  // namespace tarnel
