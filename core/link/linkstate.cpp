/*
 * Pure helpers over a peer's live ConnViews: ranking connections, naming the device state and the
 * reason for each change, transport names, and the log lines for opened, closed and superseded
 * connections and for periodic link summaries. link_summary_due is the only function that takes a
 * lock (corr.mu); the ReconnectState functions expect the caller to already hold r.mu.
 * note_device_state_locked keeps the per-device note and the limited_drop_at stamp that the link
 * report reads. LocalCloseReasons carries the reason for a local close from the code that marks it
 * to the disconnect line that takes it.
 */
#include "core/link/linkstate.h"

#include <fmt/format.h>

#include "base/gotext.h"

namespace tarnel {

using p2p::Proto;

bool is_relayed(const ConnView& c) { return c.remote.has(Proto::p2p_circuit); }

bool has_usable_conn(const std::vector<ConnView>& live) {
  for (const auto& c : live)
    if (!c.limited) return true;
  return false;
}

std::optional<size_t> best_conn_index(const std::vector<ConnView>& live) {
  std::optional<size_t> best;
  int best_score = -1;
  for (size_t i = 0; i < live.size(); ++i) {
    // Scores: usable direct 3, usable relayed 2, limited direct 1, limited relayed 0. best_score
    // starts at -1 so the first connection always gets picked even at 0, and strict > keeps the
    // first of a tie; example: [limited circuit, usable tcp] picks index 1.
    int score = (live[i].limited ? 0 : 2) + (is_relayed(live[i]) ? 0 : 1);
    if (score > best_score) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

const ConnView* best_conn(const std::vector<ConnView>& live) {
  auto i = best_conn_index(live);
  return i ? &live[*i] : nullptr;
}

std::string conn_counts(const std::vector<ConnView>& live) {
  int direct = 0, relayed = 0, limited = 0;
  for (const auto& c : live) {
    (is_relayed(c) ? relayed : direct)++;
    if (c.limited) ++limited;
  }
  return fmt::format("conns={} (direct={}, relayed={}, limited={})", live.size(), direct, relayed,
                     limited);
}

std::string_view device_state_of(const std::vector<ConnView>& live) {
  bool saw_limited = false, saw_relayed = false;
  for (const auto& c : live) {
    // Limited is tested before relayed, so a limited connection never counts as relayed or direct.
    // The order of connections does not matter: a usable direct connection returns at once,
    // otherwise relayed ranks above limited, then disconnected.
    if (c.limited) {
      saw_limited = true;
    } else if (is_relayed(c)) {
      saw_relayed = true;
    } else {
      return kLinkDirect;
    }
  }
  if (saw_relayed) return kLinkRelayed;
  if (saw_limited) return kLinkRelayedLimited;
  return kLinkDisconnected;
}

std::string device_transition_reason(std::string_view old_state, std::string_view new_state,
                                   std::string_view local_reason) {
  // These two targets are tested first, whatever the old state, so disconnected to relay-limited
  // gives "only-limited-link", not "link-opened".
  if (new_state == kLinkRelayedLimited) return "only-limited-link";
  if (new_state == kLinkDisconnected) {
    if (!local_reason.empty()) return fmt::format("last-link-closed-by-tarnel({})", local_reason);
    return "last-link-closed-not-by-tarnel";
  }
  if (old_state == kLinkRelayedLimited && new_state == kLinkDirect) return "upgraded-from-limited";
  if (old_state == kLinkRelayedLimited && new_state == kLinkRelayed) return "unlimited-relay-link-added";
  // "paired" is used only when a device comes up from disconnected with that local reason.
  if (old_state == kLinkDisconnected) return local_reason == "paired" ? "paired" : "link-opened";
  if (old_state == kLinkRelayed && new_state == kLinkDirect) return "direct-link-added";
  if (old_state == kLinkDirect && new_state == kLinkRelayed) return "direct-link-closed";
  return "changed";
}

std::string transport_name(const p2p::Multiaddr& a) {
  // QUIC is tested first, and WebSocket before TCP, so a WebSocket address that also carries a tcp
  // component is named WebSocket.
  if (a.has(Proto::quic_v1) || a.has(Proto::quic)) return "QUIC";
  if (a.has(Proto::wss) || a.has(Proto::ws)) return "WebSocket";
  if (a.has(Proto::tcp)) return "TCP";
  return "";
}

std::string link_state(const std::vector<ConnView>& live) {
  const ConnView* best = best_conn(live);
  // With no connections, only the counts are shown: "conns=0 (direct=0, relayed=0, limited=0)".
  if (!best) return conn_counts(live);
  return fmt::format("path={} limited={} transport={} {}", is_relayed(*best) ? "relayed" : "direct",
                     best->limited, or_dash(transport_name(best->remote)), conn_counts(live));
}

ConnDetail conn_detail(const std::vector<ConnView>& live) {
  ConnDetail d;
  const ConnView* best = best_conn(live);
  if (!best) return d;
  const auto& a = best->remote;
  // The IPv4 value is preferred; with neither ip4 nor ip6 (a DNS address), ip stays empty while
  // found is still set.
  if (auto c = a.first(Proto::ip4)) {
    d.ip = c->value_text();
  } else if (auto c6 = a.first(Proto::ip6)) {
    d.ip = c6->value_text();
  }
  d.transport = transport_name(a);
  d.relayed = a.has(Proto::p2p_circuit);
  d.over_lan = p2p::is_private_addr(a) || p2p::is_loopback_addr(a);
  d.found = true;
  return d;
}

std::string conn_opened_line(const ConnView& c) {
  return fmt::format("conn: CONNECTED    peer={} dir={} limited={} transport={} addr={}",
                     log_peer(c.peer.to_string()), c.dir, c.limited, or_dash(transport_name(c.remote)),
                     c.remote.to_string());
}

std::string conn_closed_line(const ConnView& c, std::string_view local_reason, SysTime now) {
  std::string age = "-";
  // The age is rounded to whole seconds; it shows "-" when the open time is unknown.
  if (c.opened) age = base::go_duration(base::round_seconds(now - *c.opened));
  std::string reason = local_reason.empty() ? std::string("not-closed-by-tarnel")
                                           : fmt::format("closed-by-tarnel({})", local_reason);
  return fmt::format(
      "conn: DISCONNECTED peer={} dir={} limited={} transport={} age={} reason={} addr={}",
      log_peer(c.peer.to_string()), c.dir, c.limited, or_dash(transport_name(c.remote)), age, reason,
      c.remote.to_string());
}

std::vector<size_t> superseded_limited(const std::vector<ConnView>& live) {
  std::vector<size_t> out;
  const ConnView* best = best_conn(live);
  if (!best || best->limited) return out;
  // The best connection is usable here, so it is never among the indices returned.
  for (size_t i = 0; i < live.size(); ++i)
    if (live[i].limited) out.push_back(i);
  return out;
}

std::string superseded_line(std::string_view peer58, size_t closed, const p2p::Multiaddr& via) {
  return fmt::format("upgrade: peer={} closed {} limited link(s) — usable link is up via {}",
                     log_peer(peer58), closed, via.to_string());
}

void LocalCloseReasons::mark(const std::string& conn_id, std::string reason) {
  // Past kMax the whole map is dropped rather than trimmed, so older unreturned marks are lost and
  // their disconnects read as not closed by this node. A repeated mark for the same id replaces
  // the old reason.
  if (m_.size() > kMax) m_.clear();
  m_[conn_id] = std::move(reason);
}

std::string LocalCloseReasons::take(const std::string& conn_id) {
  auto it = m_.find(conn_id);
  if (it == m_.end()) return {};
  // Erased on take, so a second take for the same id returns empty.
  std::string r = std::move(it->second);
  m_.erase(it);
  return r;
}

std::optional<std::string> link_summary_due(CorrState& corr, std::string_view peer58,
                                          std::string_view state, base::SteadyTime now,
                                          std::chrono::nanoseconds rtt) {
  {
    std::lock_guard lock(corr.mu);
    auto it = corr.links.find(std::string(peer58));
    bool due;
    if (it == corr.links.end()) {
      // A peer first seen "down" is not due and is not recorded. After a logged state, "down" is
      // due once; later "down" reads never repeat, because the 5-minute repeat applies only to
      // non-down text.
      due = state != kLinkDown;
    } else {
      due = it->second.state != state ||
            (state != kLinkDown && now - it->second.at >= kLinkSummaryRepeat);
    }
    if (!due) return std::nullopt;
    corr.links[std::string(peer58)] = LinkLogged{std::string(state), now};
  }
  // The line is formatted after corr.mu is released; the round-trip time is cut down to whole
  // milliseconds.
  if (state == kLinkDown) return fmt::format("link: peer={} path=none (no connection)", log_peer(peer58));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
  return fmt::format("link: peer={} {} rtt={}ms", log_peer(peer58), state, ms);
}

void ReconnectState::init_locked(base::SteadyTime now) {
  // Only the first call resets; later calls leave the live maps alone.
  if (initialized_) return;
  initialized_ = true;
  started = now;
  inflight.clear();
  up_fails.clear();
  up_next.clear();
  mdns_dial_at.clear();
  last_dial.clear();
  local_close.clear();
  device.clear();
  diag_at.clear();
  addr_fails.clear();
  limited_drop_at.clear();
  absent_reads.clear();
  register_next.clear();
}

void note_dial_locked(ReconnectState& r, const p2p::PeerId& peer, DialNote note, base::SteadyTime now) {
  note.at = now;
  r.last_dial[peer] = std::move(note);
}

std::optional<DeviceTransition> note_device_state_locked(ReconnectState& r, const p2p::PeerId& peer,
                                                      std::string_view new_state,
                                                      std::string_view local_reason, base::SteadyTime now) {
  auto it = r.device.find(peer);
  DeviceNote old = it != r.device.end() ? it->second
                                        : DeviceNote{std::string(kLinkDisconnected), "", r.started};
  if (new_state == old.state) {
    // The same state with no note yet stores the default note, so device_note finds the device
    // afterwards with since = started; example: the first check of an unlinked device stores
    // "disconnected" and returns no change.
    if (it == r.device.end()) r.device.emplace(peer, std::move(old));
    return std::nullopt;
  }
  DeviceTransition t{old.state, std::string(new_state),
                     device_transition_reason(old.state, new_state, local_reason)};
  r.device[peer] = DeviceNote{t.new_state, t.reason, now};
  if (new_state == kLinkDisconnected) {
    // Only a drop from relay-limited to disconnected is stamped; link_status_of reads the stamp as
    // "connecting" for 10 s. Any connected state clears it.
    if (old.state == kLinkRelayedLimited) r.limited_drop_at[peer] = now;
  } else {
    r.limited_drop_at.erase(peer);
  }
  return t;
}

std::string device_line(std::string_view peer58, const DeviceTransition& t) {
  return fmt::format("device: …{} state {} → {} reason={}", log_peer(peer58), t.old_state, t.new_state,
                     t.reason);
}

}  // namespace tarnel

namespace tarnel {
std::string addr_mix(const std::vector<p2p::Multiaddr>& addrs) {
  int circuit = 0, direct = 0, ip4 = 0, ip6 = 0, dns = 0;
  for (const auto& a : addrs) {
    // Circuit addresses are counted only as circuit even though they carry an ip4 or ip6 of the
    // relay; example: /ip4 tcp, /dns4 tcp and a circuit give "3 addr: direct=2 (ip4=1 ip6=0 dns=1)
    // circuit=1".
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
