#include "core/discovery/sightings.h"

#include "base/gotext.h"

namespace tarnel {

using p2p::PeerId;

using namespace std::chrono_literals;

DiscoveryService::DiscoveryService(ServiceEnv env, LinkService& links) : env_(std::move(env)), links_(links) {}

bool DiscoveryService::sighted(const p2p::PeerId& p) const {
  std::lock_guard lk(mu_);
  return discovd_.count(p) > 0;
}

std::optional<p2p::PeerInfo> DiscoveryService::sighting(const p2p::PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = discovd_.find(p);
  if (it == discovd_.end()) return std::nullopt;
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

bool DiscoveryService::mdns_dial_due(const PeerId& p) {
  ReconnectState& book = links_.book();
  std::lock_guard lk(book.mu);
  auto t = env_.now();
  auto it = book.mdns_dial_at.find(p);
  if (it != book.mdns_dial_at.end() && t - it->second < 15s) return false;
  book.mdns_dial_at[p] = t;
  return true;
}

void DiscoveryService::handle_peer_found(const p2p::PeerInfo& pi) {
  if (pi.id == env_.self()) return;
  std::function<void(const p2p::PeerInfo&)> cb;
  bool eligible;
  {
    std::lock_guard lk(mu_);
    discovd_[pi.id] = pi;
    lan_fails_.erase(pi.id);
    cb = on_peer_;
  }
  env_.host->add_addrs(pi.id, pi.addrs, std::chrono::minutes(10));
  eligible = env_.trust->is_pinned(pi.id) && !env_.state->reconnect_suppressed(pi.id);
  // A device with only a relay-only link is upgraded by the link upgrade, which
  // sightings will set off once it exists; one with a usable link needs nothing.
  if (eligible && links_.live(pi.id).empty() && mdns_dial_due(pi.id))
    env_.work->post([this, pi](const base::Context& ctx) { sighting_dial(ctx, pi); });
  if (cb) cb(pi);
}

void DiscoveryService::sighting_dial(const base::Context& parent, const p2p::PeerInfo& pi) {
  auto [ctx, cancel] = base::with_timeout(parent, 8s);
  base::Error e = env_.host->connect(ctx, pi);
  cancel();
  bool usable = !e && links_.has_usable_conn(pi.id);
  note_lan_dial(pi.id, usable);
  std::string outcome = e ? "FAILED err=" + e.message() : (usable ? "CONNECTED" : "CONNECTED (link already gone)");
  dlog("mdns: paired peer={} sighted ({}) → dial {}", log_peer(pi.id.to_string()), addr_mix(pi.addrs), outcome);
}

void DiscoveryService::note_lan_dial(const PeerId& p, bool usable) {
  int fails = 0;
  std::vector<p2p::Multiaddr> addrs;
  {
    std::lock_guard lk(mu_);
    if (usable) {
      lan_fails_.erase(p);
      return;
    }
    fails = ++lan_fails_[p];
    auto it = discovd_.find(p);
    if (it == discovd_.end() || fails < 2) return;
    addrs = it->second.addrs;
    discovd_.erase(it);
    lan_fails_.erase(p);
  }
  std::vector<std::string> texts;
  for (const auto& a : addrs) texts.push_back(a.to_string());
  ilog("reconnect: peer={} LAN sighting dropped after {} failed LAN dials (addrs={}) — internet path only until mDNS "
       "sees it again",
       log_peer(p.to_string()), fails, base::go_list(texts));
}

}  // namespace tarnel
