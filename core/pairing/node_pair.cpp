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

base::Bytes randomNonce() {
  base::Bytes n(kPairNonceLen);
  randombytes_buf(n.data(), n.size());
  return n;
}

const char* goBool(bool b) { return b ? "true" : "false"; }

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

void Node::pairRefuse(const PeerId& self, const PeerId& peer, const std::string& why) {
  if (corr_.throttle("pair-refuse|" + peer.to_string(), kPairRefuseMute))
    ilog("pair: responder self={} peer={} → REFUSED ({})", logPeer(self.to_string()), logPeer(peer.to_string()), why);
}

void Node::handlePair(const base::Context& ctx, p2p::BlockingStream& s) {
  const PeerId self = host_->id();
  const PeerId peer = s.remote_peer();
  base::Bytes key;
  bool paused, open;
  std::string product;
  {
    std::lock_guard lk(mu_);
    key = normalizeCode(code_);
    paused = paused_;
    open = pairingOpen_;
    product = product_;
  }
  auto refuse = [&](const std::string& why) {
    pairRefuse(self, peer, why);
    s.close();
  };
  if (paused || !open || key.empty())
    return refuse(fmt::format("paused={} window-open={} sharing={}", goBool(paused), goBool(open), goBool(!key.empty())));
  if (!pairAttemptAllowed(peer)) return refuse("too many wrong attempts — locked out for a while");

  // Each message of the initiator has its own deadline, so a peer that stops
  // answering can't hold the handshake.
  auto readMsg = [&](base::json& j) {
    s.set_read_deadline(std::chrono::steady_clock::now() + opts_.pairReadTimeout);
    return readJSON(s, j);
  };
  base::json j;
  Result<PairHello> hello = Error();
  if (auto e = readMsg(j)) hello = e;
  else hello = pairHelloFrom(j);
  if (!hello || hello->Nonce.size() < kPairMinHelloNonce) return refuse("malformed hello");

  PairResp resp;
  resp.Proof = proof(key, hello->Nonce, self, peer);
  resp.Nonce = randomNonce();
  resp.AppID = appid_;
  if (product == kProductTarnel) resp.Product = std::string(kProductTarnel);
  if (writeJSON(s, toJSON(resp))) return s.close();
  if (product == kProductTarnel && hello->Product == kProductTarnel) return refuse("tarnel-to-tarnel is not allowed");

  Result<PairFinish> finish = Error();
  if (auto e = readMsg(j)) finish = e;
  else finish = pairFinishFrom(j);
  if (!finish) {
    ilog("pair: responder self={} peer={} → ABANDONED (initiator went away before proving the code: {})",
         logPeer(self.to_string()), logPeer(peer.to_string()), finish.error().message());
    return s.close();
  }
  if (!proofsEqual(finish->Proof, proof(key, resp.Nonce, peer, self))) {
    notePairFailure(peer);
    pairRefuse(self, peer, std::string(kWrongCode));
    if (!ctx.wait_for(kPairWrongCodeDelay)) (void)writeJSON(s, toJSON(PairResult{}));
    return s.close();
  }

  notePairSuccess(peer);
  bool lan = pairOverLAN(peer);
  PairResult ok;
  ok.OK = true;
  ok.Name = name_;
  ok.AppID = appid_;
  ok.Caps = myCaps();
  {
    std::lock_guard lk(mu_);
    ok.Version = version_;
    ok.Product = product_;
  }
  (void)writeJSON(s, toJSON(ok));
  s.close();

  if (lan) {
    ilog("pair: responder self={} peer={} name={} product={} version={} → PAIRED (local network, trusted now)",
         logPeer(self.to_string()), logPeer(peer.to_string()), base::go_quote(hello->Name), orDash(hello->Product),
         orDash(hello->Version));
    trustPaired(peer, hello->Name, hello->Version, hello->Product, hello->AppID, hello->Caps);
    return;
  }
  ilog("pair: responder self={} peer={} name={} product={} version={} → HELD for Tunnel Code confirmation "
       "(internet pairing)",
       logPeer(self.to_string()), logPeer(peer.to_string()), base::go_quote(hello->Name), orDash(hello->Product),
       orDash(hello->Version));
  std::function<void(const PeerId&)> cb;
  {
    std::lock_guard lk(mu_);
    pendingConfirm_[peer] = PendingPair{hello->Name,   hello->Version, hello->Product, hello->AppID,
                                        hello->Caps,   confirmCode(self, peer), false, now()};
    cb = onPendingPair_;
  }
  if (cb) cb(peer);
}

