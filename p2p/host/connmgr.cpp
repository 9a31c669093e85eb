#include "p2p/host/connmgr.h"

#include <algorithm>
#include <iterator>

namespace p2p {

ConnInfo conn_info_of(const std::shared_ptr<Conn>& c) {
  ConnInfo ci;
  ci.id = c->id();
  ci.peer = c->remote_peer();
  ci.direction = c->direction();
  ci.opened = c->opened();
  ci.limited = c->limited();
  std::weak_ptr<Conn> w = c;
  ci.close = [w] {
    if (auto s = w.lock()) s->close();
  };
  ci.num_streams = [w]() -> size_t {
    auto s = w.lock();
    return s ? s->num_streams() : 0;
  };
  return ci;
}

ConnManager::ConnManager(int low, int high, std::chrono::nanoseconds grace, std::shared_ptr<base::Clock> clock)
    : low_(low), high_(high), grace_(grace), clock_(std::move(clock)) {}

base::Error ConnManager::check_limit(int system_conn_limit) const {
  if (high_ > system_conn_limit)
    return base::errorf("conn manager high watermark limit: {}, exceeds the system connection limit of: {}", high_,
                        system_conn_limit);
  return base::Error();
}

void ConnManager::on_connected(ConnInfo c) {
  auto now = clock_->now();
  std::lock_guard lk(mu_);
  if (conn_peer_.count(c.id)) return;
  auto [it, fresh] = peers_.try_emplace(c.peer);
  Peer& p = it->second;
  if (fresh) {
    p.first_seen = now;
  } else if (p.temp) {
    p.temp = false;
    p.first_seen = now;
  }
  conn_peer_.emplace(c.id, c.peer);
  p.conns.push_back(std::move(c));
  ++conn_count_;
}

void ConnManager::on_disconnected(uint64_t conn_id) {
  std::lock_guard lk(mu_);
  auto cp = conn_peer_.find(conn_id);
  if (cp == conn_peer_.end()) return;
  auto it = peers_.find(cp->second);
  conn_peer_.erase(cp);
  if (it == peers_.end()) return;
  auto& v = it->second.conns;
  std::erase_if(v, [&](const ConnInfo& c) { return c.id == conn_id; });
  --conn_count_;
  if (v.empty()) peers_.erase(it);
}

ConnManager::Peer& ConnManager::peer_for_tag_locked(const PeerId& p) {
  auto [it, fresh] = peers_.try_emplace(p);
  if (fresh) {
    it->second.first_seen = clock_->now();
    it->second.temp = true;
  }
  return it->second;
}

void ConnManager::tag_peer(const PeerId& p, const std::string& tag, int value) {
  std::lock_guard lk(mu_);
  Peer& pi = peer_for_tag_locked(p);
  pi.value += value - pi.tags[tag];
  pi.tags[tag] = value;
}

void ConnManager::untag_peer(const PeerId& p, const std::string& tag) {
  std::lock_guard lk(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  auto t = it->second.tags.find(tag);
  if (t == it->second.tags.end()) return;
  it->second.value -= t->second;
  it->second.tags.erase(t);
}

void ConnManager::upsert_tag(const PeerId& p, const std::string& tag, const std::function<int(int)>& upsert) {
  std::lock_guard lk(mu_);
  Peer& pi = peer_for_tag_locked(p);
  int old = pi.tags[tag];
  int now = upsert(old);
  pi.value += now - old;
  pi.tags[tag] = now;
}

std::optional<TagInfo> ConnManager::tag_info(const PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return std::nullopt;
  TagInfo out;
  out.first_seen = it->second.first_seen;
  out.value = it->second.value;
  out.tags = it->second.tags;
  for (const auto& c : it->second.conns) out.conns.emplace(c.id, c.opened);
  return out;
}

void ConnManager::protect(const PeerId& p, const std::string& tag) {
  std::lock_guard lk(mu_);
  protected_[p].insert(tag);
}

bool ConnManager::unprotect(const PeerId& p, const std::string& tag) {
  std::lock_guard lk(mu_);
  auto it = protected_.find(p);
  if (it == protected_.end()) return false;
  it->second.erase(tag);
  if (it->second.empty()) {
    protected_.erase(it);
    return false;
  }
  return true;
}

bool ConnManager::is_protected(const PeerId& p, const std::string& tag) const {
  std::lock_guard lk(mu_);
  auto it = protected_.find(p);
  if (it == protected_.end()) return false;
  return tag.empty() || it->second.count(tag) > 0;
}

std::vector<uint64_t> ConnManager::trim_open_conns() {
  std::unique_lock trim(trim_mu_, std::try_to_lock);
  if (!trim.owns_lock()) return {};  // another trim is under way
  std::vector<ConnInfo> victims = conns_to_close();
  {
    std::lock_guard lk(mu_);
    last_trim_ = clock_->now();
  }
  std::vector<uint64_t> ids;
  for (auto& c : victims) {
    ids.push_back(c.id);
    if (c.close) c.close();
  }
  return ids;
}

std::vector<uint64_t> ConnManager::maybe_trim() {
  {
    std::lock_guard lk(mu_);
    if (conn_count_ < high_ || clock_->now() - last_trim_ < kSilencePeriod) return {};
  }
  return trim_open_conns();
}

std::vector<ConnInfo> ConnManager::conns_to_close() {
  struct Candidate {
    PeerId id;
    bool temp = false;
    int value = 0;
    base::SysTime first_seen{};
    std::vector<ConnInfo> conns;
    bool incoming = false;
    size_t streams = 0;
  };
  std::vector<Candidate> cands;
  int ncandidates = 0;
  {
    std::lock_guard lk(mu_);
    if (low_ == 0 || high_ == 0 || conn_count_ <= low_) return {};
    auto grace_start = clock_->now() - std::chrono::duration_cast<base::SysTime::duration>(grace_);
    for (const auto& [id, p] : peers_) {
      if (protected_.count(id)) continue;
      if (p.first_seen > grace_start) continue;
      cands.push_back(Candidate{id, p.temp, p.value, p.first_seen, p.conns});
      ncandidates += static_cast<int>(p.conns.size());
    }
  }
  // Too many connections, but too few of them out of their grace period:
  // trimming now would close connections that are likely to be useful.
  if (ncandidates < low_) return {};

  // Stream counts are read without the lock: they belong to the connections.
  for (auto& c : cands) {
    for (const auto& ci : c.conns) {
      if (ci.direction == Direction::inbound) c.incoming = true;
      if (ci.num_streams) c.streams += ci.num_streams();
    }
  }
  std::sort(cands.begin(), cands.end(), [](const Candidate& l, const Candidate& r) {
    if (l.temp != r.temp) return l.temp;
    if (l.value != r.value) return l.value < r.value;
    // Idle peers (no streams) go first, then inbound ones, then those with fewer streams.
    if (l.streams != r.streams && (l.streams == 0 || r.streams == 0)) return l.streams < r.streams;
    if (l.incoming != r.incoming) return l.incoming;
    if (l.streams != r.streams) return l.streams < r.streams;
    if (l.first_seen != r.first_seen) return l.first_seen < r.first_seen;
    return l.id < r.id;
  });

  int target = ncandidates - low_;
  std::vector<ConnInfo> out;
  std::vector<PeerId> stale;
  for (auto& c : cands) {
    if (target <= 0) break;
    if (c.conns.empty() && c.temp) {
      // Tags set for a peer that never connected, now past its grace period.
      stale.push_back(c.id);
      continue;
    }
    target -= static_cast<int>(c.conns.size());
    std::move(c.conns.begin(), c.conns.end(), std::back_inserter(out));
  }
  if (!stale.empty()) {
    std::lock_guard lk(mu_);
    for (const auto& id : stale) {
      auto it = peers_.find(id);
      if (it != peers_.end() && it->second.temp && it->second.conns.empty()) peers_.erase(it);
    }
  }
  return out;
}

int ConnManager::conn_count() const {
  std::lock_guard lk(mu_);
  return conn_count_;
}

ConnManagerInfo ConnManager::info() const {
  std::lock_guard lk(mu_);
  return ConnManagerInfo{low_, high_, grace_, last_trim_, conn_count_};
}

}  // namespace p2p
