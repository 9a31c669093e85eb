/*
 * Keeps reservations on up to num_relays circuit relays and publishes the relay addresses they
 * yield. step() does all of the work in one pass. It drops relays reported lost, expires back-offs
 * and pulls offered candidates from the peer source's queue. It then renews due reservations,
 * fills empty slots from the static relays and then from the candidates, and asks the source for
 * more. Finally it publishes the sorted circuit addresses and computes when it is next due. run()
 * calls step() in a loop on the finder's thread and sleeps on cv_, which relay_disconnected() and
 * close() signal. mu_ guards only the state shared with other threads.
 */
#include "p2p/relay/autorelay.h"

#include <algorithm>

namespace p2p::relay {

using namespace std::chrono_literals;

RelayFinder::RelayFinder(AutoRelayConfig cfg, RelayFinderHost& host, std::shared_ptr<base::Clock> clock)
    : cfg_(std::move(cfg)),
      host_(host),
      clock_(clock ? std::move(clock) : base::system_clock()),
      ctx_(base::Context::background()) {
  // The initial background ctx_ is replaced by a cancellable child, so that close() can abort a
  // blocking reserve.
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  ctx_ = ctx;
  cancel_ = cancel;
  boot_ = clock_->now();
  cfg_.num_relays = std::max(cfg_.num_relays, 1);
  cfg_.max_candidates = std::max(cfg_.max_candidates, 1);
  // The config is normalised here; for example, min_candidates 7 with max_candidates 4 becomes 4.
  cfg_.min_candidates = std::clamp(cfg_.min_candidates, 0, cfg_.max_candidates);
}

RelayFinder::~RelayFinder() { close(); }

void RelayFinder::start() {
  std::lock_guard lk(mu_);
  if (closed_ || thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void RelayFinder::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // The cancel comes before the join, so a reserve in progress returns and the thread can exit;
  // relays_ is read only after the join.
  cancel_();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (const auto& [id, r] : relays_) host_.protect(id, false);
}

void RelayFinder::relay_disconnected(const PeerId& p) {
  {
    std::lock_guard lk(mu_);
    lost_.insert(p);
  }
  cv_.notify_all();
}

std::vector<PeerId> RelayFinder::relays() const {
  std::lock_guard lk(mu_);
  return relay_ids_;
}

std::vector<Multiaddr> RelayFinder::relay_addrs() const {
  std::lock_guard lk(mu_);
  return addrs_;
}

void RelayFinder::run() {
  while (!ctx_.done()) {
    auto next = step();
    std::unique_lock lk(mu_);
    // Wall-clock time decides; the wait is capped so that a clock that jumps
    // is noticed.
    auto wait = std::clamp<std::chrono::nanoseconds>(next - clock_->now(), 0ns, 5s);
    // Wakes early when close() runs or a relay is reported lost; the loop then rechecks ctx_.
    cv_.wait_for(lk, wait, [&] { return closed_ || !lost_.empty(); });
  }
}

bool RelayFinder::in_backoff(const PeerId& p, base::SysTime now) const {
  auto it = backoff_.find(p);
  // A peer is in back-off until exactly backoff has passed since it was recorded.
  return it != backoff_.end() && now < it->second + cfg_.backoff;
}

void RelayFinder::take_offers(base::SysTime now) {
  if (!offers_) return;
  // A context that has already ended takes what is waiting without waiting.
  static const base::Context taken = [] {
    auto [c, cancel] = base::with_cancel(base::Context::background());
    cancel();
    return c;
  }();
  for (;;) {
    // Because the context is already cancelled, pop returns at once when nothing is queued. Only a
    // closed queue resets offers_; an empty one is read again next round.
    auto pi = offers_->pop(taken);
    if (!pi) {
      if (base::is(pi.error(), base::errQueueClosed)) offers_.reset();
      return;
    }
    const PeerId id = pi->id;
    bool known = relays_.count(id) ||
                 std::any_of(candidates_.begin(), candidates_.end(), [&](const Candidate& c) { return c.info.id == id; });
    // Known peers, peers in back-off and offers beyond max_candidates are discarded, not deferred.
    if (known || in_backoff(id, now) || static_cast<int>(candidates_.size()) >= cfg_.max_candidates) continue;
    candidates_.push_back(Candidate{std::move(*pi), false});
  }
}

void RelayFinder::drop(const PeerId& p, base::SysTime now, bool backoff) {
  if (relays_.erase(p)) host_.protect(p, false);
  if (backoff) backoff_[p] = now;
}

bool RelayFinder::add_relay(const PeerInfo& pi, base::SysTime now) {
  auto r = host_.reserve(ctx_, pi);
  if (!r) {
    // The back-off is stamped with the current time, since reserve may have blocked long after
    // `now`.
    backoff_[pi.id] = clock_->now();
    return false;
  }
  relays_[pi.id] = Relay{pi, *r, refresh_time(now, r->expire)};
  host_.protect(pi.id, true);
  if (cfg_.on_reservation) cfg_.on_reservation(pi.id, *r);
  return true;
}

std::vector<Multiaddr> RelayFinder::compute_addrs() const {
  std::vector<Multiaddr> out;
  for (const auto& [id, r] : relays_)
    for (const auto& a : r.rsvp.addrs) out.push_back(circuit_addr(a, id));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::SysTime RelayFinder::step() {
  auto now = clock_->now();
  std::set<PeerId> lost;
  {
    std::lock_guard lk(mu_);
    lost.swap(lost_);
  }
  // Lost relays get no back-off, because their reservation ended with the connection rather than
  // by refusal.
  for (const auto& p : lost) drop(p, now, false);
  for (auto it = backoff_.begin(); it != backoff_.end();)
    it = now >= it->second + cfg_.backoff ? backoff_.erase(it) : std::next(it);
  take_offers(now);

  // Renewals. A refused one loses the relay.
  for (auto it = relays_.begin(); it != relays_.end() && !ctx_.done();) {
    auto& r = it->second;
    if (now < r.refresh_at) {
      ++it;
      continue;
    }
    auto res = host_.reserve(ctx_, r.info);
    // reserve blocks, so now is re-read after each call to keep later deadlines accurate.
    now = clock_->now();
    if (res) {
      r.rsvp = *res;
      r.refresh_at = refresh_time(now, res->expire);
      if (cfg_.on_reservation) cfg_.on_reservation(it->first, *res);
      ++it;
    } else {
      host_.protect(it->first, false);
      backoff_[it->first] = now;
      it = relays_.erase(it);
    }
  }

  // New relays: the static ones first, then the candidates in order.
  auto missing = [&] { return static_cast<int>(relays_.size()) < cfg_.num_relays && !ctx_.done(); };
  for (const auto& s : cfg_.static_relays) {
    if (!missing()) break;
    if (relays_.count(s.id) || in_backoff(s.id, now)) continue;
    add_relay(s, now);
    now = clock_->now();
  }
  // The wait for candidates applies only before any relay is held, and only while boot_delay has
  // not passed since construction.
  bool booting = relays_.empty() && static_cast<int>(candidates_.size()) < cfg_.min_candidates &&
                 now - boot_ < cfg_.boot_delay;
  while (missing() && !booting && !candidates_.empty()) {
    Candidate c = std::move(candidates_.front());
    candidates_.erase(candidates_.begin());
    // Each candidate is consumed whether or not it is usable or its reservation succeeds.
    if (relays_.count(c.info.id) || in_backoff(c.info.id, now)) continue;
    add_relay(c.info, now);
    now = clock_->now();
  }

  // Ask the source for more while relays are missing and candidates are few.
  if (cfg_.peer_source && !offers_ && missing() && static_cast<int>(candidates_.size()) < std::max(cfg_.min_candidates, 1) &&
      (!next_request_ || now >= *next_request_)) {
    offers_ = cfg_.peer_source(ctx_, cfg_.max_candidates);
    next_request_ = now + cfg_.min_interval;
  }

  auto addrs = compute_addrs();
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    if (addrs != addrs_) {
      addrs_ = addrs;
      changed = true;
    }
    relay_ids_.clear();
    for (const auto& [id, r] : relays_) relay_ids_.push_back(id);
  }
  // The callback runs outside mu_ and only when the address set changed.
  if (changed) host_.relay_addrs_changed(addrs);

  // When to come back.
  auto next = now + 1min;
  // Example: a single relay granted 60 s at t0 refreshes at t0+45s, which beats the t0+60s
  // default.
  for (const auto& [id, r] : relays_) next = std::min(next, r.refresh_at);
  if (missing()) {
    if (offers_) next = std::min(next, now + 200ms);  // offers may arrive any moment
    else if (cfg_.peer_source && next_request_) next = std::min(next, *next_request_);
    if (booting) next = std::min(next, boot_ + std::chrono::duration_cast<base::SysTime::duration>(cfg_.boot_delay));
    for (const auto& [id, t] : backoff_) next = std::min(next, t + std::chrono::duration_cast<base::SysTime::duration>(cfg_.backoff));
  }
  // The result is at least 1 ms ahead, so run() never spins.
  return std::max(next, now + 1ms);
}

}  // namespace p2p::relay
