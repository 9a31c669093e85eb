// Multicast-DNS sightings: every peer seen on the local network is remembered
// (pairing trusts such peers at once, connect by code tries them first), and a
// paired device seen while it has no link is dialled there.
#include "base/gotext.h"
#include "core/node/node.h"

namespace tarnel {

using namespace std::chrono_literals;

std::vector<p2p::PeerInfo> Node::discovered() const {
  std::lock_guard lk(mu_);
  std::vector<p2p::PeerInfo> v;
  for (const auto& [p, pi] : discovd_) v.push_back(pi);
  return v;
}

void Node::set_on_peer(std::function<void(const p2p::PeerInfo&)> cb) {
  std::lock_guard lk(mu_);
  on_peer_ = std::move(cb);
}

bool Node::mdns_dial_due(const PeerId& p) {
  std::lock_guard lk(recon_.mu);
  auto t = now();
  auto it = recon_.mdns_dial_at.find(p);
  if (it != recon_.mdns_dial_at.end() && t - it->second < 15s) return false;
  recon_.mdns_dial_at[p] = t;
  return true;
}

void Node::handle_peer_found(const p2p::PeerInfo& pi) {
  if (pi.id == host_->id()) return;
  std::function<void(const p2p::PeerInfo&)> cb;
  bool eligible;
  {
    std::lock_guard lk(mu_);
    discovd_[pi.id] = pi;
    lan_fails_.erase(pi.id);
    cb = on_peer_;
    eligible = trust_.is_pinned(pi.id) && !no_reconnect_.count(pi.id);
  }
  host_->peerstore().add_addrs(pi.id, pi.addrs, std::chrono::minutes(10));
  // A device with only a relay-only link is upgraded by the link upgrade, which
  // sightings will set off once it exists; one with a usable link needs nothing.
  if (eligible && live_conns(pi.id).empty() && mdns_dial_due(pi.id)) {
    std::weak_ptr<Node> w = weak_from_this();
    tasks_.spawn([w, pi](const base::Context& ctx) {
      if (auto n = w.lock()) n->sighting_dial(ctx, pi);
    });
  }
  if (cb) cb(pi);
}

void Node::sighting_dial(const base::Context& parent, const p2p::PeerInfo& pi) {
  auto [ctx, cancel] = base::with_timeout(parent, 8s);
  base::Error e = host_->run_blocking(host_->connect(ctx, pi));
  cancel();
  bool usable = !e && has_usable_conn(pi.id);
  note_lan_dial(pi.id, usable);
  std::string outcome = e ? "FAILED err=" + e.message() : (usable ? "CONNECTED" : "CONNECTED (link already gone)");
  dlog("mdns: paired peer={} sighted ({}) → dial {}", log_peer(pi.id.to_string()), addr_mix(pi.addrs), outcome);
}

void Node::note_lan_dial(const PeerId& p, bool usable) {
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
