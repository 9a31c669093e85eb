/*
 * Upgrades a paired device's limited links to direct ones and reports devices stuck without a
 * usable link. upgrade_limited first asks upgrade_due, then dials the filtered LAN addresses.
 * Unless the trigger is mdns or the node is local-only, it then dials the addresses from
 * resolve_internet and the host's address book. Each outcome ends in upgrade_done or upgrade_fail,
 * which reset or lengthen the device's back-off and store a dial note. The back-off lives in the
 * record's up_fails and up_next maps, under its mutex, which is locked for each read or write
 * only.
 */
#include "core/link/upgrade.h"

#include <fmt/format.h>

#include "base/gotext.h"

namespace tarnel {

using namespace std::chrono_literals;
using p2p::Multiaddr;
using p2p::PeerId;

namespace {

// The separator goes only between items; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string s;
  for (const auto& x : v) {
    if (!s.empty()) s += sep;
    s += x;
  }
  return s;
}

// The whole seconds until t, zero when it is past.
std::string until(base::SteadyTime t, base::SteadyTime now) {
  // A time already past shows as 0s; otherwise the rest is rounded to whole seconds, so 58.4 s
  // left prints 58s.
  return base::go_duration(t > now ? base::round_seconds(t - now) : std::chrono::nanoseconds{0});
}

}  // namespace

// Doubling stops once the cap is reached, so a huge count cannot overflow. fails=3: 30 s doubled
// twice is 2 min. fails=6 reaches 960 s and is cut to 10 min. A count of 1 or less gives 30 s.
std::chrono::nanoseconds upgrade_backoff(int fails) {
  std::chrono::nanoseconds d = kUpgradeBackoffFirst;
  for (int i = 1; i < fails && d < kUpgradeBackoffMax; ++i) d *= 2;
  return std::min<std::chrono::nanoseconds>(d, kUpgradeBackoffMax);
}

UpgradeService::UpgradeService(ServiceEnv env, LinkService& links, UpgradeOptions opts)
    : env_(std::move(env)), links_(links), opts_(std::move(opts)) {}

// forced skips only the wait: the attempt number is still the stored failure count plus one, so a
// forced try after eight failures is attempt 9.
UpgradeService::Due UpgradeService::upgrade_due(const PeerId& p, bool forced) {
  ReconnectState& r = links_.book();
  std::lock_guard lk(r.mu);
  if (!forced) {
    auto it = r.up_next.find(p);
    // Not due returns attempt 0.
    if (it != r.up_next.end() && env_.steady_now() < it->second) return {};
  }
  auto f = r.up_fails.find(p);
  return {true, (f == r.up_fails.end() ? 0 : f->second) + 1};
}

std::chrono::nanoseconds UpgradeService::upgrade_failed(const PeerId& p) {
  ReconnectState& r = links_.book();
  std::lock_guard lk(r.mu);
  // operator[] starts a new device at 0, so its first failure counts 1 and waits 30 s from now.
  auto d = upgrade_backoff(++r.up_fails[p]);
  r.up_next[p] = env_.steady_now() + d;
  return d;
}

// Erasing both makes the next attempt number 1 and due at once.
void UpgradeService::upgrade_succeeded(const PeerId& p) {
  ReconnectState& r = links_.book();
  std::lock_guard lk(r.mu);
  r.up_fails.erase(p);
  r.up_next.erase(p);
}

void UpgradeService::reset_upgrade_backoff() {
  ReconnectState& r = links_.book();
  std::lock_guard lk(r.mu);
  r.up_fails.clear();
  r.up_next.clear();
}

base::Error UpgradeService::dial(const base::Context& ctx, const PeerId& p, std::chrono::nanoseconds budget,
                                 const CandidateSet& c) {
  // A connect_at from the options wins; otherwise the host's own is wrapped.
  ConnectAtFn connect = opts_.connect_at;
  if (!connect) {
    PeerHost* host = env_.host.get();
    connect = [host](const base::Context& bctx, const p2p::PeerInfo& pi, bool force) {
      return host->connect_at(bctx, pi, force);
    };
  }
  dlog("upgrade: peer={} dialling {} forced direct ({})", log_peer(p.to_string()), bounded_addrs(c.addrs),
       kUpgradeDialReason);
  // A connection that is only limited again does not end the dial.
  return dial_in_batches(ctx, connect, p, budget, [this, &p] { return links_.has_usable_conn(p); }, c, true);
}

