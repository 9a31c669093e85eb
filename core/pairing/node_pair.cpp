// The node's side of pairing: the responder on inbound pair streams, the
// initiator with its single retry, lock-outs, the held internet pairings and
// the relay-only link policy that pairing and the services ask.
#include <sodium.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "base/gotext.h"
#include "core/wire/frame.h"
#include "core/node/node.h"
#include "core/pairing/pairingcode.h"
#include "p2p/core/errors.h"

namespace tarnel {

using base::Error;
using base::Result;

namespace {

base::Bytes random_nonce() {
  base::Bytes n(kPairNonceLen);
  randombytes_buf(n.data(), n.size());
  return n;
}

const char* go_bool(bool b) { return b ? "true" : "false"; }

// Bounds a blocking stream's reads and writes by a context: its deadline
// becomes the stream's, and its end resets the stream. The reset may come on
// the context's thread while the blocking stream goes away, so it holds the
// host's stream itself.
class StreamBound {
 public:
  StreamBound(const base::Context& ctx, p2p::BlockingStream& s) : ctx_(ctx) {
    if (auto d = ctx.deadline()) s.set_deadline(*d);
    std::shared_ptr<p2p::Stream> st = s.stream();
    token_ = ctx.on_done([st] { boost::asio::dispatch(st->executor(), [st] { st->reset(); }); });
  }
  ~StreamBound() { ctx_.remove_callback(token_); }
  StreamBound(const StreamBound&) = delete;
  StreamBound& operator=(const StreamBound&) = delete;

