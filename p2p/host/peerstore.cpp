#include "p2p/host/peerstore.h"

#include <algorithm>
#include <unordered_set>

namespace p2p {
namespace {

using std::chrono::nanoseconds;

bool is_connected_ttl(nanoseconds ttl) { return ttl >= kConnectedAddrTTL; }

// now + ttl, pinned to the end of time instead of overflowing.
base::SysTime expiry_after(base::SysTime now, nanoseconds ttl) {
  auto d = std::chrono::duration_cast<base::SysTime::duration>(ttl);
  if (d >= base::SysTime::max() - now) return base::SysTime::max();
  return now + d;
}

bool expired_by(base::SysTime expiry, base::SysTime now) { return now >= expiry; }

}  // namespace

Peerstore::Peerstore(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

std::optional<Multiaddr> Peerstore::bare_for(const PeerId& p, const Multiaddr& a) {
  if (auto id = a.peer_id(); id && *id != p) return std::nullopt;
  Multiaddr bare = a.without_peer_id();
  if (bare.empty()) return std::nullopt;
  return bare;
}

void Peerstore::drop_expired_locked(const PeerId& p, base::SysTime now) {
  auto it = addrs_.find(p);
  if (it == addrs_.end()) return;
  std::erase_if(it->second, [&](const Addr& a) { return expired_by(a.expiry, now); });
  if (it->second.empty()) addrs_.erase(it);
}

bool Peerstore::make_room_locked(std::vector<Addr>& v) {
  size_t n = 0;
  auto victim = v.end();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (is_connected_ttl(it->ttl)) continue;
    ++n;
    if (victim == v.end() || it->expiry < victim->expiry) victim = it;
  }
  if (n < kMaxAddrsPerPeer) return true;
  if (victim == v.end()) return false;
  v.erase(victim);
  return true;
}

void Peerstore::add_addr(const PeerId& p, const Multiaddr& a, nanoseconds ttl) { add_addrs(p, {a}, ttl); }

void Peerstore::add_addrs(const PeerId& p, const std::vector<Multiaddr>& addrs, nanoseconds ttl) {
  if (ttl <= nanoseconds::zero()) return;
  auto now = clock_->now();
  auto exp = expiry_after(now, ttl);
  std::lock_guard lk(mu_);
  drop_expired_locked(p, now);
  for (const auto& raw : addrs) {
    auto a = bare_for(p, raw);
    if (!a) continue;
    auto& v = addrs_[p];
    auto it = std::find_if(v.begin(), v.end(), [&](const Addr& e) { return e.addr == *a; });
    if (it != v.end()) {
      it->ttl = std::max(it->ttl, ttl);
      it->expiry = std::max(it->expiry, exp);
      continue;
    }
    if (!is_connected_ttl(ttl) && !make_room_locked(v)) continue;
    v.push_back(Addr{std::move(*a), ttl, exp});
  }
  if (auto it = addrs_.find(p); it != addrs_.end() && it->second.empty()) addrs_.erase(it);
}

void Peerstore::set_addr(const PeerId& p, const Multiaddr& a, nanoseconds ttl) { set_addrs(p, {a}, ttl); }

void Peerstore::set_addrs(const PeerId& p, const std::vector<Multiaddr>& addrs, nanoseconds ttl) {
  auto now = clock_->now();
  auto exp = expiry_after(now, ttl);
  std::lock_guard lk(mu_);
  drop_expired_locked(p, now);
  for (const auto& raw : addrs) {
    auto a = bare_for(p, raw);
    if (!a) continue;
    auto& v = addrs_[p];
    auto it = std::find_if(v.begin(), v.end(), [&](const Addr& e) { return e.addr == *a; });
    if (ttl <= nanoseconds::zero()) {
      if (it != v.end()) v.erase(it);
    } else if (it != v.end()) {
      it->ttl = ttl;
      it->expiry = exp;
    } else if (is_connected_ttl(ttl) || make_room_locked(v)) {
      v.push_back(Addr{std::move(*a), ttl, exp});
    }
  }
  if (auto it = addrs_.find(p); it != addrs_.end() && it->second.empty()) addrs_.erase(it);
}

void Peerstore::update_addrs(const PeerId& p, nanoseconds old_ttl, nanoseconds new_ttl) {
  auto now = clock_->now();
  auto exp = expiry_after(now, new_ttl);
  std::lock_guard lk(mu_);
  drop_expired_locked(p, now);
  auto it = addrs_.find(p);
  if (it == addrs_.end()) return;
  auto& v = it->second;
  if (new_ttl <= nanoseconds::zero()) {
    std::erase_if(v, [&](const Addr& a) { return a.ttl == old_ttl; });
  } else {
    for (auto& a : v) {
      if (a.ttl != old_ttl) continue;
      a.ttl = new_ttl;
      a.expiry = exp;
    }
  }
  if (v.empty()) addrs_.erase(it);
}

std::vector<Multiaddr> Peerstore::addrs(const PeerId& p) const {
  auto now = clock_->now();
  std::lock_guard lk(mu_);
  std::vector<Multiaddr> out;
  auto it = addrs_.find(p);
  if (it == addrs_.end()) return out;
  for (const auto& a : it->second)
    if (!expired_by(a.expiry, now)) out.push_back(a.addr);
  return out;
}

void Peerstore::clear_addrs(const PeerId& p) {
  std::lock_guard lk(mu_);
  addrs_.erase(p);
}

std::vector<PeerId> Peerstore::peers_with_addrs() const {
  std::lock_guard lk(mu_);
  std::vector<PeerId> out;
  out.reserve(addrs_.size());
  for (const auto& [p, v] : addrs_) out.push_back(p);
  return out;
}

void Peerstore::gc() {
  auto now = clock_->now();
  std::lock_guard lk(mu_);
  for (auto it = addrs_.begin(); it != addrs_.end();) {
    std::erase_if(it->second, [&](const Addr& a) { return expired_by(a.expiry, now); });
    it = it->second.empty() ? addrs_.erase(it) : std::next(it);
  }
}

bool Peerstore::set_public_key(const PeerId& p, const PublicKey& k) {
  if (!p.matches(k)) return false;
  std::lock_guard lk(mu_);
  info_[p].key = k;
  return true;
}

std::optional<PublicKey> Peerstore::public_key(const PeerId& p) const {
  {
    std::lock_guard lk(mu_);
    auto it = info_.find(p);
    if (it != info_.end() && it->second.key) return it->second.key;
  }
  return p.extract_public_key();
}

bool Peerstore::set_protocols(const PeerId& p, std::vector<std::string> protos) {
  std::vector<std::string> uniq;
  std::unordered_set<std::string> seen;
  for (auto& s : protos)
    if (seen.insert(s).second) uniq.push_back(std::move(s));
  if (uniq.size() > kMaxProtocolsPerPeer) return false;
  std::lock_guard lk(mu_);
  info_[p].protocols = std::move(uniq);
  return true;
}

bool Peerstore::add_protocols(const PeerId& p, const std::vector<std::string>& protos) {
  std::lock_guard lk(mu_);
  auto& v = info_[p].protocols;
  std::vector<std::string> add;
  for (const auto& s : protos)
    if (std::find(v.begin(), v.end(), s) == v.end() && std::find(add.begin(), add.end(), s) == add.end())
      add.push_back(s);
  if (v.size() + add.size() > kMaxProtocolsPerPeer) return false;
  v.insert(v.end(), add.begin(), add.end());
  return true;
}

void Peerstore::remove_protocols(const PeerId& p, const std::vector<std::string>& protos) {
  std::lock_guard lk(mu_);
  auto it = info_.find(p);
  if (it == info_.end()) return;
  std::erase_if(it->second.protocols,
                [&](const std::string& s) { return std::find(protos.begin(), protos.end(), s) != protos.end(); });
}

std::vector<std::string> Peerstore::protocols(const PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = info_.find(p);
  return it == info_.end() ? std::vector<std::string>{} : it->second.protocols;
}

bool Peerstore::supports(const PeerId& p, const std::string& proto) const {
  return !first_supported_protocol(p, {proto}).empty();
}

std::vector<std::string> Peerstore::supports_protocols(const PeerId& p,
                                                       const std::vector<std::string>& protos) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  auto it = info_.find(p);
  if (it == info_.end()) return out;
  const auto& have = it->second.protocols;
  for (const auto& s : protos)
    if (std::find(have.begin(), have.end(), s) != have.end()) out.push_back(s);
  return out;
}