void Node::trustPaired(const PeerId& p, const std::string& name, const std::string& version,
                       const std::string& product, const std::string& appid, const std::vector<std::string>& caps) {
  pin(p, name);
  setPeerVersion(p, version);
  setPeerProduct(p, product);
  setPeerAppID(p, appid);
  setPeerCaps(p, caps);
  std::lock_guard lk(mu_);
  pairingOpen_ = false;
}

bool Node::pairOverLAN(const PeerId& p) const {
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
      if (sameIPv6Subnet(boost::asio::ip::address_v6(b).to_string(), lanIPv6Nets())) return true;
    }
  }
  return false;
}

// ---- lock-outs

bool Node::pairAttemptAllowed(const PeerId& p) {
  std::lock_guard lk(mu_);
  auto t = now();
  if (pairWindowStart_ == base::SysTime{} || t - pairWindowStart_ > kPairGlobalWindow) {
    pairWindowStart_ = t;
    pairFailGlobal_ = 0;
  }
  if (auto it = pairLockUntil_.find(p); it != pairLockUntil_.end()) {
    if (t < it->second) return false;
    pairLockUntil_.erase(it);
    pairFailPeer_.erase(p);
  }
  return pairFailGlobal_ < kPairGlobalFailLimit;
}

void Node::notePairFailure(const PeerId& p) {
  std::lock_guard lk(mu_);
  ++pairFailGlobal_;
  if (++pairFailPeer_[p] >= kPairPeerFailLimit) pairLockUntil_[p] = now() + kPairPeerLock;
}

void Node::notePairSuccess(const PeerId& p) {
  std::lock_guard lk(mu_);
  pairFailPeer_.erase(p);
  pairLockUntil_.erase(p);
}

// ---- initiator

Result<std::string> Node::pairInitiate(const base::Context& ctx, const PeerId& p, const std::string& code) {
  base::Bytes key = normalizeCode(code);
  auto grant = limitedStreamCtx(ctx, p, TrafficClass::pairing, 0);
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
  hello.Nonce = randomNonce();
  hello.Name = name_;
  hello.AppID = appid_;
  hello.Caps = myCaps();
  {
    std::lock_guard lk(mu_);
    hello.Version = version_;
    hello.Product = product_;
  }
  if (auto e = writeJSON(s, toJSON(hello))) return e;
  base::json j;
  if (auto e = readJSON(s, j)) return e;
  auto resp = pairRespFrom(j);
  if (!resp) return resp.error();
  if (hello.Product == kProductTarnel && resp->Product == kProductTarnel) return Error::make(std::string(kTwoTarnels));
  if (!proofsEqual(resp->Proof, proof(key, hello.Nonce, p, self))) return Error::make(std::string(kWrongCode));

  if (auto e = writeJSON(s, toJSON(PairFinish{proof(key, resp->Nonce, self, p)}))) return e;
  if (auto e = readJSON(s, j)) return e;
  auto res = pairResultFrom(j);
  if (!res) return res.error();
  if (!res->OK) return Error::make(std::string(kCodeRejected));

  auto pick = [](const std::string& a, const std::string& b) { return a.empty() ? b : a; };
  std::string name = pick(res->Name, resp->Name);
  if (name.empty()) name = "Device";
  trustPaired(p, name, pick(res->Version, resp->Version), pick(res->Product, resp->Product),
              pick(res->AppID, resp->AppID), res->Caps.empty() ? resp->Caps : res->Caps);
  return name;
}

