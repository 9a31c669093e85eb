/*
 * Remembers peers seen by multicast DNS and reacts to each sighting. handle_peer_found records the
 * sighting, clears its LAN failure count, ends the peer's presence holds and feeds its addresses
 * to the host for ten minutes. For a pinned, unsuppressed peer it then starts a direct dial (no
 * link) or the registered upgrade (relay-only link) on a spawned task, paced by mdns_dial_due.
 * Dial outcomes return through note_lan_dial, which drops a sighting after two failures in a row.
 * mu_ guards this service's maps and callbacks, and the link book's mu guards pacing and back-off
 * memory; no method here holds both at once.
 */
#include "core/discovery/sightings.h"

#include "base/gotext.h"
#include "core/link/dialcandidates.h"
#include "core/link/reconnect.h"

namespace tarnel {

using p2p::PeerId;

using namespace std::chrono_literals;

// links_ is a reference, so the LinkService must outlive this service.
DiscoveryService::DiscoveryService(ServiceEnv env, LinkService& links) : env_(std::move(env)), links_(links) {}

bool DiscoveryService::sighted(const p2p::PeerId& p) const {
  std::lock_guard lk(mu_);
  return discovd_.count(p) > 0;
}

std::optional<p2p::PeerInfo> DiscoveryService::sighting(const p2p::PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = discovd_.find(p);
  if (it == discovd_.end()) return std::nullopt;
  // A copy is returned, so it stays valid after the lock is released or the sighting is forgotten.
  return it->second;
}

std::vector<p2p::PeerInfo> DiscoveryService::discovered() const {
  std::lock_guard lk(mu_);
  std::vector<p2p::PeerInfo> v;
  for (const auto& [p, pi] : discovd_) v.push_back(pi);
  return v;
}

void DiscoveryService::set_on_peer(std::function<void(const p2p::PeerInfo&)> cb) {
  std::lock_guard lk(mu_);
  on_peer_ = std::move(cb);
}

// The pacing stamp lives in the link book, per peer, on the steady clock. Example: a call at 0 s
// returns true and stamps, one at 5 s returns false, one at 25 s returns true. A false call leaves
// the stamp alone, so repeated sightings cannot push the next dial back.
bool DiscoveryService::mdns_dial_due(const PeerId& p) {
  ReconnectState& book = links_.book();
  std::lock_guard lk(book.mu);
  auto t = env_.steady_now();
  auto it = book.mdns_dial_at.find(p);
  if (it != book.mdns_dial_at.end() && t - it->second < 15s) return false;
  book.mdns_dial_at[p] = t;
  return true;
}

void DiscoveryService::set_upgrade_limited(UpgradeFn fn) {
  std::lock_guard lk(mu_);
  upgrade_ = std::move(fn);
}

void DiscoveryService::handle_peer_found(const p2p::PeerInfo& pi) {
  if (pi.id == env_.self()) return;
  std::function<void(const p2p::PeerInfo&)> cb;
  UpgradeFn upgrade;
  {
    std::lock_guard lk(mu_);
    // A new sighting replaces the old addresses and restarts the failure count that note_lan_dial
    // keeps.
    discovd_[pi.id] = pi;
    lan_fails_.erase(pi.id);
    // The callbacks are copied under the lock and called after it is released, so a callback may
    // call back into this service without deadlocking on mu_.
    cb = on_peer_;
    upgrade = upgrade_;
  }
  {
    // Seen on this network: the presence holds end.
    ReconnectState& book = links_.book();
    std::lock_guard lk(book.mu);
    note_present_locked(book, pi.id);
  }
  env_.host->add_addrs(pi.id, pi.addrs, std::chrono::minutes(10));
  // Unpinned or suppressed peers are still recorded and passed to on_peer_, but nothing is
  // dialled.
  bool eligible = env_.trust->is_pinned(pi.id) && !env_.state->reconnect_suppressed(pi.id);
  if (eligible) {
    auto mode = links_.link_mode_of(pi.id);
    // mdns_dial_due is checked last, so a sighting that starts nothing does not use up the peer's
    // 15 s slot. For example, a limited-only peer with no upgrade function set never stamps the
    // slot.
    if (mode == LinkMode::none && mdns_dial_due(pi.id)) {
      // The dial runs on a spawned task because this method runs on multicast DNS's thread and a
      // dial can take up to kSightingDialLimit. The task captures this, so the service must
      // outlive it.
      env_.work->spawn([this, pi](const base::Context& ctx) { sighting_dial(ctx, pi); });
    } else if (mode == LinkMode::limited_only && upgrade && mdns_dial_due(pi.id)) {
      // The upgrade function is captured by value, so a later set_upgrade_limited does not change
      // a call already started. The call is forced, with trigger "mdns".
      env_.work->spawn([upgrade, pi](const base::Context& ctx) { upgrade(ctx, pi.id, pi.addrs, true, "mdns"); });
    }
  }
  if (cb) cb(pi);
}

void DiscoveryService::sighting_dial(const base::Context& parent, const p2p::PeerInfo& pi) {
  auto [ctx, cancel] = base::with_timeout(parent, kSightingDialLimit);
  base::Error e = env_.host->connect_at(ctx, pi, true);
  // The timeout's cancel runs as soon as connect_at returns, releasing the child context.
  cancel();
  // A dial counts as usable only if it returned no error and the link service then reports a
  // usable connection.
  bool usable = !e && links_.has_usable_conn(pi.id);
  note_lan_dial(pi.id, usable);
  dlog("mdns: paired peer={} sighted ({}) → dial {}", log_peer(pi.id.to_string()), addr_mix(pi.addrs),
       links_.dial_outcome(pi.id, e));
}

// Besides the sightings and LAN counts, this clears the book's upgrade and address failure memory.
// The per-peer mdns_dial_at pacing stamps are kept.
void DiscoveryService::forget_lan_sightings(const std::string& reason) {
  size_t n;
  {
    std::lock_guard lk(mu_);
    n = discovd_.size();
    discovd_.clear();
    lan_fails_.clear();
  }
  {
    ReconnectState& book = links_.book();
    std::lock_guard lk(book.mu);
    book.up_fails.clear();
    book.up_next.clear();
    book.addr_fails.clear();
  }
  // Nothing is logged when there was nothing to forget.
  if (n > 0)
    ilog("netchange: forgot {} LAN sighting(s) reason={} — mDNS re-discovers peers still on this network", n,
         reason);
}

// Trace: a fail makes the count 1 and keeps the sighting; a second fail makes it 2, so the
// sighting and its count are erased and the line is written. A usable dial at any point erases the
// count.
void DiscoveryService::note_lan_dial(const PeerId& p, bool usable) {
  int fails = 0;
  std::vector<p2p::Multiaddr> addrs;
  {
    std::lock_guard lk(mu_);
    if (usable) {
      lan_fails_.erase(p);
      return;
    }
    // The count rises even for a peer no longer sighted, which then returns without a line; the
    // next sighting clears it.
    fails = ++lan_fails_[p];
    auto it = discovd_.find(p);
    if (it == discovd_.end() || fails < 2) return;
    // The addresses are copied before the erase so the line, written after the lock is released,
    // can still name them.
    addrs = it->second.addrs;
    discovd_.erase(it);
    lan_fails_.erase(p);
  }
  ilog("reconnect: peer={} LAN sighting dropped after {} failed LAN dials (addrs={}) — internet path only until mDNS "
       "sees it again",
       log_peer(p.to_string()), fails, bounded_addrs(addrs));
}

}  // namespace tarnel