std::string Peerstore::first_supported_protocol(const PeerId& p, const std::vector<std::string>& protos) const {
  std::lock_guard lk(mu_);
  auto it = info_.find(p);
  if (it == info_.end()) return {};
  const auto& have = it->second.protocols;
  for (const auto& s : protos)
    if (std::find(have.begin(), have.end(), s) != have.end()) return s;
  return {};
}

void Peerstore::set_agent(const PeerId& p, std::string agent, std::string protocol_version) {
  std::lock_guard lk(mu_);
  auto& r = info_[p];
  r.agent = std::move(agent);
  r.protocol_version = std::move(protocol_version);
}

std::string Peerstore::agent(const PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = info_.find(p);
  return it == info_.end() ? std::string() : it->second.agent;
}

std::string Peerstore::protocol_version(const PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = info_.find(p);
  return it == info_.end() ? std::string() : it->second.protocol_version;
}

void Peerstore::put(const PeerId& p, const std::string& key, std::string value) {
  std::lock_guard lk(mu_);
  info_[p].meta[key] = std::move(value);
}

std::optional<std::string> Peerstore::get(const PeerId& p, const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = info_.find(p);
  if (it == info_.end()) return std::nullopt;
  auto m = it->second.meta.find(key);
  if (m == it->second.meta.end()) return std::nullopt;
  return m->second;
}

void Peerstore::record_latency(const PeerId& p, nanoseconds rtt) {
  std::lock_guard lk(mu_);
  auto& l = info_[p].latency;
  if (!l) {
    l = rtt;
    return;
  }
  double next = (1.0 - kLatencyEWMASmoothing) * static_cast<double>(l->count()) +
                kLatencyEWMASmoothing * static_cast<double>(rtt.count());
  l = nanoseconds(static_cast<int64_t>(next));
}

nanoseconds Peerstore::latency_ewma(const PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = info_.find(p);
  if (it == info_.end() || !it->second.latency) return nanoseconds::zero();
  return *it->second.latency;
}

std::vector<PeerId> Peerstore::peers() const {
  std::lock_guard lk(mu_);
  std::vector<PeerId> out;
  std::unordered_set<PeerId> seen;
  for (const auto& [p, v] : addrs_)
    if (seen.insert(p).second) out.push_back(p);
  for (const auto& [p, r] : info_)
    if (r.key && seen.insert(p).second) out.push_back(p);
  return out;
}

void Peerstore::remove_peer(const PeerId& p) {
  std::lock_guard lk(mu_);
  info_.erase(p);
}

}  // namespace p2p
