/*
 * Implements the host's byte counters. Logging only adds to a meter's atomic acc; the registries'
 * sharded locks are held just long enough to find or create the meter for a key. tick() runs under
 * snap_mu_ and walks the two total meters and every per-key meter, turning the bytes logged since
 * the previous tick into a smoothed rate. Readers also take snap_mu_, so every rate they see is as
 * of a whole tick, but they read totals straight from acc, so totals include bytes logged after
 * the last tick. trim_idle and reset take snap_mu_ as well and so never overlap a tick.
 */
#include "p2p/host/bandwidth.h"

#include <cmath>

namespace p2p {
namespace {

// Weight of the newest one-second sample.
const double kAlpha = 1 - std::exp(-1.0);
// A rate at or below this counts as idle (one sample followed by about thirty
// empty seconds).
constexpr double kIdleRate = 1e-13;
constexpr auto kMinTick = std::chrono::milliseconds(100);

}  // namespace

// ---- meters and registries

void BandwidthCounter::Meter::mark(uint64_t n) {
  // A zero-byte write never wakes an idle meter.
  if (n == 0) return;
  acc.fetch_add(n);
  // Loading before storing avoids a write to the shared flag on every call once the meter is
  // already active.
  if (!active.load()) active.store(true);
}

template <class K, class Hash, class Eq>
template <class Q>
void BandwidthCounter::Registry<K, Hash, Eq>::mark(const Q& k, uint64_t n, const base::Clock& clock) {
  Shard& sh = shard(k);
  {
    // This is the fast path for a meter that already exists: many streams can mark under the
    // shared lock at once.
    std::shared_lock lk(sh.mu);
    auto it = sh.meters.find(k);
    if (it != sh.meters.end()) {
      it->second->mark(n);
      return;
    }
  }
  std::unique_lock lk(sh.mu);
  // The key is looked up again because another thread may have made the meter between releasing
  // the shared lock and taking the exclusive one.
  auto it = sh.meters.find(k);
  if (it == sh.meters.end()) {
    auto m = std::make_unique<Meter>();
    // The meter starts with the current time, so a trim_idle that runs before the meter's first
    // tick does not drop it.
    m->last_update = clock.now();
    // K(k) turns the lookup key, for example a string_view, into an owned key for the map.
    it = sh.meters.emplace(K(k), std::move(m)).first;
  }
  it->second->mark(n);
}

template <class K, class Hash, class Eq>
template <class F>
void BandwidthCounter::Registry<K, Hash, Eq>::for_each(F f) const {
  for (const auto& sh : shards_) {
    std::shared_lock lk(sh.mu);
    for (const auto& [k, m] : sh.meters) f(k, *m);
  }
}

template <class K, class Hash, class Eq>
template <class Q, class F>
void BandwidthCounter::Registry<K, Hash, Eq>::with(const Q& k, F f) const {
  const Shard& sh = shard(k);
  std::shared_lock lk(sh.mu);
  auto it = sh.meters.find(k);
  // f gets nullptr for an unknown key. The shard lock stays held while f runs, so an erase_if
  // cannot free the meter under it.
  f(it == sh.meters.end() ? nullptr : it->second.get());
}

template <class K, class Hash, class Eq>
template <class Pred>
void BandwidthCounter::Registry<K, Hash, Eq>::erase_if(Pred pred) {
  for (auto& sh : shards_) {
    std::unique_lock lk(sh.mu);
    std::erase_if(sh.meters, [&](const auto& kv) { return pred(*kv.second); });
  }
}

template <class K, class Hash, class Eq>
void BandwidthCounter::Registry<K, Hash, Eq>::clear() {
  for (auto& sh : shards_) {
    std::unique_lock lk(sh.mu);
    sh.meters.clear();
  }
}

// ---- counter

BandwidthCounter::BandwidthCounter(std::shared_ptr<base::Clock> clock)
    : clock_(std::move(clock)), last_tick_(clock_->now()) {
  // The total meters start their last update at construction, like per-key meters do at creation.
  total_in_.last_update = total_out_.last_update = last_tick_;
}

BandwidthCounter::~BandwidthCounter() = default;

void BandwidthCounter::log_sent(uint64_t bytes, std::string_view proto, const PeerId& p) {
  // Returning here, before the registries are touched, means no per-peer or per-protocol meter is
  // created for zero bytes.
  if (bytes == 0) return;
  total_out_.mark(bytes);
  proto_out_.mark(proto, bytes, *clock_);
  peer_out_.mark(p, bytes, *clock_);
}

void BandwidthCounter::log_recv(uint64_t bytes, std::string_view proto, const PeerId& p) {
  if (bytes == 0) return;
  total_in_.mark(bytes);
  proto_in_.mark(proto, bytes, *clock_);
  peer_in_.mark(p, bytes, *clock_);
}

void BandwidthCounter::log_sent(uint64_t bytes) { total_out_.mark(bytes); }
void BandwidthCounter::log_recv(uint64_t bytes) { total_in_.mark(bytes); }

void BandwidthCounter::update(Meter& m, base::SysTime now, double mult) {
  // acc is read once. Bytes logged after this read stay in acc and count towards the next tick.
  uint64_t total = m.acc.load();
  if (!m.registered) {
    if (!m.active.load()) return;
    // Just became active: what came before this tick counts towards the total
    // only, so that the first rate is a whole second's worth.
    if (total > m.total) m.last_update = now;
    m.total = total;
    m.registered = true;
    return;
  }
  // diff holds the bytes since the previous tick. acc only grows, except in reset, which zeroes
  // total together with it under snap_mu_.
  uint64_t diff = total - m.total;
  double instant = mult * static_cast<double>(diff);
  if (diff > 0) m.last_update = now;
  // A rate of 0 means the meter has just registered, so its first instant rate is taken as it is.
  // For example, with a rate of 1000 and 4000 bytes over 2 s, mult is 0.5 and instant is 2000, so
  // the new rate is 1000 + 0.632 * 1000, about 1632.
  m.rate = m.rate == 0 ? instant : m.rate + kAlpha * (instant - m.rate);
  m.total = total;
  // With no bytes, each tick multiplies the rate by e^-1, so a rate of 1000 falls below kIdleRate
  // after about 37 empty ticks.
  if (m.rate > kIdleRate) return;
  m.registered = false;
  m.rate = 0;
  m.active.store(false);
  // Bytes logged while going idle make it active again.
  if (m.acc.load() > m.total) m.active.store(true);
}

void BandwidthCounter::tick() {
  std::lock_guard lk(snap_mu_);
  auto now = clock_->now();
  auto tdiff = now - last_tick_;
  auto each = [&](auto&& f) {
    f(total_in_);
    f(total_out_);
    auto g = [&](const auto&, Meter& m) { f(m); };
    proto_in_.for_each(g);
    proto_out_.for_each(g);
    peer_in_.for_each(g);
    peer_out_.for_each(g);
  };
  // If the clock went back, the totals absorb the bytes without producing a rate, and last_tick_
  // moves to the earlier time.
  if (tdiff < tdiff.zero()) {
    // The clock went back: keep the rates, take the totals.
    last_tick_ = now;
    each([](Meter& m) { m.total = m.acc.load(); });
    return;
  }
  // Too close to the last tick: the rate would spike.
  if (tdiff <= kMinTick) return;
  last_tick_ = now;
  // mult turns the byte difference into bytes per second. For example, a tick 2 s after the
  // previous one gives mult 0.5.
  double mult = 1.0 / std::chrono::duration<double>(tdiff).count();
  each([&](Meter& m) { update(m, now, mult); });
}

// Totals come from acc rather than total, which is why they are exact at any time while rates are
// as of the last tick.
BandwidthStats BandwidthCounter::stats_locked(const Meter* in, const Meter* out) {
  BandwidthStats s;
  if (in) {
    s.total_in = static_cast<int64_t>(in->acc.load());
    s.rate_in = in->rate;
  }
  if (out) {
    s.total_out = static_cast<int64_t>(out->acc.load());
    s.rate_out = out->rate;
  }
  return s;
}

BandwidthStats BandwidthCounter::totals() const {
  std::lock_guard lk(snap_mu_);
  return stats_locked(&total_in_, &total_out_);
}

BandwidthStats BandwidthCounter::for_peer(const PeerId& p) const {
  std::lock_guard lk(snap_mu_);
  BandwidthStats s;
  // For a peer that is unknown in a direction, with() passes nullptr, and that side of s stays
  // zero.
  peer_in_.with(p, [&](const Meter* m) {
    auto t = stats_locked(m, nullptr);
    s.total_in = t.total_in;
    s.rate_in = t.rate_in;
  });
  peer_out_.with(p, [&](const Meter* m) {
    auto t = stats_locked(nullptr, m);
    s.total_out = t.total_out;
    s.rate_out = t.rate_out;
  });
  return s;
}

BandwidthStats BandwidthCounter::for_protocol(std::string_view proto) const {
  std::lock_guard lk(snap_mu_);
  BandwidthStats s;
  proto_in_.with(proto, [&](const Meter* m) {
    auto t = stats_locked(m, nullptr);
    s.total_in = t.total_in;
    s.rate_in = t.rate_in;
  });
  proto_out_.with(proto, [&](const Meter* m) {
    auto t = stats_locked(nullptr, m);
    s.total_out = t.total_out;
    s.rate_out = t.rate_out;
  });
  return s;
}

std::unordered_map<PeerId, BandwidthStats> BandwidthCounter::by_peer() const {
  std::lock_guard lk(snap_mu_);
  std::unordered_map<PeerId, BandwidthStats> out;
  peer_in_.for_each([&](const PeerId& p, const Meter& m) {
    // out[p] makes a zeroed entry on first use, so a peer seen in only one direction still
    // appears, with zeros for the other.
    auto& s = out[p];
    s.total_in = static_cast<int64_t>(m.acc.load());
    s.rate_in = m.rate;
  });
  peer_out_.for_each([&](const PeerId& p, const Meter& m) {
    auto& s = out[p];
    s.total_out = static_cast<int64_t>(m.acc.load());
    s.rate_out = m.rate;
  });
  return out;
}

std::unordered_map<std::string, BandwidthStats> BandwidthCounter::by_protocol() const {
  std::lock_guard lk(snap_mu_);
  std::unordered_map<std::string, BandwidthStats> out;
  proto_in_.for_each([&](const std::string& p, const Meter& m) {
    auto& s = out[p];
    s.total_in = static_cast<int64_t>(m.acc.load());
    s.rate_in = m.rate;
  });
  proto_out_.for_each([&](const std::string& p, const Meter& m) {
    auto& s = out[p];
    s.total_out = static_cast<int64_t>(m.acc.load());
    s.rate_out = m.rate;
  });
  return out;
}

void BandwidthCounter::trim_idle(base::SysTime since) {
  std::lock_guard lk(snap_mu_);
  // A meter's last_update moves only when it registers or when a tick finds new bytes for it, so a
  // meter that kept only an old rate still counts as idle. The two total meters are never trimmed.
  auto idle = [&](const Meter& m) { return m.last_update < since; };
  proto_in_.erase_if(idle);
  proto_out_.erase_if(idle);
  peer_in_.erase_if(idle);
  peer_out_.erase_if(idle);
}

void BandwidthCounter::reset() {
  std::lock_guard lk(snap_mu_);
  // The total meters are kept and zeroed, while the per-key registries drop all their meters.
  for (Meter* m : {&total_in_, &total_out_}) {
    m->acc.store(0);
    m->total = 0;
    m->rate = 0;
  }
  proto_in_.clear();
  proto_out_.clear();
  peer_in_.clear();
  peer_out_.clear();
}

}  // namespace p2p