 private:
  base::Context ctx_;
  uint64_t token_;
};

}  // namespace

// ---- sharing: the code and the handlers

// ---- responder

void Node::pair_refuse(const PeerId& self, const PeerId& peer, const std::string& why) {
  if (corr_.throttle("pair-refuse|" + peer.to_string(), kPairRefuseMute))
    ilog("pair: responder self={} peer={} → REFUSED ({})", log_peer(self.to_string()), log_peer(peer.to_string()), why);
}

void Node::handle_pair(const base::Context& ctx, p2p::BlockingStream& s) {
  const PeerId self = host_->id();
  const PeerId peer = s.remote_peer();
  base::Bytes key;
  bool paused, open;
  std::string product;
  {
    std::lock_guard lk(mu_);
    key = normalize_code(code_);
    paused = paused_;
    open = pairing_open_;
    product = product_;
  }
  auto refuse = [&](const std::string& why) {
    pair_refuse(self, peer, why);
    s.close();
  };
  if (paused || !open || key.empty())
    return refuse(fmt::format("paused={} window-open={} sharing={}", go_bool(paused), go_bool(open), go_bool(!key.empty())));
  if (!pair_attempt_allowed(peer)) return refuse("too many wrong attempts — locked out for a while");

  // Each message of the initiator has its own deadline, so a peer that stops
  // answering can't hold the handshake.
  auto read_msg = [&](base::json& j) {
    s.set_read_deadline(std::chrono::steady_clock::now() + opts_.pair_read_timeout);
    return read_json(s, j);
  };
  base::json j;
  Result<PairHello> hello = Error();
  if (auto e = read_msg(j)) hello = e;
  else hello = pair_hello_from(j);
  if (!hello || hello->nonce.size() < kPairMinHelloNonce) return refuse("malformed hello");

  PairResp resp;
  resp.proof = proof(key, hello->nonce, self, peer);
  resp.nonce = random_nonce();
  resp.app_id = appid_;
  if (product == kProductTarnel) resp.product = std::string(kProductTarnel);
  if (write_json(s, to_json(resp))) return s.close();
  if (product == kProductTarnel && hello->product == kProductTarnel) return refuse("tarnel-to-tarnel is not allowed");

  Result<PairFinish> finish = Error();
  if (auto e = read_msg(j)) finish = e;
  else finish = pair_finish_from(j);
  if (!finish) {
    ilog("pair: responder self={} peer={} → ABANDONED (initiator went away before proving the code: {})",
         log_peer(self.to_string()), log_peer(peer.to_string()), finish.error().message());
    return s.close();
  }
  if (!proofs_equal(finish->proof, proof(key, resp.nonce, peer, self))) {
    note_pair_failure(peer);
    pair_refuse(self, peer, std::string(kWrongCode));
    if (!ctx.wait_for(kPairWrongCodeDelay)) (void)write_json(s, to_json(PairResult{}));
    return s.close();
  }

  note_pair_success(peer);
  bool lan = pair_over_lan(peer);
  PairResult ok;
  ok.ok = true;
  ok.name = name_;
  ok.app_id = appid_;
  ok.caps = my_caps();
  {
    std::lock_guard lk(mu_);
    ok.version = version_;
    ok.product = product_;
  }
  (void)write_json(s, to_json(ok));
  s.close();

  if (lan) {
    ilog("pair: responder self={} peer={} name={} product={} version={} → PAIRED (local network, trusted now)",
         log_peer(self.to_string()), log_peer(peer.to_string()), base::go_quote(hello->name), or_dash(hello->product),
         or_dash(hello->version));
    trust_paired(peer, hello->name, hello->version, hello->product, hello->app_id, hello->caps);
    return;
  }
  ilog("pair: responder self={} peer={} name={} product={} version={} → HELD for Tunnel Code confirmation "
       "(internet pairing)",
       log_peer(self.to_string()), log_peer(peer.to_string()), base::go_quote(hello->name), or_dash(hello->product),
       or_dash(hello->version));
  std::function<void(const PeerId&)> cb;
  {
    std::lock_guard lk(mu_);
    pending_confirm_[peer] = PendingPair{hello->name,   hello->version, hello->product, hello->app_id,
                                        hello->caps,   confirm_code(self, peer), false, now()};
    cb = on_pending_pair_;
  }
  if (cb) cb(peer);
}

void Node::trust_paired(const PeerId& p, const std::string& name, const std::string& version,
                       const std::string& product, const std::string& appid, const std::vector<std::string>& caps) {
  pin(p, name);
  set_peer_version(p, version);
  set_peer_product(p, product);
  set_peer_app_id(p, appid);
  set_peer_caps(p, caps);
  std::lock_guard lk(mu_);
  pairing_open_ = false;
}

bool Node::pair_over_lan(const PeerId& p) const {
  {
    std::lock_guard lk(mu_);
    if (discovd_.count(p)) return true;
  }
  for (const auto& c : host_->conns_to_peer(p)) {
    const auto& ra = c->remote_addr();
    if (ra.has(p2p::Proto::p2p_circuit)) continue;
    if (p2p::is_private_addr(ra)) return true;
    if (auto ip6 = ra.first(p2p::Proto::ip6); ip6 && ip6->value.size() == 16) {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(ip6->value.begin(), ip6->value.end(), b.begin());
      if (same_ipv6_subnet(boost::asio::ip::address_v6(b).to_string(), lan_ipv6_nets())) return true;
    }
  }
  return false;
}

// ---- lock-outs

bool Node::pair_attempt_allowed(const PeerId& p) {
  std::lock_guard lk(mu_);
  auto t = now();
  if (pair_window_start_ == base::SysTime{} || t - pair_window_start_ > kPairGlobalWindow) {
    pair_window_start_ = t;
    pair_fail_global_ = 0;
  }
  if (auto it = pair_lock_until_.find(p); it != pair_lock_until_.end()) {
    if (t < it->second) return false;
    pair_lock_until_.erase(it);
    pair_fail_peer_.erase(p);
  }
  return pair_fail_global_ < kPairGlobalFailLimit;
}

void Node::note_pair_failure(const PeerId& p) {
  std::lock_guard lk(mu_);
  ++pair_fail_global_;
  if (++pair_fail_peer_[p] >= kPairPeerFailLimit) pair_lock_until_[p] = now() + kPairPeerLock;
}

void Node::note_pair_success(const PeerId& p) {
  std::lock_guard lk(mu_);
  pair_fail_peer_.erase(p);
  pair_lock_until_.erase(p);
}

// ---- initiator

Result<std::string> Node::pair_initiate(const base::Context& ctx, const PeerId& p, const std::string& code) {
  base::Bytes key = normalize_code(code);
  auto grant = limited_stream_ctx(ctx, p, TrafficClass::pairing, 0);
  if (!grant) return grant.error();
  auto sr = p2p::open_blocking_stream(host_, grant->ctx, p, {std::string(kPairProtocol)}, grant->opts);
  if (!sr) return base::wrap("open pair stream", sr.error());
  p2p::BlockingStream& s = **sr;
  struct Closer {
    p2p::BlockingStream& s;
    ~Closer() { s.close(); }
  } closer{s};
  StreamBound bound(ctx, s);
  const PeerId self = host_->id();

  PairHello hello;
  hello.nonce = random_nonce();
  hello.name = name_;
  hello.app_id = appid_;
  hello.caps = my_caps();
  {
    std::lock_guard lk(mu_);
    hello.version = version_;
    hello.product = product_;
  }
  if (auto e = write_json(s, to_json(hello))) return e;
  base::json j;
  if (auto e = read_json(s, j)) return e;
  auto resp = pair_resp_from(j);
  if (!resp) return resp.error();
  if (hello.product == kProductTarnel && resp->product == kProductTarnel) return Error::make(std::string(kTwoTarnels));
  if (!proofs_equal(resp->proof, proof(key, hello.nonce, p, self))) return Error::make(std::string(kWrongCode));

  if (auto e = write_json(s, to_json(PairFinish{proof(key, resp->nonce, self, p)}))) return e;
  if (auto e = read_json(s, j)) return e;
  auto res = pair_result_from(j);
  if (!res) return res.error();
  if (!res->ok) return Error::make(std::string(kCodeRejected));

  auto pick = [](const std::string& a, const std::string& b) { return a.empty() ? b : a; };
  std::string name = pick(res->name, resp->name);
  if (name.empty()) name = "Device";
  trust_paired(p, name, pick(res->version, resp->version), pick(res->product, resp->product),
              pick(res->app_id, resp->app_id), res->caps.empty() ? resp->caps : res->caps);
  return name;
}

Result<std::string> Node::Pair(const base::Context& ctx, const PeerId& p, const std::string& code) {
  auto r = pair_initiate(ctx, p, code);
  const std::string self = log_peer(host_->id().to_string()), peer = log_peer(p.to_string());
  if (r) ilog("pair: initiator self={} peer={} name={} → PAIRED", self, peer, base::go_quote(*r));
  else ilog("pair: initiator self={} peer={} → FAILED: {}", self, peer, r.error().message());
  return r;
}

Result<std::string> Node::connect_and_pair(const base::Context& ctx, const PeerId& p, const std::string& code,
                                         const DialFn& dial) {
  if (auto e = dial(ctx)) return e;
  auto r = Pair(ctx, p, code);
  if (r) return r;
  const std::string& m = r.error().message();
  if (m.find("wrong connecting code") != std::string::npos || m.find("rejected the connecting code") != std::string::npos ||
      !is_dropped_connection(r.error()))
    return r;
  ilog("pair: code pairing with {} lost its connection ({}) — retrying once on a fresh one", log_peer(p.to_string()),
       m);
  host_->close_peer(p);
  clear_dial_backoff(p);
  if (ctx.wait_for(kPairRetryPause)) return r;
  if (auto e = dial(ctx)) return e;
  return Pair(ctx, p, code);
}

Error Node::with_pair_dial(const PeerId& p, const std::function<Error()>& fn) {
  {
    std::lock_guard lk(mu_);
    ++pair_dial_[p];
  }
  clear_dial_backoff(p);
  Error e = fn();
  std::lock_guard lk(mu_);
  if (auto it = pair_dial_.find(p); it != pair_dial_.end() && --it->second <= 0) pair_dial_.erase(it);
  return e;
}

bool Node::pair_dialling(const PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = pair_dial_.find(p);
  return it != pair_dial_.end() && it->second > 0;
}

void Node::drop_if_still_blocked(const PeerId& p) {
  if (reconnect_suppressed(p)) (void)close_peer_because(p, "pairing failed — device stays forgotten");
}

// The host keeps no dial back-off, so there is nothing to clear.
void Node::clear_dial_backoff(const PeerId&) {}

// ---- held internet pairings

bool Node::is_pending_confirm(const PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = pending_confirm_.find(p);
  return it != pending_confirm_.end() && now() - it->second.at <= kPendingPairTTL;
}

std::vector<PendingConfirm> Node::pending_confirmations() {
  std::vector<PendingConfirm> out;
  std::lock_guard lk(mu_);
  auto t = now();
  for (auto it = pending_confirm_.begin(); it != pending_confirm_.end();) {
    if (t - it->second.at > kPendingPairTTL) {
      it = pending_confirm_.erase(it);
      continue;
    }
    std::string name = it->second.name.empty() ? short_peer(it->first) : it->second.name;
    out.push_back({it->first, name, it->second.confirm, it->second.version});
    ++it;
  }
  return out;
}

bool Node::confirm_pairing(const PeerId& p) {
  std::optional<PendingPair> held;
  {
    std::lock_guard lk(mu_);
    if (auto it = pending_confirm_.find(p); it != pending_confirm_.end()) {
      held = std::move(it->second);
      pending_confirm_.erase(it);
    }
  }
  const std::string self = log_peer(host_->id().to_string()), peer = log_peer(p.to_string());
  if (!held) {
    ilog("pair: confirm self={} peer={} → REFUSED (no pairing awaiting confirmation)", self, peer);
    return false;
  }
  ilog("pair: confirm self={} peer={} name={} → PAIRED (Tunnel Code confirmed by the user)", self, peer,
       base::go_quote(held->name));
  trust_paired(p, held->name, held->version, held->product, held->appid, held->caps);
  return true;
}

bool Node::reject_pairing(const PeerId& p) {
  bool had;
  {
    std::lock_guard lk(mu_);
    had = pending_confirm_.erase(p) > 0;
  }
  if (had) {
    ilog("pair: confirm self={} peer={} → REJECTED by the user", log_peer(host_->id().to_string()),
         log_peer(p.to_string()));
    (void)close_peer_because(p, "pairing-rejected");
  }
  return had;
}

bool Node::confirm_pairing_by_id(std::string_view id) {
  auto p = PeerId::parse(id);
  return p && confirm_pairing(*p);
}
bool Node::reject_pairing_by_id(std::string_view id) {
  auto p = PeerId::parse(id);
  return p && reject_pairing(*p);
}

void Node::set_on_pending_pair(std::function<void(const PeerId&)> cb) {
  std::lock_guard lk(mu_);
  on_pending_pair_ = std::move(cb);
}

// ---- relay-only link policy

LinkMode Node::link_mode_of(const PeerId& p) const {
  auto conns = live_conns(p);
  if (conns.empty()) return LinkMode::none;
  for (const auto& c : conns)
    if (!c->limited()) return LinkMode::usable;
  return LinkMode::limitedOnly;
}

std::string Node::device_label(const PeerId& p) const {
  std::string n = name_of(p);
  if (n.empty()) n = short_peer(p);
  return n.empty() ? "that device" : n;
}

Error Node::limited_refusal(const PeerId& p, TrafficClass c, int64_t size) {
  std::string sentence = refusal_sentence(device_label(p), c);
  std::string cls(class_name(c));
  if (corr_.throttle("limited-refuse|" + cls + "|" + p.to_string(), std::chrono::seconds(30)))
    ilog("limited: refused peer={} kind={} size={} max={}KB — {} (further {} refusals for this device muted {})",
         log_peer(p.to_string()), cls, size <= 0 ? std::string("-") : std::string(size_bucket(static_cast<uint64_t>(size))),
         kLimitedItemMaxKB, sentence, cls, base::go_duration(std::chrono::seconds(30)));
  return limited_error(std::move(sentence));
}

Result<StreamGrant> Node::limited_stream_ctx(const base::Context& ctx, const PeerId& p, TrafficClass c, int64_t size) {
  StreamGrant g{ctx, {}, {}};
  if (link_mode_of(p) != LinkMode::limitedOnly) return g;
  if (!limited_carries(c, size)) return limited_refusal(p, c, size);
  std::string cls(class_name(c));
  if (corr_.throttle("limited-carry|" + cls + "|" + p.to_string(), std::chrono::minutes(5)))
    ilog("limited: carrying peer={} kind={} over a relay-only link (cap {}KB per item)", log_peer(p.to_string()), cls,
         kLimitedItemMaxKB);
  g.opts.allow_limited = true;
  g.reason = ctx_reason(c);
  return g;
}

Error Node::refuse_on_limited_link(const PeerId& p, TrafficClass c, int64_t size) {
  if (link_mode_of(p) != LinkMode::limitedOnly || limited_carries(c, size)) return Error();
  return limited_refusal(p, c, size);
}

// ---- share claims

bool Node::claim_stream(const PeerId& p) {
  constexpr int kMaxStreams = 16;
  std::lock_guard lk(mu_);
  int& n = stream_count_[p];
  if (n >= kMaxStreams) return false;
  ++n;
  return true;
}

void Node::release_stream(const PeerId& p) {
  std::lock_guard lk(mu_);
  auto it = stream_count_.find(p);
  if (it == stream_count_.end()) return;
  if (it->second > 0) --it->second;
  if (it->second == 0) stream_count_.erase(it);
}

bool Node::claim_session(const PeerId& p) {
  std::lock_guard lk(mu_);
  if (sessions_ > 0 && active_ && *active_ != p) return false;
  active_ = p;
  ++sessions_;
  return true;
}

void Node::release_session(const PeerId& p) {
  std::lock_guard lk(mu_);
  if (!active_ || *active_ != p) return;
  if (sessions_ > 0) --sessions_;
  if (sessions_ == 0) active_.reset();
}

std::optional<PeerId> Node::active_peer() const {
  std::lock_guard lk(mu_);
  if (sessions_ > 0) return active_;
  return std::nullopt;
}

}  // namespace tarnel
