// The node's own addresses: the host's address factory, the addresses given
// out for direct links, and moving reservations to the program's own relays.
#include <fmt/ranges.h>

#include <algorithm>

#include "core/node/node.h"

namespace tarnel {

using p2p::Multiaddr;
using p2p::Proto;

void Node::set_interface_addr_source(IfaceAddrSource fn) {
  std::lock_guard lk(iface_addrs_mu_);
  iface_addrs_fn_ = std::move(fn);
  iface_addrs_at_ = {};
  iface_addrs_seen_.clear();
}

std::vector<Multiaddr> Node::iface_listen_addrs() {
  std::lock_guard lk(iface_addrs_mu_);
  if (!iface_addrs_fn_) return {};
  auto t = now();
  if (iface_addrs_at_ != base::SysTime{} && t - iface_addrs_at_ < std::chrono::seconds(10)) return iface_addrs_seen_;
  auto r = iface_addrs_fn_();
  if (!r) return iface_addrs_seen_;  // the time is not renewed: the next call tries again
  iface_addrs_seen_ = std::move(*r);
  iface_addrs_at_ = t;
  return iface_addrs_seen_;
}

std::vector<Multiaddr> Node::public_interface_addrs() {
  std::vector<Multiaddr> quic, other;
  for (auto& a : iface_listen_addrs()) {
    if (!p2p::is_public_addr(a)) continue;
    (a.has(Proto::quic_v1) ? quic : other).push_back(a);
  }
  quic.insert(quic.end(), other.begin(), other.end());
  return quic;
}

std::vector<Multiaddr> Node::publish_addrs(std::vector<Multiaddr> addrs) {
  if (local_only_) return addrs;
  std::vector<Multiaddr> out;
  std::set<std::string> seen;
  for (auto& a : addrs) {
    std::string t = a.to_string();
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(a));
  }
  size_t given = out.size(), added = 0;
  DirectBudget budget;
  for (const auto& a : public_interface_addrs()) {
    if (seen.count(a.to_string())) {
      (void)budget.take(a);
      continue;
    }
    if (budget.take(a)) {
      out.push_back(a);
      seen.insert(a.to_string());
      ++added;
    }
  }
  note_addrs_published(out, given, added);
  return out;
}

void Node::note_addrs_published(const std::vector<Multiaddr>& result, size_t given, size_t added) {
  size_t direct = 0, ip4 = 0, ip6 = 0, circuit = 0;
  for (const auto& a : result) {
    if (a.has(Proto::p2p_circuit)) {
      ++circuit;
      continue;
    }
    ++direct;
    if (a.has(Proto::ip6)) ++ip6;
    else if (a.has(Proto::ip4)) ++ip4;
  }
  std::string line = fmt::format("addrs: publishing {} (direct={} ip4={} ip6={}, circuit={}) — libp2p={}, interfaces={}",
                                 result.size(), direct, ip4, ip6, circuit, given, added);
  {
    std::lock_guard lk(recon_.mu);
    auto& lines = recon_.addrs_lines;
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) return;
    lines.push_back(line);
    if (lines.size() > 4) lines.erase(lines.begin(), lines.end() - 4);
  }
  ilog("{}", line);
}

std::vector<std::string> Node::reachable_addrs() {
  const std::string suffix = "/p2p/" + host_->id().to_string();
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const Multiaddr& a) {
    std::string t = a.to_string() + suffix;
    if (seen.insert(t).second) out.push_back(std::move(t));
  };
  DirectBudget budget;
  for (const auto& a : public_interface_addrs())
    if (budget.take(a)) add(a);
  for (const auto& a : host_->addrs()) {
    if (a.has(Proto::p2p_circuit)) add(a);
    else if (p2p::is_public_addr(a) && budget.take(a)) add(a);
  }
  return out;
}

void Node::apply_served_relays(const std::string& text) {
  mark_served_relays_applied();
  std::string before = relay_addrs_raw();
  if (!set_served_relays(state_dir_, text)) return;
  std::vector<std::string> ids;
  for (const auto& pi : static_relay_infos()) ids.push_back(id_tail(pi.id));
  ilog("relay: broker served our relay(s) [{}] (was {}) — moving reservations to ours", fmt::join(ids, " "),
       short_relay_list(before));
  prefer_own_relays("broker-update");
}

void Node::prefer_own_relays(const std::string& trigger) {
  if (!host_) return;
  auto own = static_relay_infos();
  if (own.empty()) return;
  std::vector<Multiaddr> circuits;
  for (const auto& a : host_->addrs())
    if (a.has(Proto::p2p_circuit)) circuits.push_back(a);
  std::vector<std::string> own_ids;
  for (const auto& pi : own) own_ids.push_back(id_tail(pi.id));
  for (const auto& relay : public_relays_to_drop(circuits, own)) {
    bool log = false;
    {
      std::lock_guard lk(recon_.mu);
      auto it = recon_.dropped_relay_at.find(relay);
      if (it == recon_.dropped_relay_at.end() || now() - it->second >= std::chrono::minutes(10)) {
        recon_.dropped_relay_at[relay] = now();
        log = true;
      }
    }
    if (log)
      ilog("relay: dropping public relay {} — our relay is configured [{}]; a public circuit is capped at ~2 min/128 "
           "KB (trigger={})",
           id_tail(relay), fmt::join(own_ids, " "), trigger);
    if (connmgr_) connmgr_->unprotect(relay, "autorelay");
    host_->close_peer(relay);
  }
}

}  // namespace tarnel