Result<std::string> Node::Pair(const base::Context& ctx, const PeerId& p, const std::string& code) {
  auto r = pairInitiate(ctx, p, code);
  const std::string self = logPeer(host_->id().to_string()), peer = logPeer(p.to_string());
  if (r) ilog("pair: initiator self={} peer={} name={} → PAIRED", self, peer, base::go_quote(*r));
  else ilog("pair: initiator self={} peer={} → FAILED: {}", self, peer, r.error().message());
  return r;
}

Result<std::string> Node::connectAndPair(const base::Context& ctx, const PeerId& p, const std::string& code,
                                         const DialFn& dial) {
  if (auto e = dial(ctx)) return e;
  auto r = Pair(ctx, p, code);
  if (r) return r;
  const std::string& m = r.error().message();
  if (m.find("wrong connecting code") != std::string::npos || m.find("rejected the connecting code") != std::string::npos ||
      !isDroppedConnection(r.error()))
    return r;
  ilog("pair: code pairing with {} lost its connection ({}) — retrying once on a fresh one", logPeer(p.to_string()),
       m);
  host_->close_peer(p);
  clearDialBackoff(p);
  if (ctx.wait_for(kPairRetryPause)) return r;
  if (auto e = dial(ctx)) return e;
  return Pair(ctx, p, code);
}

Error Node::withPairDial(const PeerId& p, const std::function<Error()>& fn) {
  {
    std::lock_guard lk(mu_);
    ++pairDial_[p];
  }
  clearDialBackoff(p);
  Error e = fn();
  std::lock_guard lk(mu_);
  if (auto it = pairDial_.find(p); it != pairDial_.end() && --it->second <= 0) pairDial_.erase(it);
  return e;
}

bool Node::pairDialling(const PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = pairDial_.find(p);
  return it != pairDial_.end() && it->second > 0;
}

void Node::dropIfStillBlocked(const PeerId& p) {
  if (reconnectSuppressed(p)) (void)closePeerBecause(p, "pairing failed — device stays forgotten");
}

// The host keeps no dial back-off, so there is nothing to clear.
void Node::clearDialBackoff(const PeerId&) {}

// ---- held internet pairings

bool Node::isPendingConfirm(const PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = pendingConfirm_.find(p);
  return it != pendingConfirm_.end() && now() - it->second.at <= kPendingPairTTL;
}

std::vector<PendingConfirm> Node::PendingConfirmations() {
  std::vector<PendingConfirm> out;
  std::lock_guard lk(mu_);
  auto t = now();
  for (auto it = pendingConfirm_.begin(); it != pendingConfirm_.end();) {
    if (t - it->second.at > kPendingPairTTL) {
      it = pendingConfirm_.erase(it);
      continue;
    }
    std::string name = it->second.name.empty() ? shortPeer(it->first) : it->second.name;
    out.push_back({it->first, name, it->second.confirm, it->second.version});
    ++it;
  }
  return out;
}

bool Node::ConfirmPairing(const PeerId& p) {
  std::optional<PendingPair> held;
  {
    std::lock_guard lk(mu_);
    if (auto it = pendingConfirm_.find(p); it != pendingConfirm_.end()) {
      held = std::move(it->second);
      pendingConfirm_.erase(it);
    }
  }
  const std::string self = logPeer(host_->id().to_string()), peer = logPeer(p.to_string());
  if (!held) {
    ilog("pair: confirm self={} peer={} → REFUSED (no pairing awaiting confirmation)", self, peer);
    return false;
  }
  ilog("pair: confirm self={} peer={} name={} → PAIRED (Tunnel Code confirmed by the user)", self, peer,
       base::go_quote(held->name));
  trustPaired(p, held->name, held->version, held->product, held->appid, held->caps);
  return true;
}

bool Node::RejectPairing(const PeerId& p) {
  bool had;
  {
    std::lock_guard lk(mu_);
    had = pendingConfirm_.erase(p) > 0;
  }
  if (had) {
    ilog("pair: confirm self={} peer={} → REJECTED by the user", logPeer(host_->id().to_string()),
         logPeer(p.to_string()));
    (void)closePeerBecause(p, "pairing-rejected");
  }
  return had;
}