void UpgradeService::upgrade_limited(const base::Context& ctx, const PeerId& p, const std::vector<Multiaddr>& local,
                                     bool forced, const std::string& trigger) {
  Due due = upgrade_due(p, forced);
  if (!due.due) return;
  std::vector<std::string> errs;

  std::vector<Multiaddr> lan;
  for (const auto& a : local)
    if (!a.empty() && not_circuit(a) && remote_dialable(a)) lan.push_back(a);
  if (!lan.empty()) {
    CandidateSet c = select_candidates(lan, false);
    base::Error e = dial(ctx, p, kUpgradeLanBudget, c);
    // No error is not enough: a dial that leaves only another limited link fails this stage.
    if (!e && links_.has_usable_conn(p)) {
      upgrade_done(p, trigger, due.attempt, "lan", "mdns:" + std::to_string(c.addrs.size()));
      return;
    }
    std::string f = format_dial_errors(e);
    // '-' marks a failed stage whose dial returned no error text.
    errs.push_back("lan: " + (f.empty() ? std::string("-") : f));
    // Only a failed local dial is reported to note_lan_dial here; a success has already returned.
    if (opts_.note_lan_dial) opts_.note_lan_dial(p, false);
  }

  if (trigger == kTriggerMdns || opts_.local_only) {
    // The report's mix covers every local address given, not only those dialled, and mdns is named
    // as the source.
    upgrade_fail(p, trigger, due.attempt, "mdns", select_candidates(local, false).mix(), errs);
    return;
  }

  ResolvedAddrs found;
  if (opts_.resolve_internet) found = opts_.resolve_internet(ctx, p, not_circuit);
  // Address-book entries come after the look-up's, with circuits filtered out; an address the
  // look-up already found is not counted again under known.
  found.add(env_.host->addrs(p), "known", not_circuit);
  const std::string sources = found.source_text();
  if (found.addrs.empty()) {
    errs.emplace_back("internet: no direct address known");
    // With nothing to dial, the mix is the literal 0 addr.
    upgrade_fail(p, trigger, due.attempt, sources, "0 addr", errs);
    return;
  }
  CandidateSet c = select_candidates(found.addrs, false);
  base::Error e = dial(ctx, p, kUpgradeInternetBudget, c);
  if (!e && links_.has_usable_conn(p)) {
    // A direct link clears the failure marks on the device's addresses.
    links_.clear_addr_failures(p);
    upgrade_done(p, trigger, due.attempt, "internet", sources);
    return;
  }
  if (e) {
    errs.push_back("internet: " + format_dial_errors(e));
    // Only a dial error counts against the addresses; a clean dial that gave no usable link does
    // not.
    links_.note_addr_failures(p, e);
  } else {
    errs.emplace_back("internet: dial returned no usable link");
  }
  upgrade_fail(p, trigger, due.attempt, sources, c.mix(), errs);
}

void UpgradeService::upgrade_done(const PeerId& p, const std::string& trigger, int attempt, const std::string& stage,
                                  const std::string& sources) {
  // The back-off is cleared before the report, so the next failure waits 30 s again.
  upgrade_succeeded(p);
  auto views = links_.live(p);
  std::string addr = "-", transport = "-";
  bool limited = false;
  // With no live connection found, address and transport stay '-'.
  if (const ConnView* best = best_conn(views)) {
    addr = best->remote.to_string();
    transport = or_dash(transport_name(best->remote));
    limited = best->limited;
  }
  ilog_or_debug("upgrade: peer={} trigger={} attempt={} stage={} sources={} → upgraded via {} transport={} limited={}",
                log_peer(p.to_string()), trigger, attempt, stage, sources, addr, transport, limited);
  // The note's path names the stage, and its mix is empty on success.
  links_.note_dial(p, DialNote{{}, "upgrade-" + stage, sources, "", "upgraded via " + addr});
}

