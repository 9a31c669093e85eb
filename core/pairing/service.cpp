#include "core/pairing/service.h"

#include <boost/asio/ip/address_v6.hpp>

#include "base/gotext.h"
#include "core/demo/demo.h"
#include "core/pairing/pairingcode.h"
#include "core/wire/frame.h"
#include "p2p/core/errors.h"

namespace tarnel {

using p2p::PeerId;

using base::Error;
using base::Result;

namespace {
const char* go_bool(bool b) { return b ? "true" : "false"; }
}  // namespace

PairingService::PairingService(ServiceEnv env, LinkService& links, PairingOptions opts)
    : env_(std::move(env)), links_(links), opts_(std::move(opts)) {}

Admission PairingService::pair_admission() {
  Admission a;
  a.paired = false;
  a.pause = PauseRule::none;
  a.limited_ok = true;
  a.kind = TrafficClass::pairing;
  a.reset = false;
  return a;
}

// ---- the code and the window

void PairingService::set_code(std::string code) {
  std::lock_guard lk(mu_);
  code_ = std::move(code);
}

std::string PairingService::code() const {
  std::lock_guard lk(mu_);
  return code_;
}

Result<std::string> PairingService::rotate_code() {
  auto c = new_connecting_code();
  if (!c) return c.error();
  {
    std::lock_guard lk(mu_);
    code_ = *c;
  }
  if (pairing_open() && opts_.start_advertising) opts_.start_advertising();
  return *c;
}

void PairingService::open_for_pairing() {
  env_.state->set_pairing_open(true);
  if (opts_.start_advertising) opts_.start_advertising();
}

void PairingService::close_pairing() {
  env_.state->set_pairing_open(false);
  if (opts_.stop_advertising) opts_.stop_advertising();
}
bool PairingService::pairing_open() const { return env_.state->pairing_open(); }

PairIdentity PairingService::identity() const {
  const NodeState& st = *env_.state;
  return {env_.self(), st.name(), st.version(), st.product(), st.app_id(), st.my_caps()};
}

// ---- responder

void PairingService::pair_refuse(const p2p::PeerId& peer, const std::string& why) {
  if (env_.corr->throttle("pair-refuse|" + peer.to_string(), kPairRefuseMute))
    ilog("pair: responder self={} peer={} → REFUSED ({})", log_peer(env_.self().to_string()),
         log_peer(peer.to_string()), why);
}

void PairingService::handle_pair(const base::Context& ctx, Stream& s) {
  const p2p::PeerId self = env_.self();
  const p2p::PeerId peer = s.remote_peer();
  base::Bytes key = normalize_code(code());
  bool open = env_.state->pairing_open();
  bool paused = env_.state->paused();
  auto refuse = [&](const std::string& why) {
    pair_refuse(peer, why);
    s.close();
  };
  if (paused || !open || key.empty())
    return refuse(
        fmt::format("paused={} window-open={} sharing={}", go_bool(paused), go_bool(open), go_bool(!key.empty())));
  if (!begin_pair_attempt(peer)) return refuse("too many wrong attempts — locked out for a while");

  PairIdentity me = identity();
  PairResponse r = respond_pair(s, key, me, opts_.read_timeout);
  end_pair_attempt(peer, r.step == PairStep::wrong_code ? PairAttemptEnd::wrong_code
                         : r.step == PairStep::proven  ? PairAttemptEnd::paired
                                                       : PairAttemptEnd::other);
  switch (r.step) {
    case PairStep::malformed_hello:
      return refuse("malformed hello");
    case PairStep::reply_failed:
      return s.close();
    case PairStep::two_tarnels:
      return refuse("tarnel-to-tarnel is not allowed");
    case PairStep::abandoned:
      ilog("pair: responder self={} peer={} → ABANDONED (initiator went away before proving the code: {})",
           log_peer(self.to_string()), log_peer(peer.to_string()), r.err.message());
      return s.close();
    case PairStep::wrong_code:
      pair_refuse(peer, std::string(kWrongCode));
      if (!ctx.wait_for(kPairWrongCodeDelay)) (void)write_pair_result(s, PairResult{});
      return s.close();
    case PairStep::proven:
      break;
  }

  const PairHello& h = r.hello;
  PairedPeer who{h.name, h.version, h.product, h.app_id, h.caps};
  bool lan = pair_over_lan(peer);
  // Over the local network the device is trusted before the answer, so a
  // crash never leaves the other side told "paired" with nothing stored here.
  if (lan) {
    if (auto e = trust_paired(peer, who)) {
      ilog("pair: responder self={} peer={} → FAILED ({})", log_peer(self.to_string()), log_peer(peer.to_string()),
           e.message());
      (void)write_pair_result(s, PairResult{});
      return s.close();
    }
  }
  PairResult ok;
  ok.ok = true;
  ok.name = me.name;
  ok.app_id = me.app_id;
  ok.caps = me.caps;
  ok.version = me.version;
  ok.product = me.product;
  (void)write_pair_result(s, ok);
  s.close();

  if (lan) {
    ilog("pair: responder self={} peer={} name={} product={} version={} → PAIRED (local network, trusted now)",
         log_peer(self.to_string()), log_peer(peer.to_string()), base::go_quote(h.name), or_dash(h.product),
         or_dash(h.version));
    return;
  }
  ilog("pair: responder self={} peer={} name={} product={} version={} → HELD for Tunnel Code confirmation "
       "(internet pairing)",
       log_peer(self.to_string()), log_peer(peer.to_string()), base::go_quote(h.name), or_dash(h.product),
       or_dash(h.version));
  std::function<void(const p2p::PeerId&)> cb;
  {
    std::lock_guard lk(mu_);
    pending_[peer] = PendingPair{std::move(who), confirm_code(self, peer), env_.steady_now()};
    cb = on_pending_;
  }
  if (cb) cb(peer);
}

Error PairingService::trust_paired(const PeerId& p, const PairedPeer& who) {
  if (auto e = env_.trust->pin_paired(p, {who.name, who.version, who.product, who.app_id, who.caps}))
    return base::wrap("store the paired device", e);
  env_.state->allow_reconnect(p);
  links_.note_device_state(p, "paired");
  close_pairing();
  return Error();
}

bool PairingService::pair_over_lan(const p2p::PeerId& p) const {
  if (opts_.sighted && opts_.sighted(p)) return true;
  for (const auto& c : env_.host->conns(p)) {
    const auto& ra = c.remote;
    if (ra.has(p2p::Proto::p2p_circuit)) continue;
    if (p2p::is_private_addr(ra)) return true;
    if (auto ip6 = ra.first(p2p::Proto::ip6); ip6 && ip6->value.size() == 16) {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(ip6->value.begin(), ip6->value.end(), b.begin());
      if (same_ipv6_subnet(boost::asio::ip::address_v6(b).to_string(), opts_.lan_ipv6_nets())) return true;
    }
  }
  return false;
}

// ---- lock-outs
//
// An attempt counts as a failure from the moment it starts and is released
// when it ends other than by a wrong proof, so no more attempts than the
// limits allow can ever be in flight.

bool PairingService::begin_pair_attempt(const PeerId& p) {
  std::lock_guard lk(mu_);
  auto t = env_.steady_now();
  if (window_start_ == base::SteadyTime{} || t - window_start_ > kPairGlobalWindow) {
    window_start_ = t;
    fail_global_ = 0;
  }
  if (auto it = lock_until_.find(p); it != lock_until_.end()) {
    if (t < it->second) return false;
    lock_until_.erase(it);
    fail_peer_.erase(p);
  }
  if (fail_global_ >= kPairGlobalFailLimit) return false;
  ++fail_global_;
  if (++fail_peer_[p] >= kPairPeerFailLimit) lock_until_[p] = t + kPairPeerLock;
  return true;
}

void PairingService::end_pair_attempt(const PeerId& p, PairAttemptEnd how) {
  std::lock_guard lk(mu_);
  switch (how) {
    case PairAttemptEnd::wrong_code:
      return;  // stays counted
    case PairAttemptEnd::paired:
      if (fail_global_ > 0) --fail_global_;
      fail_peer_.erase(p);
      lock_until_.erase(p);
      return;
    case PairAttemptEnd::other:
      if (fail_global_ > 0) --fail_global_;
      if (auto it = fail_peer_.find(p); it != fail_peer_.end()) {
        if (--it->second < kPairPeerFailLimit) lock_until_.erase(p);
        if (it->second <= 0) fail_peer_.erase(it);
      }
      return;
  }
}

// ---- initiator

Result<std::string> PairingService::pair_initiate(const base::Context& ctx, const p2p::PeerId& p,
                                                  const std::string& code) {
  base::Bytes key = normalize_code(code);
  auto grant = links_.limited_stream_ctx(ctx, p, TrafficClass::pairing, 0);
  if (!grant) return grant.error();
  auto sr = env_.host->open_stream(grant->ctx, p, {std::string(kPairProtocol)}, grant->opts);
  if (!sr) return base::wrap("open pair stream", sr.error());
  Stream& s = **sr;
  struct Closer {
    Stream& s;
    ~Closer() { s.close(); }
  } closer{s};
  StreamBound bound(ctx, s);
  auto who = initiate_pair(s, key, identity(), p);
  if (!who) return who.error();
  if (auto e = trust_paired(p, *who)) return e;
  return who->name;
}

Result<std::string> PairingService::pair(const base::Context& ctx, const p2p::PeerId& p, const std::string& code) {
  auto r = pair_initiate(ctx, p, code);
  const std::string self = log_peer(env_.self().to_string()), peer = log_peer(p.to_string());
  if (r) ilog("pair: initiator self={} peer={} name={} → PAIRED", self, peer, base::go_quote(*r));
  else ilog("pair: initiator self={} peer={} → FAILED: {}", self, peer, r.error().message());
  return r;
}

Result<std::string> PairingService::connect_and_pair(const base::Context& ctx, const p2p::PeerId& p,
                                                     const std::string& code, const DialFn& dial) {
  if (auto e = dial(ctx)) return e;
  auto r = pair(ctx, p, code);
  if (r) return r;
  const Error& e = r.error();
  if (base::is(e, errWrongCode) || base::is(e, errCodeRejected) || !is_dropped_connection(e)) return r;
  // A paired device with a link in use closes the pair stream when its
  // window is closed; closing its connections to retry would tear down that
  // link (clipboard, shares) for nothing.
  if (env_.trust->is_pinned(p) && links_.has_usable_conn(p)) {
    ilog("pair: code pairing with {} ended on a link in use ({}) — not retried", log_peer(p.to_string()),
         e.message());
    return r;
  }
  ilog("pair: code pairing with {} lost its connection ({}) — retrying once on a fresh one", log_peer(p.to_string()),
       e.message());
  (void)env_.host->close_peer(p);
  clear_dial_backoff(p);
  if (ctx.wait_for(kPairRetryPause)) return r;
  if (auto e2 = dial(ctx)) return e2;
  return pair(ctx, p, code);
}

Error PairingService::with_pair_dial(const p2p::PeerId& p, const std::function<Error()>& fn) {
  env_.state->begin_pair_dial(p);
  clear_dial_backoff(p);
  Error e = fn();
  env_.state->end_pair_dial(p);
  return e;
}

void PairingService::drop_if_still_blocked(const p2p::PeerId& p) {
  if (env_.state->reconnect_suppressed(p))
    (void)links_.close_peer_because(p, "pairing failed — device stays forgotten");
}

// ---- held internet pairings

bool PairingService::is_pending_confirm(const p2p::PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = pending_.find(p);
  return it != pending_.end() && env_.steady_now() - it->second.at <= kPendingPairTTL;
}

std::vector<PendingConfirm> PairingService::pending_confirmations() {
  std::vector<PendingConfirm> out;
  std::lock_guard lk(mu_);
  auto t = env_.steady_now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (t - it->second.at > kPendingPairTTL) {
      it = pending_.erase(it);
      continue;
    }
    std::string name = it->second.peer.name.empty() ? short_peer(it->first) : it->second.peer.name;
    if (opts_.demo) name = demo_name_for(it->first.to_string());
    out.push_back({it->first, name, it->second.confirm, it->second.peer.version});
    ++it;
  }
  return out;
}

