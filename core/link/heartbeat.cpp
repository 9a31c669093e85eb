#include "core/link/heartbeat.h"

#include "core/log/corrlog.h"
#include "core/wire/frame.h"

namespace tarnel {

using base::Error;
using base::json;
using base::Result;
using p2p::PeerId;

json to_json(const Heartbeat& h) {
  json j = json::object();
  j["paused"] = h.paused;
  if (!h.version.empty()) j["version"] = h.version;
  if (!h.product.empty()) j["product"] = h.product;
  if (!h.caps.empty()) j["caps"] = h.caps;
  if (h.awaiting_confirm) j["awaitingConfirm"] = true;
  return j;
}

Result<Heartbeat> heartbeat_from(const json& j) {
  Heartbeat h;
  if (j.is_null()) return h;
  if (!j.is_object()) return Error::make("json: cannot unmarshal " + std::string(j.type_name()) + " into a heartbeat");
  auto paused = base::get_bool_ci(j, "paused");
  if (!paused) return paused.error();
  auto version = base::get_string_ci(j, "version");
  if (!version) return version.error();
  auto product = base::get_string_ci(j, "product");
  if (!product) return product.error();
  auto caps = base::get_strings_ci(j, "caps");
  if (!caps) return caps.error();
  auto awaiting = base::get_bool_ci(j, "awaitingConfirm");
  if (!awaiting) return awaiting.error();
  h.paused = *paused;
  h.version = std::move(*version);
  h.product = std::move(*product);
  h.caps = std::move(*caps);
  h.awaiting_confirm = *awaiting;
  return h;
}

Result<Heartbeat> read_heartbeat(Stream& s) {
  json j;
  if (auto e = read_json(s, j)) return e;
  return heartbeat_from(j);
}

Error write_heartbeat(Stream& s, const Heartbeat& h) { return write_json(s, to_json(h)); }

Result<Heartbeat> exchange_heartbeat(Stream& s, const Heartbeat& mine) {
  if (auto e = write_heartbeat(s, mine)) return e;
  return read_heartbeat(s);
}

HeartbeatService::HeartbeatService(ServiceEnv env, LinkService& links,
                                   std::function<bool(const PeerId&)> pending_confirm)
    : env_(std::move(env)), links_(links), pending_confirm_(std::move(pending_confirm)) {}

Admission HeartbeatService::admission() {
  return Admission{
      .paired = false, .pause = PauseRule::none, .limited_ok = true, .kind = TrafficClass::presence, .reset = false};
}

void HeartbeatService::handle_heartbeat(const base::Context& parent, Stream& s) {
  const PeerId& p = s.remote_peer();
  // The exchange's 10 s bound the answer too: a peer that opens the stream
  // and writes nothing does not keep this thread.
  auto timed = base::with_timeout(parent, kHeartbeatTimeout);
  struct Cancel {
    std::function<void()> fn;
    ~Cancel() { fn(); }
  } cancel{timed.second};
  StreamBound bound(timed.first, s);
  if (env_.trust->is_pinned(p)) {
    if (auto h = read_heartbeat(s)) {
      record(p, *h);
      (void)write_heartbeat(s, own_heartbeat());
    }
  } else if (pending_confirm_ && pending_confirm_(p)) {
    // Held for this user's confirmation: the device learns that, and nothing
    // of it is recorded.
    if (read_heartbeat(s)) {
      Heartbeat held;
      held.awaiting_confirm = true;
      (void)write_heartbeat(s, held);
    }
  }
  s.close();
}

Heartbeat HeartbeatService::own_heartbeat() const {
  Heartbeat h;
  h.paused = env_.state->paused();
  h.version = env_.state->version();
  h.product = env_.state->product();
  h.caps = env_.state->my_caps();
  return h;
}

void HeartbeatService::send_heartbeats() {
  std::vector<PeerId> due;
  for (const auto& p : env_.trust->pinned())
    if (!env_.host->conns(p).empty()) due.push_back(p);
  if (due.empty()) return;
  Heartbeat mine = own_heartbeat();
  for (const auto& p : due)
    env_.work->spawn([this, p, mine](const base::Context& ctx) { exchange(ctx, p, mine); });
}

void HeartbeatService::exchange(const base::Context& parent, const PeerId& p, const Heartbeat& mine) {
  auto timed = base::with_timeout(parent, kHeartbeatTimeout);
  const base::Context& ctx = timed.first;
  struct Cancel {
    std::function<void()> fn;
    ~Cancel() { fn(); }
  } cancel{timed.second};
  auto grant = links_.limited_stream_ctx(ctx, p, TrafficClass::presence, 0);
  if (!grant) return;
  auto sr = env_.host->open_stream(grant->ctx, p, {std::string(kHeartbeatProtocol)}, grant->opts);
  if (!sr) return;
  Stream& s = **sr;
  auto reply = [&]() -> Result<Heartbeat> {
    StreamBound bound(ctx, s);
    auto r = exchange_heartbeat(s, mine);
    s.close();
    return r;
  }();
  if (!reply) return;
  if (reply->awaiting_confirm) {
    note_awaiting(p);
    return;
  }
  {
    std::lock_guard lk(mu_);
    awaiting_.erase(p);
  }
  record(p, *reply);
}

void HeartbeatService::record(const PeerId& p, const Heartbeat& h) {
  std::function<void(const PeerId&)> cb;
  {
    std::lock_guard lk(mu_);
    peers_paused_[p] = h.paused;
    last_beat_[p] = env_.now();
    cb = on_heartbeat_;
  }
  if (env_.trust->store_announced(p, h.version, h.product, h.caps)) env_.trust->persist_meta();
  if (cb) cb(p);
}

void HeartbeatService::note_awaiting(const PeerId& p) {
  {
    std::lock_guard lk(mu_);
    awaiting_[p] = env_.now();
  }
  ilog("pair: initiator self={} peer={} → reached, but it hasn't confirmed the Tunnel Code yet",
       log_peer(env_.self().to_string()), log_peer(p.to_string()));
}

bool HeartbeatService::awaiting_locked(const PeerId& p) const {
  auto it = awaiting_.find(p);
  if (it == awaiting_.end() || env_.now() - it->second > kAwaitingConfirmTTL) return false;
  auto lb = last_beat_.find(p);
  return lb == last_beat_.end() || lb->second <= it->second;
}

bool HeartbeatService::awaiting_confirm(const PeerId& p) const {
  std::lock_guard lk(mu_);
  return awaiting_locked(p);
}

bool HeartbeatService::peer_paused(const PeerId& p) const { return beat_of(p).paused; }

HeartbeatService::PeerBeat HeartbeatService::beat_of(const PeerId& p) const {
  std::lock_guard lk(mu_);
  PeerBeat b;
  auto pp = peers_paused_.find(p);
  b.paused = pp != peers_paused_.end() && pp->second;
  if (auto lb = last_beat_.find(p); lb != last_beat_.end())
    b.last_beat_unix = std::chrono::duration_cast<std::chrono::seconds>(lb->second.time_since_epoch()).count();
  b.awaiting_confirm = awaiting_locked(p);
  return b;
}

void HeartbeatService::set_on_heartbeat(std::function<void(const PeerId&)> cb) {
  std::lock_guard lk(mu_);
  on_heartbeat_ = std::move(cb);
}

void HeartbeatService::set_stuck_diagnostics(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  stuck_diagnostics_ = std::move(fn);
}

void HeartbeatService::start() { schedule(); }

void HeartbeatService::schedule() {
  env_.work->after(kHeartbeatInterval, [this](const base::Context& ctx) {
    if (ctx.done()) return;
    // The next round is armed first: 20 s after this one, whatever it takes.
    schedule();
    tick();
  });
}

void HeartbeatService::tick() {
  send_heartbeats();
  links_.log_link_summaries();
  std::function<void()> diag;
  {
    std::lock_guard lk(mu_);
    diag = stuck_diagnostics_;
  }
  if (diag) diag();
}

}  // namespace tarnel
