#include "p2p/host/peerstore.h"

#include <algorithm>

namespace p2p {

void Peerstore::add_addrs(const PeerId& p, const std::vector<Multiaddr>& addrs) {
  std::lock_guard lk(mu_);
  auto& r = recs_[p];
  for (const auto& a : addrs) {
    Multiaddr bare = a.without_peer_id();
    if (bare.empty()) continue;
    if (std::find(r.addrs.begin(), r.addrs.end(), bare) == r.addrs.end()) r.addrs.push_back(bare);
  }
}

void Peerstore::set_addrs(const PeerId& p, const std::vector<Multiaddr>& addrs) {
  {
    std::lock_guard lk(mu_);
    recs_[p].addrs.clear();
  }
  add_addrs(p, addrs);
}

std::vector<Multiaddr> Peerstore::addrs(const PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = recs_.find(p);
  return it == recs_.end() ? std::vector<Multiaddr>{} : it->second.addrs;
}

void Peerstore::set_public_key(const PeerId& p, const PublicKey& k) {
  std::lock_guard lk(mu_);
  recs_[p].key = k;
}

std::optional<PublicKey> Peerstore::public_key(const PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = recs_.find(p);
  if (it != recs_.end() && it->second.key) return it->second.key;
  return p.extract_public_key();
}

void Peerstore::set_protocols(const PeerId& p, std::vector<std::string> protos) {
  std::lock_guard lk(mu_);
  recs_[p].protocols = std::move(protos);
}

std::vector<std::string> Peerstore::protocols(const PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = recs_.find(p);
  return it == recs_.end() ? std::vector<std::string>{} : it->second.protocols;
}

bool Peerstore::supports(const PeerId& p, const std::string& proto) const {
  std::lock_guard lk(mu_);
  auto it = recs_.find(p);
  if (it == recs_.end()) return false;
  const auto& v = it->second.protocols;
  return std::find(v.begin(), v.end(), proto) != v.end();
}

void Peerstore::set_agent(const PeerId& p, std::string agent, std::string protocol_version) {
  std::lock_guard lk(mu_);
  auto& r = recs_[p];
  r.agent = std::move(agent);
  r.protocol_version = std::move(protocol_version);
}

std::string Peerstore::agent(const PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = recs_.find(p);
  return it == recs_.end() ? std::string() : it->second.agent;
}

std::vector<PeerId> Peerstore::peers() const {
  std::lock_guard lk(mu_);
  std::vector<PeerId> out;
  for (const auto& [p, r] : recs_) out.push_back(p);
  return out;
}

}  // namespace p2p
