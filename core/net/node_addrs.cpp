// The node's own addresses: the host's address factory, the addresses given
// out for direct links, and moving reservations to the program's own relays.
#include <fmt/ranges.h>

#include <algorithm>

#include "core/node/node.h"

namespace tarnel {

using p2p::Multiaddr;
using p2p::Proto;

void Node::setInterfaceAddrSource(IfaceAddrSource fn) {
  std::lock_guard lk(ifaceAddrsMu_);
  ifaceAddrsFn_ = std::move(fn);
  ifaceAddrsAt_ = {};
  ifaceAddrsSeen_.clear();
}

std::vector<Multiaddr> Node::ifaceListenAddrs() {
  std::lock_guard lk(ifaceAddrsMu_);
  if (!ifaceAddrsFn_) return {};
  auto t = now();
  if (ifaceAddrsAt_ != base::SysTime{} && t - ifaceAddrsAt_ < std::chrono::seconds(10)) return ifaceAddrsSeen_;
  auto r = ifaceAddrsFn_();
  if (!r) return ifaceAddrsSeen_;  // the time is not renewed: the next call tries again
  ifaceAddrsSeen_ = std::move(*r);
  ifaceAddrsAt_ = t;
  return ifaceAddrsSeen_;
}

std::vector<Multiaddr> Node::publicInterfaceAddrs() {
  std::vector<Multiaddr> quic, other;
  for (auto& a : ifaceListenAddrs()) {
    if (!p2p::is_public_addr(a)) continue;
    (a.has(Proto::quic_v1) ? quic : other).push_back(a);
  }
  quic.insert(quic.end(), other.begin(), other.end());
  return quic;
}

std::vector<Multiaddr> Node::publishAddrs(std::vector<Multiaddr> addrs) {
  if (localOnly_) return addrs;
  std::vector<Multiaddr> out;
  std::set<std::string> seen;
  for (auto& a : addrs) {
    std::string t = a.to_string();
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(a));
  }
  size_t given = out.size(), added = 0;
  DirectBudget budget;
  for (const auto& a : publicInterfaceAddrs()) {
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
  noteAddrsPublished(out, given, added);
  return out;
}

void Node::noteAddrsPublished(const std::vector<Multiaddr>& result, size_t given, size_t added) {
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
    auto& lines = recon_.addrsLines;
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) return;
    lines.push_back(line);
    if (lines.size() > 4) lines.erase(lines.begin(), lines.end() - 4);
  }
  ilog("{}", line);
}

std::vector<std::string> Node::ReachableAddrs() {
  const std::string suffix = "/p2p/" + host_->id().to_string();
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const Multiaddr& a) {
    std::string t = a.to_string() + suffix;
    if (seen.insert(t).second) out.push_back(std::move(t));
  };
  DirectBudget budget;
  for (const auto& a : publicInterfaceAddrs())
    if (budget.take(a)) add(a);
  for (const auto& a : host_->addrs()) {
    if (a.has(Proto::p2p_circuit)) add(a);
    else if (p2p::is_public_addr(a) && budget.take(a)) add(a);
  }
  return out;
}

void Node::applyServedRelays(const std::string& text) {
  markServedRelaysApplied();
  std::string before = relayAddrsRaw();
  if (!SetServedRelays(stateDir_, text)) return;
  std::vector<std::string> ids;
  for (const auto& pi : staticRelayInfos()) ids.push_back(idTail(pi.id));
  ilog("relay: broker served our relay(s) [{}] (was {}) — moving reservations to ours", fmt::join(ids, " "),
       shortRelayList(before));
  preferOwnRelays("broker-update");
}

void Node::preferOwnRelays(const std::string& trigger) {
  if (!host_) return;
  auto own = staticRelayInfos();
  if (own.empty()) return;
  std::vector<Multiaddr> circuits;
  for (const auto& a : host_->addrs())
    if (a.has(Proto::p2p_circuit)) circuits.push_back(a);
  std::vector<std::string> ownIds;
  for (const auto& pi : own) ownIds.push_back(idTail(pi.id));
  for (const auto& relay : publicRelaysToDrop(circuits, own)) {
    bool log = false;
    {
      std::lock_guard lk(recon_.mu);
      auto it = recon_.droppedRelayAt.find(relay);
      if (it == recon_.droppedRelayAt.end() || now() - it->second >= std::chrono::minutes(10)) {
        recon_.droppedRelayAt[relay] = now();
        log = true;
      }
    }
    if (log)
      ilog("relay: dropping public relay {} — our relay is configured [{}]; a public circuit is capped at ~2 min/128 "
           "KB (trigger={})",
           idTail(relay), fmt::join(ownIds, " "), trigger);
    if (connmgr_) connmgr_->unprotect(relay, "autorelay");
    host_->close_peer(relay);
  }
}

}  // namespace tarnel
