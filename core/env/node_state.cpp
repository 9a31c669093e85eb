/*
 * Holds the node's own changeable state behind one mutex. That state is the announced version,
 * product and capabilities, the pauses, the pairing window, and the net-quiet gate with its
 * user-activity window. It also keeps per-peer reconnect suppression with counts of pairing dials
 * in flight. Each accessor locks, reads or writes, and unlocks. Logging and waking the reconnect
 * loop happen only after the lock is released.
 */
#include "core/env/node_state.h"

#include "base/gotext.h"
#include "core/log/corrlog.h"

namespace tarnel {

NodeState::NodeState(std::shared_ptr<base::Clock> clock, std::string name, std::string app_id)
    : clock_(std::move(clock)), name_(std::move(name)), app_id_(std::move(app_id)) {}

void NodeState::set_version(std::string v) {
  std::lock_guard lk(mu_);
  version_ = std::move(v);
}
void NodeState::set_product(std::string p) {
  std::lock_guard lk(mu_);
  product_ = std::move(p);
}
void NodeState::set_caps(std::vector<std::string> caps) {
  std::lock_guard lk(mu_);
  local_caps_ = std::move(caps);
}
std::string NodeState::version() const {
  std::lock_guard lk(mu_);
  return version_;
}
std::string NodeState::product() const {
  std::lock_guard lk(mu_);
  return product_;
}
std::vector<std::string> NodeState::my_caps() const {
  std::lock_guard lk(mu_);
  // "clip_receipt" always comes first, ahead of whatever set_caps stored.
  std::vector<std::string> v{"clip_receipt"};
  v.insert(v.end(), local_caps_.begin(), local_caps_.end());
  return v;
}

void NodeState::pause() {
  std::lock_guard lk(mu_);
  paused_ = true;
}
void NodeState::resume() {
  std::lock_guard lk(mu_);
  paused_ = false;
}
bool NodeState::paused() const {
  std::lock_guard lk(mu_);
  return paused_;
}
void NodeState::set_peer_paused(const p2p::PeerId& p, bool paused) {
  std::lock_guard lk(mu_);
  // Only true entries are kept, so a peer's presence in the map is its pause.
  if (paused) paused_peers_[p] = true;
  else paused_peers_.erase(p);
}
bool NodeState::peer_paused_by_us(const p2p::PeerId& p) const {
  std::lock_guard lk(mu_);
  return paused_peers_.count(p) > 0;
}
bool NodeState::paused_for(const p2p::PeerId& p) const {
  std::lock_guard lk(mu_);
  return paused_ || paused_peers_.count(p) > 0;
}
void NodeState::set_clipboard_paused(bool paused) {
  bool changed;
  {
    std::lock_guard lk(mu_);
    // Whether the value changed is decided under the lock and logged after it, so setting the same
    // value twice writes one line.
    changed = clip_paused_ != paused;
    clip_paused_ = paused;
  }
  if (changed) ilog("clip: sharing {} on this device (send and receive) by the user", paused ? "PAUSED" : "RESUMED");
}
bool NodeState::clipboard_paused() const {
  std::lock_guard lk(mu_);
  return clip_paused_;
}

void NodeState::set_pairing_open(bool open) {
  std::lock_guard lk(mu_);
  pairing_open_ = open;
}
bool NodeState::pairing_open() const {
  std::lock_guard lk(mu_);
  return pairing_open_;
}

void NodeState::set_net_quiet(bool on) {
  {
    std::lock_guard lk(mu_);
    // A repeat of the current value returns here, with no log and no kick.
    if (net_quiet_ == on) return;
    net_quiet_ = on;
  }
  if (on) {
    ilog("net-quiet: ON — discovery spend held by the app's network gate (LAN, heartbeats, broker beat and user "
         "actions still run)");
  } else {
    ilog("net-quiet: OFF — discovery resumes on the fast cadence");
    // Opening the gate wakes the reconnect loop instead of leaving it idle.
    kick_reconnect();
  }
}

void NodeState::note_user_activity() {
  constexpr auto kWindow = std::chrono::minutes(2);
  bool in_force;
  {
    std::lock_guard lk(mu_);
    // in_force means the gate was holding discovery before this call: it is on and the activity
    // window has passed. Every call moves the window to two minutes from now. With the gate on,
    // activity at t lifts it until t+2m and logs and kicks; activity at t+1m extends the window to
    // t+3m silently.
    in_force = net_quiet_ && !(now() < user_active_until_);
    user_active_until_ = now() + kWindow;
  }
  if (in_force) {
    ilog("net-quiet: lifted for {} — the user is acting", base::go_duration(kWindow));
    kick_reconnect();
  }
}

bool NodeState::net_quiet() const {
  std::lock_guard lk(mu_);
  // The gate counts as quiet only when it is on and the last activity window has run out.
  return net_quiet_ && !(now() < user_active_until_);
}

// The queue holds one entry; a kick that cannot be pushed is dropped, not waited for.
void NodeState::kick_reconnect() { (void)reconnect_kick_.try_push(true); }

void NodeState::suppress_reconnect(const p2p::PeerId& p) {
  std::lock_guard lk(mu_);
  no_reconnect_[p] = true;
}
void NodeState::allow_all_reconnects() {
  std::lock_guard lk(mu_);
  no_reconnect_.clear();
}
void NodeState::allow_reconnect(const p2p::PeerId& p) {
  std::lock_guard lk(mu_);
  no_reconnect_.erase(p);
}
bool NodeState::reconnect_suppressed(const p2p::PeerId& p) const {
  std::lock_guard lk(mu_);
  return no_reconnect_.count(p) > 0;
}
void NodeState::begin_pair_dial(const p2p::PeerId& p) {
  std::lock_guard lk(mu_);
  ++pair_dial_[p];
}
void NodeState::end_pair_dial(const p2p::PeerId& p) {
  std::lock_guard lk(mu_);
  // Counts down and erases the entry at zero, so pair_dial_ never keeps a non-positive count; an
  // end with no matching begin does nothing.
  if (auto it = pair_dial_.find(p); it != pair_dial_.end() && --it->second <= 0) pair_dial_.erase(it);
}
// The caller holds mu_, so dial_blocked and connection_suppressed can read both maps under one
// lock.
bool NodeState::pair_dialling_locked(const p2p::PeerId& p) const {
  auto it = pair_dial_.find(p);
  return it != pair_dial_.end() && it->second > 0;
}
bool NodeState::pair_dialling(const p2p::PeerId& p) const {
  std::lock_guard lk(mu_);
  return pair_dialling_locked(p);
}
bool NodeState::dial_blocked(const p2p::PeerId& p) const {
  std::lock_guard lk(mu_);
  // A suppressed peer may still be dialled while a pairing dial for it is in flight.
  return no_reconnect_.count(p) > 0 && !pair_dialling_locked(p);
}
bool NodeState::connection_suppressed(const p2p::PeerId& p, bool outbound) const {
  std::lock_guard lk(mu_);
  // During a pairing dial only outbound connections pass; an inbound one from a suppressed peer is
  // still refused.
  return no_reconnect_.count(p) > 0 && !(outbound && pair_dialling_locked(p));
}

}  // namespace tarnel