bool Node::ConfirmPairingByID(std::string_view id) {
  auto p = PeerId::parse(id);
  return p && ConfirmPairing(*p);
}
bool Node::RejectPairingByID(std::string_view id) {
  auto p = PeerId::parse(id);
  return p && RejectPairing(*p);
}

void Node::SetOnPendingPair(std::function<void(const PeerId&)> cb) {
  std::lock_guard lk(mu_);
  onPendingPair_ = std::move(cb);
}

// ---- relay-only link policy

LinkMode Node::linkModeOf(const PeerId& p) const {
  auto conns = liveConns(p);
  if (conns.empty()) return LinkMode::none;
  for (const auto& c : conns)
    if (!c->limited()) return LinkMode::usable;
  return LinkMode::limitedOnly;
}

std::string Node::deviceLabel(const PeerId& p) const {
  std::string n = nameOf(p);
  if (n.empty()) n = shortPeer(p);
  return n.empty() ? "that device" : n;
}

Error Node::limitedRefusal(const PeerId& p, TrafficClass c, int64_t size) {
  std::string sentence = refusalSentence(deviceLabel(p), c);
  std::string cls(className(c));
  if (corr_.throttle("limited-refuse|" + cls + "|" + p.to_string(), std::chrono::seconds(30)))
    ilog("limited: refused peer={} kind={} size={} max={}KB — {} (further {} refusals for this device muted {})",
         logPeer(p.to_string()), cls, size <= 0 ? std::string("-") : std::string(sizeBucket(static_cast<uint64_t>(size))),
         kLimitedItemMaxKB, sentence, cls, base::go_duration(std::chrono::seconds(30)));
  return limitedError(std::move(sentence));
}

Result<StreamGrant> Node::limitedStreamCtx(const base::Context& ctx, const PeerId& p, TrafficClass c, int64_t size) {
  StreamGrant g{ctx, {}, {}};
  if (linkModeOf(p) != LinkMode::limitedOnly) return g;
  if (!limitedCarries(c, size)) return limitedRefusal(p, c, size);
  std::string cls(className(c));
  if (corr_.throttle("limited-carry|" + cls + "|" + p.to_string(), std::chrono::minutes(5)))
    ilog("limited: carrying peer={} kind={} over a relay-only link (cap {}KB per item)", logPeer(p.to_string()), cls,
         kLimitedItemMaxKB);
  g.opts.allow_limited = true;
  g.reason = ctxReason(c);
  return g;
}

Error Node::refuseOnLimitedLink(const PeerId& p, TrafficClass c, int64_t size) {
  if (linkModeOf(p) != LinkMode::limitedOnly || limitedCarries(c, size)) return Error();
  return limitedRefusal(p, c, size);
}

// ---- share claims

bool Node::claimStream(const PeerId& p) {
  constexpr int kMaxStreams = 16;
  std::lock_guard lk(mu_);
  int& n = streamCount_[p];
  if (n >= kMaxStreams) return false;
  ++n;
  return true;
}

void Node::releaseStream(const PeerId& p) {
  std::lock_guard lk(mu_);
  auto it = streamCount_.find(p);
  if (it == streamCount_.end()) return;
  if (it->second > 0) --it->second;
  if (it->second == 0) streamCount_.erase(it);
}

bool Node::claimSession(const PeerId& p) {
  std::lock_guard lk(mu_);
  if (sessions_ > 0 && active_ && *active_ != p) return false;
  active_ = p;
  ++sessions_;
  return true;
}

void Node::releaseSession(const PeerId& p) {
  std::lock_guard lk(mu_);
  if (!active_ || *active_ != p) return;
  if (sessions_ > 0) --sessions_;
  if (sessions_ == 0) active_.reset();
}

std::optional<PeerId> Node::ActivePeer() const {
  std::lock_guard lk(mu_);
  if (sessions_ > 0) return active_;
  return std::nullopt;
}

}  // namespace tarnel