void UpgradeService::upgrade_fail(const PeerId& p, const std::string& trigger, int attempt, const std::string& sources,
                                  const std::string& mix, const std::vector<std::string>& errors) {
  // The back-off shown is the one this failure sets.
  auto backoff = upgrade_failed(p);
  std::string errs = joined(errors, " | ");
  ilog_or_debug("upgrade: peer={} trigger={} attempt={} sources={} ({}) → FAILED next-try-in={} errors=[{}]",
                log_peer(p.to_string()), trigger, attempt, sources, mix, base::go_duration(backoff), errs);
  links_.note_dial(p, DialNote{{}, "upgrade", sources, mix, "FAILED " + errs});
}

void UpgradeService::log_stuck_diagnostics() {
  // Returning here leaves diag_at untouched, so the first call once info logging is on can report
  // at once.
  if (!info_logging_enabled()) return;
  // The trust list's snapshot first, then each device's suppression: the two
  // locks are taken in turn, never one inside the other.
  std::vector<PeerId> devices;
  for (const auto& p : env_.trust->pinned())
    if (!env_.state->reconnect_suppressed(p)) devices.push_back(p);

  for (const auto& p : devices) {
    auto views = links_.live(p);
    std::string_view state = device_state_of(views);
    // A direct link or an unlimited relayed link is fine; missing or limited links go on to the
    // check.
    if (state == kLinkDirect || state == kLinkRelayed) continue;

    const base::SteadyTime now = env_.steady_now();
    bool due = false;
    std::chrono::nanoseconds lasted{};
    std::optional<DialNote> last;
    int fails = 0, reads = 0;
    base::SteadyTime next_up{}, next_reg{};
    std::string relay;
    {
      ReconnectState& r = links_.book();
      std::lock_guard lk(r.mu);
      auto d = r.device.find(p);
      // A device with no recorded state counts from the moment the record started.
      base::SteadyTime since = d != r.device.end() ? d->second.since : r.started;
      lasted = now - since;
      auto at = r.diag_at.find(p);
      // Example: a device limited from the start is first due at 120 s, then not before 120 s plus
      // 10 min.
      due = lasted >= kStuckAfter && (at == r.diag_at.end() || now - at->second >= kStuckRepeat);
      if (!due) continue;
      // Stamped under the lock, before the line is written.
      r.diag_at[p] = now;
      // Everything the line needs is copied here, so the formatting below runs without the lock.
      if (auto it = r.last_dial.find(p); it != r.last_dial.end()) last = it->second;
      if (auto it = r.up_fails.find(p); it != r.up_fails.end()) fails = it->second;
      if (auto it = r.up_next.find(p); it != r.up_next.end()) next_up = it->second;
      if (auto it = r.absent_reads.find(p); it != r.absent_reads.end()) reads = it->second;
      if (auto it = r.register_next.find(p); it != r.register_next.end()) next_reg = it->second;
      relay = r.relay_line;
    }

    constexpr std::string_view kRelayPrefix = "relay: ";
    // Only the text after the relay: prefix goes into the relay field.
    if (relay.rfind(kRelayPrefix, 0) == 0) relay.erase(0, kRelayPrefix.size());
    if (relay.empty()) relay = "-";
    std::string dial = "none";
    if (last)
      dial = fmt::format("{} ago path={} sources={} result={}", base::go_duration(base::round_seconds(now - last->at)),
                         last->path, or_dash(last->sources), one_line(last->result, 400));
    std::string up, reg;
    // Each suffix appears only when its count is above zero.
    if (fails > 0) up = fmt::format(" upgrade-fails={} next-upgrade-in={}", fails, until(next_up, now));
    if (reads > 0) reg = fmt::format(" register=[absent reads={} next-check-in={}]", reads, until(next_reg, now));
    // An unset sighted hook counts as no sighting.
    bool sighted = opts_.sighted && opts_.sighted(p);
    std::string reach = opts_.reachability ? opts_.reachability() : "Unknown";
    ilog("diag: peer={} state={} for={} {} known-addrs=[{}] lan-sighting={} reach={} relay=[{}] last-dial=[{}]{}{}",
         log_peer(p.to_string()), state, base::go_duration(base::round_seconds(lasted)), conn_counts(views),
         addr_mix(env_.host->addrs(p)), sighted, reach, relay, dial, up, reg);
  }
}

}  // namespace tarnel