bool PairingService::confirm_pairing(const p2p::PeerId& p) {
  std::optional<PendingPair> held;
  {
    std::lock_guard lk(mu_);
    if (auto it = pending_.find(p); it != pending_.end()) {
      held = std::move(it->second);
      pending_.erase(it);
    }
  }
  const std::string self = log_peer(env_.self().to_string()), peer = log_peer(p.to_string());
  if (!held) {
    ilog("pair: confirm self={} peer={} → REFUSED (no pairing awaiting confirmation)", self, peer);
    return false;
  }
  if (auto e = trust_paired(p, held->peer)) {
    ilog("pair: confirm self={} peer={} → FAILED ({})", self, peer, e.message());
    std::lock_guard lk(mu_);
    pending_.emplace(p, std::move(*held));  // the user may try again
    return false;
  }
  ilog("pair: confirm self={} peer={} name={} → PAIRED (Tunnel Code confirmed by the user)", self, peer,
       base::go_quote(held->peer.name));
  return true;
}

bool PairingService::reject_pairing(const p2p::PeerId& p) {
  bool had;
  {
    std::lock_guard lk(mu_);
    had = pending_.erase(p) > 0;
  }
  if (had) {
    ilog("pair: confirm self={} peer={} → REJECTED by the user", log_peer(env_.self().to_string()),
         log_peer(p.to_string()));
    (void)links_.close_peer_because(p, "pairing-rejected");
  }
  return had;
}

bool PairingService::confirm_pairing_by_id(std::string_view id) {
  auto p = p2p::PeerId::parse(id);
  return p && confirm_pairing(*p);
}
bool PairingService::reject_pairing_by_id(std::string_view id) {
  auto p = p2p::PeerId::parse(id);
  return p && reject_pairing(*p);
}

void PairingService::set_on_pending_pair(std::function<void(const p2p::PeerId&)> cb) {
  std::lock_guard lk(mu_);
  on_pending_ = std::move(cb);
}

}  // namespace tarnel
