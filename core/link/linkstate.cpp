#include "core/link/linkstate.h"

#include <fmt/format.h>

#include "base/gotext.h"

namespace tarnel {

using p2p::Proto;

ConnView viewOf(const p2p::Conn& c) {
  ConnView v;
  v.id = std::to_string(c.id());
  v.peer = c.remote_peer();
  v.remote = c.remote_addr();
  v.dir = c.direction() == p2p::Direction::inbound ? "inbound" : "outbound";
  if (auto t = c.opened(); t != SysTime{}) v.opened = t;
  v.limited = c.limited();
  return v;
}

std::vector<ConnView> liveViews(const std::vector<std::shared_ptr<p2p::Conn>>& conns) {
  std::vector<ConnView> out;
  for (const auto& c : conns)
    if (c && !c->is_closed()) out.push_back(viewOf(*c));
  return out;
}

bool isRelayed(const ConnView& c) { return c.remote.has(Proto::p2p_circuit); }

bool hasUsableConn(const std::vector<ConnView>& live) {
  for (const auto& c : live)
    if (!c.limited) return true;
  return false;
}

std::optional<size_t> bestConnIndex(const std::vector<ConnView>& live) {
  std::optional<size_t> best;
  int bestScore = -1;
  for (size_t i = 0; i < live.size(); ++i) {
    int score = (live[i].limited ? 0 : 2) + (isRelayed(live[i]) ? 0 : 1);
    if (score > bestScore) {
      best = i;
      bestScore = score;
    }
  }
  return best;
}

const ConnView* bestConn(const std::vector<ConnView>& live) {
  auto i = bestConnIndex(live);
  return i ? &live[*i] : nullptr;
}

std::string connCounts(const std::vector<ConnView>& live) {
  int direct = 0, relayed = 0, limited = 0;
  for (const auto& c : live) {
    (isRelayed(c) ? relayed : direct)++;
    if (c.limited) ++limited;
  }
  return fmt::format("conns={} (direct={}, relayed={}, limited={})", live.size(), direct, relayed,
                     limited);
}

std::string_view deviceStateOf(const std::vector<ConnView>& live) {
  bool sawLimited = false, sawRelayed = false;
  for (const auto& c : live) {
    if (c.limited) {
      sawLimited = true;
    } else if (isRelayed(c)) {
      sawRelayed = true;
    } else {
      return kLinkDirect;
    }
  }
  if (sawRelayed) return kLinkRelayed;
  if (sawLimited) return kLinkRelayedLimited;
  return kLinkDisconnected;
}

std::string deviceTransitionReason(std::string_view oldState, std::string_view newState,
                                   std::string_view localReason) {
  if (newState == kLinkRelayedLimited) return "only-limited-link";
  if (newState == kLinkDisconnected) {
    if (!localReason.empty()) return fmt::format("last-link-closed-by-tarnel({})", localReason);
    return "last-link-closed-not-by-tarnel";
  }
  if (oldState == kLinkRelayedLimited && newState == kLinkDirect) return "upgraded-from-limited";
  if (oldState == kLinkRelayedLimited && newState == kLinkRelayed) return "unlimited-relay-link-added";
  if (oldState == kLinkDisconnected) return localReason == "paired" ? "paired" : "link-opened";
  if (oldState == kLinkRelayed && newState == kLinkDirect) return "direct-link-added";
  if (oldState == kLinkDirect && newState == kLinkRelayed) return "direct-link-closed";
  return "changed";
}

std::string transportName(const p2p::Multiaddr& a) {
  if (a.has(Proto::quic_v1) || a.has(Proto::quic)) return "QUIC";
  if (a.has(Proto::wss) || a.has(Proto::ws)) return "WebSocket";
  if (a.has(Proto::tcp)) return "TCP";
  return "";
}

std::string linkState(const std::vector<ConnView>& live) {
  const ConnView* best = bestConn(live);
  if (!best) return connCounts(live);
  return fmt::format("path={} limited={} transport={} {}", isRelayed(*best) ? "relayed" : "direct",
                     best->limited, orDash(transportName(best->remote)), connCounts(live));
}

ConnDetail connDetail(const std::vector<ConnView>& live) {
  ConnDetail d;
  const ConnView* best = bestConn(live);
  if (!best) return d;
  const auto& a = best->remote;
  if (auto c = a.first(Proto::ip4)) {
    d.ip = c->value_text();
  } else if (auto c6 = a.first(Proto::ip6)) {
    d.ip = c6->value_text();
  }
  d.transport = transportName(a);
  d.relayed = a.has(Proto::p2p_circuit);
  d.overLAN = p2p::is_private_addr(a) || p2p::is_loopback_addr(a);
  d.found = true;
  return d;
}

std::string connOpenedLine(const ConnView& c) {
  return fmt::format("conn: CONNECTED    peer={} dir={} limited={} transport={} addr={}",
                     logPeer(c.peer.to_string()), c.dir, c.limited, orDash(transportName(c.remote)),
                     c.remote.to_string());
}

std::string connClosedLine(const ConnView& c, std::string_view localReason, SysTime now) {
  std::string age = "-";
  if (c.opened) age = base::go_duration(base::round_seconds(now - *c.opened));
  std::string reason = localReason.empty() ? std::string("not-closed-by-tarnel")
                                           : fmt::format("closed-by-tarnel({})", localReason);
  return fmt::format(
      "conn: DISCONNECTED peer={} dir={} limited={} transport={} age={} reason={} addr={}",
      logPeer(c.peer.to_string()), c.dir, c.limited, orDash(transportName(c.remote)), age, reason,
      c.remote.to_string());
}

std::vector<size_t> supersededLimited(const std::vector<ConnView>& live) {
  std::vector<size_t> out;
  const ConnView* best = bestConn(live);
  if (!best || best->limited) return out;
  for (size_t i = 0; i < live.size(); ++i)
    if (live[i].limited) out.push_back(i);
  return out;
}

std::string supersededLine(std::string_view peer58, size_t closed, const p2p::Multiaddr& via) {
  return fmt::format("upgrade: peer={} closed {} limited link(s) — usable link is up via {}",
                     logPeer(peer58), closed, via.to_string());
}

void LocalCloseReasons::mark(const std::string& connId, std::string reason) {
  if (m_.size() > kMax) m_.clear();
  m_[connId] = std::move(reason);
}

std::string LocalCloseReasons::take(const std::string& connId) {
  auto it = m_.find(connId);
  if (it == m_.end()) return {};
  std::string r = std::move(it->second);
  m_.erase(it);
  return r;
}

std::optional<std::string> linkSummaryDue(CorrState& corr, std::string_view peer58,
                                          std::string_view state, SysTime now,
                                          std::chrono::nanoseconds rtt) {
  {
    std::lock_guard lock(corr.mu);
    auto it = corr.links.find(std::string(peer58));
    bool due;
    if (it == corr.links.end()) {
      due = state != kLinkDown;
    } else {
      due = it->second.state != state ||
            (state != kLinkDown && now - it->second.at >= kLinkSummaryRepeat);
    }
    if (!due) return std::nullopt;
    corr.links[std::string(peer58)] = LinkLogged{std::string(state), now};
  }
  if (state == kLinkDown) return fmt::format("link: peer={} path=none (no connection)", logPeer(peer58));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
  return fmt::format("link: peer={} {} rtt={}ms", logPeer(peer58), state, ms);
}

void ReconnectState::initLocked(SysTime now) {
  if (initialized_) return;
  initialized_ = true;
  started = now;
  inflight.clear();
  upFails.clear();
  upNext.clear();
  mdnsDialAt.clear();
  lastDial.clear();
  localClose.clear();
  device.clear();
  diagAt.clear();
  droppedRelayAt.clear();
  addrFails.clear();
  limitedDropAt.clear();
  absentReads.clear();
  registerNext.clear();
}

void noteDialLocked(ReconnectState& r, const p2p::PeerId& peer, DialNote note, SysTime now) {
  note.at = now;
  r.lastDial[peer] = std::move(note);
}

std::optional<DeviceTransition> noteDeviceStateLocked(ReconnectState& r, const p2p::PeerId& peer,
                                                      std::string_view newState,
                                                      std::string_view localReason, SysTime now) {
  auto it = r.device.find(peer);
  DeviceNote old = it != r.device.end() ? it->second
                                        : DeviceNote{std::string(kLinkDisconnected), "", r.started};
  if (newState == old.state) {
    if (it == r.device.end()) r.device.emplace(peer, std::move(old));
    return std::nullopt;
  }
  DeviceTransition t{old.state, std::string(newState),
                     deviceTransitionReason(old.state, newState, localReason)};
  r.device[peer] = DeviceNote{t.newState, t.reason, now};
  if (newState == kLinkDisconnected) {
    if (old.state == kLinkRelayedLimited) r.limitedDropAt[peer] = now;
  } else {
    r.limitedDropAt.erase(peer);
  }
  return t;
}

std::string deviceLine(std::string_view peer58, const DeviceTransition& t) {
  return fmt::format("device: …{} state {} → {} reason={}", logPeer(peer58), t.oldState, t.newState,
                     t.reason);
}

}  // namespace tarnel

namespace tarnel {
std::string addrMix(const std::vector<p2p::Multiaddr>& addrs) {
  int circuit = 0, direct = 0, ip4 = 0, ip6 = 0, dns = 0;
  for (const auto& a : addrs) {
    if (a.has(p2p::Proto::p2p_circuit)) {
      ++circuit;
      continue;
    }
    ++direct;
    if (a.has(p2p::Proto::ip4)) ++ip4;
    else if (a.has(p2p::Proto::ip6)) ++ip6;
    else ++dns;
  }
  std::string s = fmt::format("{} addr: direct={} (ip4={} ip6={}", addrs.size(), direct, ip4, ip6);
  if (dns > 0) s += fmt::format(" dns={}", dns);
  return s + fmt::format(") circuit={}", circuit);
}
}  // namespace tarnel
