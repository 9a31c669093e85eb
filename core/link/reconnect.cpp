/*
 * Reconnects paired devices. A cadence record sets how often passes run and spots wakes from
 * sleep, and per-device presence holds back off the internet look-up for a device the presence
 * register reports absent. ReconnectService's loop calls step() for each pass and then waits on
 * the kick queue for the interval it returned. A pass starts one job for each pinned device that
 * lacks a usable link and is not in flight. A job dials the LAN sighting first, then, unless the
 * network gate or a hold stops it, reads the register, merges DHT and register addresses and dials
 * them in batches.
 */
#include "core/link/reconnect.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "core/link/dialcandidates.h"

namespace tarnel {

using namespace std::chrono_literals;
using p2p::Multiaddr;
using p2p::PeerId;
using p2p::PeerInfo;

void ReconnectCadence::start(base::SysTime now) {
  fast_until = now + kReconnectFastSpan;
  interval = kReconnectFast;
  last_tick = now;
}

// Unlike start, last_tick stays, so the next pass still measures its gap from the previous pass.
void ReconnectCadence::kick(base::SysTime now) {
  fast_until = now + kReconnectFastSpan;
  interval = kReconnectFast;
}

// With the slow 40 s interval, a gap of 75 s is a wake and one of 65 s is not; last_tick moves on
// either way.
std::optional<std::chrono::nanoseconds> ReconnectCadence::begin_pass(base::SysTime now) {
  std::optional<std::chrono::nanoseconds> wake;
  auto gap = now - last_tick;
  if (gap > interval + kReconnectWakeSlack) {
    wake = gap;
    kick(now);
  }
  last_tick = now;
  return wake;
}

// Only the fast interval decays, once the fast span is over; the slow one stays until a kick or a
// wake.
void ReconnectCadence::end_pass(base::SysTime now) {
  if (interval == kReconnectFast && now > fast_until) interval = kReconnectSlow;
}

std::chrono::nanoseconds absent_hold(int reads) {
  if (reads <= 1) return 0s;
  if (reads == 2) return 40s;
  if (reads == 3) return 120s;
  return 300s;
}

// The read count is reported even when due; a hold ending exactly at now is already over.
RegisterDue register_due_locked(const ReconnectState& r, const PeerId& p, base::SteadyTime now) {
  RegisterDue d;
  if (auto it = r.absent_reads.find(p); it != r.absent_reads.end()) d.reads = it->second;
  auto it = r.register_next.find(p);
  if (it == r.register_next.end() || !(now < it->second)) return d;
  d.due = false;
  d.left = it->second - now;
  return d;
}

// operator[] starts an unseen device at zero, so its first absent read is 1, sets no hold and
// erases any deadline, leaving the device due.
std::pair<std::chrono::nanoseconds, int> note_absent_locked(ReconnectState& r, const PeerId& p, base::SteadyTime now) {
  int reads = ++r.absent_reads[p];
  auto hold = absent_hold(reads);
  if (hold <= 0s)
    r.register_next.erase(p);
  else
    r.register_next[p] = now + hold;
  return {hold, reads};
}

void note_present_locked(ReconnectState& r, const PeerId& p) {
  r.absent_reads.erase(p);
  r.register_next.erase(p);
}

void reset_presence_locked(ReconnectState& r) {
  r.absent_reads.clear();
  r.register_next.clear();
}

std::string or_now(std::chrono::nanoseconds d) {
  if (d <= 0s) return "the next tick";
  return base::go_duration(base::round_seconds(d));
}

// Skips empty, not remotely dialable and filtered addresses, and texts taken by an earlier call,
// so a DHT address repeated by the register counts only under dht. A label is added only when
// something new was taken.
void ResolvedAddrs::add(const std::vector<Multiaddr>& a, const std::string& label,
                        const std::function<bool(const Multiaddr&)>& filter) {
  size_t n = 0;
  for (const auto& m : a) {
    if (m.empty() || !remote_dialable(m) || (filter && !filter(m))) continue;
    std::string t = m.to_string();
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
    seen.push_back(std::move(t));
    addrs.push_back(m);
    ++n;
  }
  if (n > 0) sources.push_back(label + ":" + std::to_string(n));
}

std::string ResolvedAddrs::source_text() const {
  if (sources.empty()) return "none";
  std::string s;
  for (const auto& x : sources) s += (s.empty() ? "" : "+") + x;
  return s;
}

// The cadence starts here, so step() works before start() is called.
ReconnectService::ReconnectService(ServiceEnv env, LinkService& links, ReconnectOptions opts)
    : env_(std::move(env)),
      links_(links),
      opts_(std::move(opts)),
      wake_clock_(opts_.wake_clock ? opts_.wake_clock : env_.clock) {
  cadence_.start(wake_now());
}

ReconnectService::~ReconnectService() { close(); }

// Restarting the cadence keeps a delay between construction and start() from looking like a wake.
void ReconnectService::start() {
  {
    std::lock_guard lk(mu_);
    cadence_.start(wake_now());
  }
  tasks_.spawn([this](const base::Context& ctx) { run(ctx); });
}

void ReconnectService::close() { tasks_.close(); }

// A wait that times out just leads to the next pass; a cancelled context ends the loop before a
// late kick is acted on.
void ReconnectService::run(const base::Context& ctx) {
  auto& kicks = env_.state->reconnect_kick();
  while (!ctx.done()) {
    auto wait = step();
    auto [wctx, cancel] = base::with_timeout(ctx, wait);
    auto got = kicks.pop(wctx);
    cancel();
    if (ctx.done()) return;
    if (got.ok()) kicked();
  }
}

void ReconnectService::kicked() {
  {
    std::lock_guard lk(mu_);
    cadence_.kick(wake_now());
  }
  // Every kick is a network change or a switch of the net-quiet gate: the
  // device may be back, so its holds go.
  reset_presence();
}

// mu_ is dropped before reset_presence and the pass, which take the book's lock and dial. With
// nothing pinned the pass is skipped, but the cadence still decays.
std::chrono::nanoseconds ReconnectService::step() {
  std::optional<std::chrono::nanoseconds> wake;
  {
    std::lock_guard lk(mu_);
    wake = cadence_.begin_pass(wake_now());
  }
  if (wake) {
    dlog("reconnect: tick {} late — treating as wake; presence holds reset",
         base::go_duration(base::round_seconds(*wake)));
    reset_presence();
  }
  if (!env_.trust->pinned().empty()) reconnect_pinned();
  std::lock_guard lk(mu_);
  cadence_.end_pass(wake_now());
  return cadence_.interval;
}

// The book's lock is released before the pass, which takes it again.
void ReconnectService::reconnect_all() {
  env_.state->allow_all_reconnects();
  {
    ReconnectState& r = links_.book();
    std::lock_guard lk(r.mu);
    r.up_fails.clear();
    r.up_next.clear();
    reset_presence_locked(r);
  }
  reconnect_pinned();
}

// A snapshot first, skipping suppressed and usable devices; then each target is claimed with
// begin. Each claim is released with end once: on the quiet gate, at the end of the job, or when
// the task group refuses the job.
void ReconnectService::reconnect_pinned() {
  struct Target {
    PeerId p;
    std::optional<PeerInfo> lan;
    bool limited = false;
  };
  // One snapshot of the trust list; sightings and link modes after it.
  std::vector<Target> targets;
  for (const auto& p : env_.trust->pinned()) {
    if (env_.state->reconnect_suppressed(p)) continue;
    auto mode = links_.link_mode_of(p);
    if (mode == LinkMode::usable) continue;
    Target t{p, opts_.sighting ? opts_.sighting(p) : std::nullopt, mode == LinkMode::limited_only};
    targets.push_back(std::move(t));
  }
  for (auto& t : targets) {
    if (!links_.begin(t.p)) continue;
    if (t.limited && !t.lan && env_.state->net_quiet()) {
      links_.end(t.p);
      dlog("reconnect: upgrade peer={} held — network quiet (performance gate)", log_peer(t.p.to_string()));
      continue;
    }
    // t is captured by value because the targets vector goes away when this pass returns.
    bool spawned = tasks_.spawn([this, t](const base::Context& ctx) {
      if (t.limited) {
        if (opts_.upgrade_limited)
          opts_.upgrade_limited(ctx, t.p, t.lan ? t.lan->addrs : std::vector<Multiaddr>{}, false, "reconnect");
      } else {
        reconnect_peer(ctx, t.p, t.lan);
      }
      links_.end(t.p);
    });
    if (!spawned) links_.end(t.p);
  }
}

base::Error ReconnectService::dial_lan(const base::Context& ctx, const PeerId& p, const std::vector<Multiaddr>& addrs,
                                       std::chrono::nanoseconds limit) {
  auto [dctx, cancel] = base::with_timeout(ctx, limit);
  base::Error e = env_.host->connect_at(dctx, PeerInfo{p, addrs}, true);
  cancel();
  return e;
}

RegisterDue ReconnectService::register_due(const PeerId& p) {
  ReconnectState& r = links_.book();
  std::lock_guard lk(r.mu);
  return register_due_locked(r, p, env_.steady_now());
}

void ReconnectService::note_present(const PeerId& p) {
  ReconnectState& r = links_.book();
  std::lock_guard lk(r.mu);
  note_present_locked(r, p);
}

void ReconnectService::reset_presence() {
  ReconnectState& r = links_.book();
  std::lock_guard lk(r.mu);
  reset_presence_locked(r);
}

// known stays false when auto-detect is off, no lookup is set, or the register does not answer;
// present needs at least one address.
RegisterReading ReconnectService::read_register(const base::Context& ctx, const PeerId& p) {
  RegisterReading out;
  if (!opts_.auto_detect_on || !opts_.auto_detect_on() || !opts_.lookup_peer_entry) return out;
  auto e = opts_.lookup_peer_entry(ctx, p);
  if (!e.answered) {
    dlog("reconnect: presence register unreachable for peer={} — taking the DHT path", log_peer(p.to_string()));
    return out;
  }
  out.known = true;
  out.present = !e.info.addrs.empty();
  out.info = std::move(e.info);
  return out;
}

// DHT addresses go in first, so the register's duplicates drop out. Given register_addrs spare a
// second register query.
ResolvedAddrs ReconnectService::resolve_internet_with(const base::Context& ctx, const PeerId& p,
                                                      const std::function<bool(const Multiaddr&)>& filter,
                                                      const std::optional<std::vector<Multiaddr>>& register_addrs) {
  ResolvedAddrs out;
  if (opts_.local_only) return out;
  if (opts_.find_peer_on_dht) {
    auto r = opts_.find_peer_on_dht(ctx, p);
    if (r.ok()) out.add(r->addrs, "dht", filter);
  }
  if (register_addrs) {
    out.add(*register_addrs, "broker", filter);
  } else if (opts_.auto_detect_on && opts_.auto_detect_on() && opts_.lookup_peer_entry) {
    auto e = opts_.lookup_peer_entry(ctx, p);
    if (e.answered) out.add(e.info.addrs, "broker", filter);
  }
  return out;
}

// A LAN dial counts as usable only when it has no error and leaves an unlimited connection; a
// limited result falls through to the internet path.
void ReconnectService::reconnect_peer(const base::Context& ctx, const PeerId& p, const std::optional<PeerInfo>& lan) {
  const std::string who = log_peer(p.to_string());
  if (lan) {
    base::Error e = dial_lan(ctx, lan->id, lan->addrs, kLanDialLimit);
    bool usable = !e && links_.has_usable_conn(p);
    std::string mix = addr_mix(lan->addrs);
    std::string outcome = links_.dial_outcome(p, e);
    dlog("reconnect: LAN dial peer={} ({}) → {}", who, mix, outcome);
    links_.note_dial(p, DialNote{{}, "lan", "mdns", mix, outcome});
    if (opts_.note_lan_dial) opts_.note_lan_dial(p, usable);
    if (usable) return;
  }
  if (opts_.local_only || ctx.done()) return;

  if (env_.state->net_quiet()) {
    dlog("reconnect: internet peer={} held — network quiet (performance gate)", who);
    links_.note_dial(p, DialNote{{}, "internet", "quiet", "", "held by the network gate"});
    return;
  }
  if (auto d = register_due(p); !d.due) {
    dlog("reconnect: internet peer={} held — absent from the presence register (reads={}) next check in {}", who,
         d.reads, base::go_duration(base::round_seconds(d.left)));
    return;
  }

  // An answered register with no address adds an absent read and skips the DHT.
  auto reading = read_register(ctx, p);
  if (reading.known && !reading.present) {
    std::pair<std::chrono::nanoseconds, int> held;
    {
      ReconnectState& r = links_.book();
      std::lock_guard lk(r.mu);
      held = note_absent_locked(r, p, env_.steady_now());
    }
    dlog("reconnect: internet peer={} absent from the presence register (reads={}) — no DHT lookup; next check in {}",
         who, held.second, or_now(held.first));
    links_.note_dial(p, DialNote{{}, "internet", "register:absent", "", "not registered — next check in " +
                                                                          or_now(held.first)});
    return;
  }

  std::optional<std::vector<Multiaddr>> reg;
  if (reading.present) reg = reading.info.addrs;
  auto found = resolve_internet_with(ctx, p, {}, reg);
  // Any address found clears the holds; dial failures are recorded per address, and a success
  // clears them.
  if (!found.addrs.empty()) {
    note_present(p);
    auto c = select_candidates(found.addrs, true);
    base::Error e = links_.dial_in_batches(ctx, p, kInternetDialBudget, {}, c);
    std::string outcome = links_.dial_outcome(p, e);
    std::string mix = c.mix();
    dlog("reconnect: internet dial peer={} via {} ({}) after-lan-fail={} → {}", who, found.source_text(), mix,
         lan.has_value(), outcome);
    links_.note_dial(p, DialNote{{}, "internet", found.source_text(), mix, outcome});
    if (e)
      links_.note_addr_failures(p, e);
    else
      links_.clear_addr_failures(p);
    return;
  }

  // Finding no address counts as an absent read too, so repeated misses back off the same way.
  std::pair<std::chrono::nanoseconds, int> held;
  {
    ReconnectState& r = links_.book();
    std::lock_guard lk(r.mu);
    held = note_absent_locked(r, p, env_.steady_now());
  }
  bool autodetect = opts_.auto_detect_on && opts_.auto_detect_on();
  dlog("reconnect: internet peer={} not locatable (dht+broker) autodetect={} after-lan-fail={} (reads={}) next check "
       "in {}",
       who, autodetect, lan.has_value(), held.second, or_now(held.first));
  links_.note_dial(p, DialNote{{}, "internet", "none", "", "not locatable (dht+broker)"});
}

}  // namespace tarnel
