/*
 * Tracks each paired device's link from the host's connection events and answers questions about a
 * peer's live connections, all worked out fresh from live() on each call. Open and close events
 * log their lines and re-derive the device state through note_device_state, which records changes
 * in the shared ReconnectState record and passes them to one hook. A usable connection schedules a
 * timer that later closes the peer's limited connections, marking each with a local-close reason
 * that on_disconnected takes back for its line. The relay-only policy (limited_stream_ctx,
 * refuse_on_limited_link) lets other services open streams over a limited link only for traffic
 * that limited_carries accepts.
 */
#include "core/link/links.h"

#include "base/gotext.h"

namespace tarnel {

using p2p::PeerId;

using base::Error;
using base::Result;

// Runs init_locked under the record's lock; only its first call resets the maps and stamps
// started, which later serves as the "since" of a device with no note yet.
LinkService::LinkService(ServiceEnv env) : env_(std::move(env)) {
  std::lock_guard lk(recon_.mu);
  recon_.init_locked(env_.steady_now());
}

void LinkService::on_connected(const ConnView& c) {
  dlog("{}", conn_opened_line(c));
  p2p::PeerId p = c.peer;
  // Unpaired peers get the debug line but no device state and no supersede timer.
  if (!env_.trust->is_pinned(p)) return;
  note_device_state(p, "");
  // A limited connection schedules nothing: only a usable one can replace the relay-only links.
  if (c.limited) return;
  // Once the usable link has held for a moment, the relay-only ones go.
  env_.work->after(kSupersedeDelay, [this, p](const base::Context& ctx) {
    // A cancelled context skips the close. close_superseded_limited re-reads the live connections
    // at that point, so a usable link that dropped during the delay closes nothing.
    if (!ctx.done()) close_superseded_limited(p);
  });
}

void LinkService::on_disconnected(const ConnView& c) {
  // Taken for every connection, paired or not, so each mark is consumed once and the map does not
  // keep reasons for closed connections.
  std::string reason = take_local_close(c.id);
  dlog("{}", conn_closed_line(c, reason, env_.now()));
  if (env_.trust->is_pinned(c.peer)) note_device_state(c.peer, reason);
}

bool LinkService::has_usable_conn(const p2p::PeerId& p) const { return tarnel::has_usable_conn(live(p)); }

LinkMode LinkService::link_mode_of(const p2p::PeerId& p) const {
  auto conns = live(p);
  // Any connection that is not limited makes the link usable, whatever its address; limited_only
  // means at least one connection and all of them limited.
  if (conns.empty()) return LinkMode::none;
  for (const auto& c : conns)
    if (!c.limited) return LinkMode::usable;
  return LinkMode::limited_only;
}

ConnDetail LinkService::conn_detail_of(const p2p::PeerId& p) const { return conn_detail(live(p)); }

void LinkService::note_device_state(const p2p::PeerId& p, const std::string& reason) {
  if (!env_.trust->is_pinned(p)) return;
  // The state is worked out from the live connections before recon_.mu is taken, so the host is
  // never queried under that lock.
  std::string state(device_state_of(live(p)));
  std::optional<DeviceTransition> t;
  DeviceStateFn cb;
  {
    std::lock_guard lk(recon_.mu);
    t = note_device_state_locked(recon_, p, state, reason, env_.steady_now());
    // The hook is copied under the lock and called after release, so it may call back into this
    // service, for example device_note or set_on_device_state, without locking recon_.mu twice.
    if (t) cb = on_device_state_;
  }
  if (!t) return;
  ilog("{}", device_line(p.to_string(), *t));
  if (cb) cb(p, *t);
}

void LinkService::set_on_device_state(DeviceStateFn fn) {
  std::lock_guard lk(recon_.mu);
  on_device_state_ = std::move(fn);
}

std::optional<DeviceNote> LinkService::device_note(const p2p::PeerId& p) {
  std::lock_guard lk(recon_.mu);
  auto it = recon_.device.find(p);
  if (it == recon_.device.end()) return std::nullopt;
  return it->second;
}

void LinkService::mark_local_close(const std::string& conn_id, const std::string& reason) {
  std::lock_guard lk(recon_.mu);
  recon_.local_close.mark(conn_id, reason);
}

std::string LinkService::take_local_close(const std::string& conn_id) {
  std::lock_guard lk(recon_.mu);
  return recon_.local_close.take(conn_id);
}

Error LinkService::close_peer_because(const p2p::PeerId& p, const std::string& reason) {
  // Each connection is marked before the close, so on_disconnected can show
  // closed-by-tarnel(reason) for all of them.
  for (const auto& c : live(p)) mark_local_close(c.id, reason);
  return env_.host->close_peer(p);
}

void LinkService::close_superseded_limited(const p2p::PeerId& p) {
  auto views = live(p);
  auto best = best_conn_index(views);
  // The best connection is checked again here because the log line below reads
  // views[*best].remote.
  if (!best || views[*best].limited) return;
  auto idx = superseded_limited(views);
  for (size_t i : idx) {
    // The mark comes before close_conn so the disconnect event that follows finds the superseded
    // reason.
    mark_local_close(views[i].id, std::string(kCloseSuperseded));
    env_.host->close_conn(p, views[i].id);
  }
  if (!idx.empty()) ilog("{}", superseded_line(p.to_string(), idx.size(), views[*best].remote));
}

void LinkService::log_link_summaries() {
  if (!info_logging_enabled()) return;
  for (const auto& p : env_.trust->pinned()) {
    auto views = live(p);
    // A device with no connections reports "down"; link_summary_due then decides whether this
    // state, or an unchanged one, is due a line.
    std::string state = views.empty() ? std::string(kLinkDown) : link_state(views);
    auto line = link_summary_due(*env_.corr, p.to_string(), state, env_.steady_now(), env_.host->latency(p));
    if (line) ilog("{}", *line);
  }
}

LinkStatus LinkService::link_status_of(const PeerId& p) {
  auto views = live(p);
  std::string_view dev = device_state_of(views);
  // Both relayed-limited and fully connected states report "connected"; only kLinkDisconnected
  // reports "disconnected".
  auto coarse = [](std::string_view s) { return s == kLinkDisconnected ? "disconnected" : "connected"; };
  LinkStatus st;
  st.path = "none";
  st.state = coarse(dev);
  // A relay-only device keeps only the small capabilities and a payload cap; example: one limited
  // circuit connection gives connected, limited_usable, max_payload_bytes = kLimitedItemMax.
  if (dev == kLinkRelayedLimited) {
    st.limited_usable = true;
    st.max_payload_bytes = kLimitedItemMax;
    st.capabilities = {"presence", "pairing", "clipboard_small"};
  } else if (dev != kLinkDisconnected) {
    st.capabilities = {"presence", "pairing", "clipboard", "transfers", "shares"};
  }
  if (const ConnView* best = best_conn(views)) {
    st.limited = best->limited;
    st.transport = transport_name(best->remote);
    st.path = is_relayed(*best) ? "relayed" : "direct";
    auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(env_.host->latency(p)).count();
    if (rtt > 0) st.rtt_ms = rtt;
  }
  {
    std::lock_guard lk(recon_.mu);
    // The stored reason is shown only when its coarse state matches the current one, so a reason
    // left from a different state is not shown.
    if (auto it = recon_.device.find(p); it != recon_.device.end() && coarse(it->second.state) == st.state)
      st.reason = it->second.reason;
    // count() is checked first because at() on a missing key would throw; end() erases the entry,
    // so dialing reads false again.
    st.dialing = recon_.inflight.count(p) && recon_.inflight.at(p);
    if (auto it = recon_.up_fails.find(p); it != recon_.up_fails.end()) st.upgrade_fails = it->second;
    // For 10 s after the last relay-only link dropped, a disconnected device reports "connecting"
    // with no reason, bridging the gap while a reconnect is likely in progress.
    if (st.state == "disconnected") {
      auto it = recon_.limited_drop_at.find(p);
      if (it != recon_.limited_drop_at.end() && env_.steady_now() - it->second < std::chrono::seconds(10)) {
        st.state = "connecting";
        st.reason.clear();
      }
    }
  }
  auto [in, out] = env_.host->rates(p);
  // Negative rates from the host are reported as 0.
  st.rate_in = std::max(in, 0.0);
  st.rate_out = std::max(out, 0.0);
  return st;
}

bool LinkService::begin(const PeerId& p) {
  std::lock_guard lk(recon_.mu);
  // operator[] inserts false for a new peer, so the first begin sets the mark and returns true; a
  // second begin before end returns false.
  bool& mark = recon_.inflight[p];
  if (mark) return false;
  mark = true;
  return true;
}

void LinkService::end(const PeerId& p) {
  std::lock_guard lk(recon_.mu);
  recon_.inflight.erase(p);
}

void LinkService::note_dial(const PeerId& p, DialNote note) {
  std::lock_guard lk(recon_.mu);
  note_dial_locked(recon_, p, std::move(note), env_.steady_now());
}

std::string LinkService::device_label(const p2p::PeerId& p) const {
  std::string n = env_.trust->name_of(p);
  // Falls back to the short id, and to "that device" when both are empty.
  if (n.empty()) n = short_peer(p);
  return n.empty() ? "that device" : n;
}

Error LinkService::limited_refusal(const p2p::PeerId& p, TrafficClass c, int64_t size) {
  std::string sentence = refusal_sentence(device_label(p), c);
  std::string cls(class_name(c));
  // Lines are throttled per class and peer for 30 s. The refusal error is returned every time,
  // logged or not; a size of zero or less prints as "-".
  if (env_.corr->throttle("limited-refuse|" + cls + "|" + p.to_string(), std::chrono::seconds(30)))
    ilog("limited: refused peer={} kind={} size={} max={}KB — {} (further {} refusals for this device muted {})",
         log_peer(p.to_string()), cls,
         size <= 0 ? std::string("-") : std::string(size_bucket(static_cast<uint64_t>(size))), kLimitedItemMaxKB,
         sentence, cls, base::go_duration(std::chrono::seconds(30)));
  return limited_error(std::move(sentence));
}

Result<StreamGrant> LinkService::limited_stream_ctx(const base::Context& ctx, const p2p::PeerId& p, TrafficClass c,
                                                    int64_t size) {
  StreamGrant g{ctx, {}, {}};
  // With no link or a usable one, the grant carries the caller's context with default options and
  // an empty reason.
  if (link_mode_of(p) != LinkMode::limited_only) return g;
  if (!limited_carries(c, size)) return limited_refusal(p, c, size);
  std::string cls(class_name(c));
  if (env_.corr->throttle("limited-carry|" + cls + "|" + p.to_string(), std::chrono::minutes(5)))
    ilog("limited: carrying peer={} kind={} over a relay-only link (cap {}KB per item)", log_peer(p.to_string()),
         cls, kLimitedItemMaxKB);
  // allow_limited is set only once limited_carries has accepted this class and size on a
  // relay-only link.
  g.opts.allow_limited = true;
  g.reason = ctx_reason(c);
  return g;
}

Error LinkService::refuse_on_limited_link(const p2p::PeerId& p, TrafficClass c, int64_t size) {
  // An empty Error means go ahead: either the link is not relay-only or the traffic fits the
  // limits.
  if (link_mode_of(p) != LinkMode::limited_only || limited_carries(c, size)) return Error();
  return limited_refusal(p, c, size);
}

}  // namespace tarnel
