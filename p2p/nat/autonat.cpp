/*
 * Runs an AutoNAT client. It picks connected peers that serve the protocol and asks one at a time
 * to dial back a list of our public addresses. From the answers it keeps a reachability verdict
 * with a confidence count and a per-address reachable or unreachable map, and publishes both on
 * the host's event bus. run is the single consumer of the queue in Shared. ConnWatch (connection
 * events), read_bus (bus events) and each probe task (results) push into that queue. start must
 * run once before anything happens, and close ends the threads and drops any later pushes.
 */
#include "p2p/nat/autonat.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <optional>
#include <random>
#include <variant>

#include "p2p/core/errors.h"
#include "p2p/core/network.h"
#include "p2p/host/basic_host.h"
#include "p2p/host/blocking.h"
#include "p2p/identify/identify.h"
#include "p2p/util/varint.h"

namespace p2p::autonat {

using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace {

// How long a new connection may take to be identified before we stop waiting
// to learn whether the peer serves AutoNAT.
constexpr std::chrono::seconds kIdentifyWait{30};

// Nothing public to offer: the probe is not sent and counts as a refusal.
const Error errNothingToOffer = Error::sentinel("no public address to offer for dial-back");

// Sent only for inbound connections from a public remote address. run treats it as evidence of
// being dialable.
struct InboundConn {
  Multiaddr remote;
};
// A peer found to serve AutoNAT. While the status is unknown, it makes the next timer use the
// short forced delay.
struct PeerIdentified {
  PeerId peer;
};
// Carries nothing. It wakes run so addresses are re-checked and the reachable-address event is
// republished.
struct Nudge {};
// The outcome of one probe task. run reduces pending_ by one for each of these.
struct ProbeDone {
  ProbeResult r;
};
using Input = std::variant<InboundConn, PeerIdentified, Nudge, ProbeDone>;

// Only a leading ip4 or ip6 component counts, so DNS-first, relay-first and empty addresses give
// nullptr. The pointer points into a's vector and is valid only while a is alive and unchanged.
const Component* ip_of(const Multiaddr& a) {
  const auto& c = a.components();
  if (c.empty() || (c[0].proto != Proto::ip4 && c[0].proto != Proto::ip6)) return nullptr;
  return &c[0];
}

bool ip_in_list(const Multiaddr& a, const std::vector<Multiaddr>& list) {
  const Component* ip = ip_of(a);
  if (!ip) return false;
  return std::any_of(list.begin(), list.end(), [&](const Multiaddr& b) {
    const Component* o = ip_of(b);
    return o && *o == *ip;
  });
}

}  // namespace

// State reached from several threads: ConnWatch on connection executors, read_bus, the probe tasks
// and run. It is owned by a shared_ptr and every field is guarded by mu. ConnWatch holds only a
// weak_ptr and gives up once it expires.
struct AutoNat::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Input> inputs;
  // Set by close; from then on push drops every input.
  bool closed = false;
  // Our address as each connected peer last told us it sees it.
  std::map<PeerId, Multiaddr> observed;

  // Waiters are notified after the lock is released, so a woken run does not block again on mu at
  // once.
  void push(Input in) {
    {
      std::lock_guard lk(mu);
      if (closed) return;
      inputs.push_back(std::move(in));
    }
    cv.notify_all();
  }
  // Returns a copy, so the caller can use it after the lock is released.
  std::optional<Multiaddr> observed_for(const PeerId& p) {
    std::lock_guard lk(mu);
    auto it = observed.find(p);
    if (it == observed.end()) return std::nullopt;
    return it->second;
  }
  // A newer identify report from the same peer replaces the old one.
  void set_observed(const PeerId& p, const Multiaddr& a) {
    std::lock_guard lk(mu);
    observed[p] = a;
  }
};

// ---- the verdict

bool ReachabilityState::record(Reachability observation) {
  // A public observation that flips the status restarts confidence at 0 and reports a change.
  // Repeated public observations raise confidence by one up to kMaxConfidence.
  if (observation == Reachability::public_) {
    const bool changed = status_ != Reachability::public_;
    if (changed) {
      confidence_ = 0;  // a flip starts from no confidence
    } else if (confidence_ < kMaxConfidence) {
      ++confidence_;
    }
    status_ = Reachability::public_;
    return changed;
  }
  // Against another status, private observations first spend confidence. For example, public at
  // confidence 2 takes three private observations: 2→1, 1→0, then the flip to private at
  // confidence 0, with true returned only on that third call.
  if (observation == Reachability::private_) {
    if (status_ != Reachability::private_) {
      if (confidence_ > 0) {
        --confidence_;
        return false;
      }
      status_ = Reachability::private_;
      return true;
    }
    if (confidence_ < kMaxConfidence) ++confidence_;
    return false;
  }
  // Any other observation is treated as unknown and lowers confidence in the same way before the
  // status itself falls to unknown.
  if (confidence_ > 0) {  // not straight to Unknown: lose confidence first
    --confidence_;
    return false;
  }
  const bool changed = status_ != Reachability::unknown;
  status_ = Reachability::unknown;
  return changed;
}

// Only a verdict at full confidence is lowered, and only by one. This is enough for
// next_probe_after to return to the shorter retry interval.
void ReachabilityState::addrs_changed() {
  if (confidence_ == kMaxConfidence) --confidence_;
}

// The delay is picked in this order. A forced probe while unknown gets kForcedProbeDelay. An
// unsure state (unknown, below full confidence, or not public yet seeing inbound connections) gets
// retry_interval. Public at full confidence with inbound connections gets double refresh_interval,
// capped at kMaxRefreshInterval. Any other case gets refresh_interval.
std::chrono::nanoseconds next_probe_after(const ReachabilityState& s, bool force_probe, bool received_inbound,
                                          const Options& o) {
  const Reachability st = s.status();
  if (force_probe && st == Reachability::unknown) return kForcedProbeDelay;
  if (st == Reachability::unknown || s.confidence() < kMaxConfidence ||
      (st != Reachability::public_ && received_inbound))
    return o.retry_interval;
  if (st == Reachability::public_ && received_inbound)
    return std::min<std::chrono::nanoseconds>(o.refresh_interval * 2, kMaxRefreshInterval);
  return o.refresh_interval;
}

// ---- addresses

std::vector<Multiaddr> dialable_addrs(const std::vector<Multiaddr>& addrs) {
  // Relay and non-public addresses are dropped, the trailing peer id is removed, and duplicates
  // after removal are kept once, in first-seen order.
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) {
    if (a.has(Proto::p2p_circuit) || !is_public_addr(a)) continue;
    Multiaddr b = a.without_peer_id();
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(std::move(b));
  }
  return out;
}

std::vector<Multiaddr> observed_candidates(const Multiaddr& observed, const std::vector<Multiaddr>& listen) {
  std::vector<Multiaddr> out;
  const auto& oc = observed.components();
  // The observed address must start with an IP followed by tcp or udp; anything else gives no
  // candidates.
  if (oc.size() < 2 || !ip_of(observed) || (oc[1].proto != Proto::tcp && oc[1].proto != Proto::udp)) return out;
  if (!is_public_addr(observed) || observed.has(Proto::p2p_circuit)) return out;
  for (const auto& l : listen) {
    const auto& lc = l.components();
    // A listen address is used only with the same IP family and the same transport as the observed
    // one, and never when it is loopback.
    if (lc.size() < 2 || lc[0].proto != oc[0].proto || lc[1].proto != oc[1].proto || is_loopback_addr(l)) continue;
    std::vector<Component> c{oc[0]};
    c.insert(c.end(), lc.begin() + 1, lc.end());
    Multiaddr m = Multiaddr(std::move(c)).without_peer_id();
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
  }
  return out;
}

// Returns true (skip) when one of the peer's public, non-relay IP addresses shares its IP with one
// of ours, or when the peer has no such address at all.
bool skip_peer(const std::vector<Multiaddr>& peer_addrs, const std::vector<Multiaddr>& our_addrs) {
  std::vector<Multiaddr> ours;
  for (const auto& a : our_addrs)
    if (!a.has(Proto::p2p_circuit) && is_public_addr(a) && ip_of(a)) ours.push_back(a);
  bool good_public = false;
  for (const auto& a : peer_addrs) {
    if (a.has(Proto::p2p_circuit) || !is_public_addr(a) || !ip_of(a)) continue;
    // A single shared IP is enough to skip, whatever its other addresses are.
    if (ip_in_list(a, ours)) return true;
    good_public = true;
  }
  return !good_public;
}

// Only OK means public and only DialError means private. A transport error or any other status,
// such as a refusal, counts as unknown.
Reachability ProbeResult::observation() const {
  if (error) return Reachability::unknown;
  if (status == kOK) return Reachability::public_;
  if (status == kDialError) return Reachability::private_;
  return Reachability::unknown;
}

// ---- the wire, from a thread of our own

namespace {

// Each message is framed as a uvarint length followed by its body.
Error write_msg(BlockingStream& s, base::BytesView msg) {
  base::Bytes b;
  uvarint_append(b, msg.size());
  b.insert(b.end(), msg.begin(), msg.end());
  return s.write(b);
}

// The length is read one byte at a time and decoded after each byte, so no body byte is consumed
// early. A truncated varint keeps reading, any other varint error is returned, and a length over
// max is refused before the buffer is allocated.
Result<base::Bytes> read_msg(BlockingStream& s, size_t max) {
  base::Bytes len;
  uint64_t n = 0;
  for (;;) {
    uint8_t c = 0;
    BASE_TRY_ERR(s.read_full(base::MutBytesView(&c, 1)));
    len.push_back(c);
    auto v = uvarint_decode(len);
    if (v) {
      n = v->first;
      break;
    }
    if (!base::is(v.error(), errVarintTruncated)) return v.error();
  }
  if (n > max) return errMessageTooLarge;
  base::Bytes msg(n);
  BASE_TRY_ERR(s.read_full(msg));
  return msg;
}

// Our address as the peer sees it, from an identify request of our own.
std::optional<Multiaddr> ask_observed(const std::shared_ptr<BasicHost>& host, const base::Context& ctx,
                                      const PeerId& peer) {
  // The peer's identify message is read without anything being written first. The stream is closed
  // whether or not the read succeeds. Any failure, or an empty observed address, gives nullopt.
  auto s = open_blocking_stream(host, ctx, peer, {std::string(identify::kProtocolId)});
  if (!s) return std::nullopt;
  if (auto d = ctx.deadline()) (*s)->set_deadline(*d);
  auto b = read_msg(**s, identify::kMaxMessageSize);
  (*s)->close();
  if (!b) return std::nullopt;
  auto m = identify::decode(*b);
  if (!m || m->observed_addr.empty()) return std::nullopt;
  return m->observed_addr;
}

// Tells the client of inbound connections and of peers identified as
// serving AutoNAT.
class ConnWatch final : public Notifiee {
 public:
  ConnWatch(std::weak_ptr<AutoNat::Shared> sh, std::weak_ptr<BasicHost> host)
      : sh_(std::move(sh)), host_(std::move(host)) {}

  // An inbound connection from a public address is queued at once. Every connection, in either
  // direction, also gets a coroutine on its own executor that waits for identify.
  void connected(const std::shared_ptr<Conn>& c) override {
    auto sh = sh_.lock();
    if (!sh) return;
    if (c->direction() == Direction::inbound && is_public_addr(c->remote_addr()))
      sh->push(InboundConn{c->remote_addr()});
    asio::co_spawn(c->executor(), watch_identify(host_, sh_, c), asio::detached);
  }

 private:
  static Task<void> watch_identify(std::weak_ptr<BasicHost> wh, std::weak_ptr<AutoNat::Shared> ws,
                                   std::shared_ptr<Conn> c) {
    auto h = wh.lock();
    if (!h) co_return;
    // Waiting stops at kIdentifyWait even if identify never finishes.
    auto wait = h->wait_identified(c, Clock::now() + kIdentifyWait);
    h.reset();  // never keep the host alive from a suspended coroutine
    (void)co_await std::move(wait);
    // The host or the client may have gone away during the wait, so both are locked again before
    // use.
    h = wh.lock();
    auto sh = ws.lock();
    if (!h || !sh) co_return;
    // The peer is reported only if the peerstore lists the AutoNAT protocol for it after identify.
    if (h->peerstore().supports(c->remote_peer(), std::string(kProtocolId)))
      sh->push(PeerIdentified{c->remote_peer()});
  }

  std::weak_ptr<AutoNat::Shared> sh_;
  std::weak_ptr<BasicHost> host_;
};

}  // namespace

// ---- the client

AutoNat::AutoNat(std::shared_ptr<BasicHost> host, Options opts)
    : host_(host), opts_(std::move(opts)), sh_(std::make_shared<Shared>()) {}

// close stops the notifiee, subscription and threads before the members they use are destroyed.
AutoNat::~AutoNat() { close(); }

// Refused after an earlier start or after close. The emitters, the subscription and the notifiee
// are all set up before the two threads are spawned, because run and read_bus use them.
Error AutoNat::start() {
  std::lock_guard life(life_mu_);
  if (started_ || closed_) return Error::make("autonat: already started");
  auto host = host_.lock();
  if (!host || host->is_closed()) return errHostClosed;
  started_ = true;
  reach_em_ = host->event_bus().emitter<EvtLocalReachabilityChanged>(/*stateful=*/true);
  addrs_em_ = host->event_bus().emitter<EvtHostReachableAddrsChanged>(/*stateful=*/true);
  sub_ = host->event_bus().subscribe<EvtPeerIdentificationCompleted, EvtLocalAddressesUpdated>();
  notifiee_ = std::make_shared<ConnWatch>(sh_, host_);
  host->add_notifiee(notifiee_);
  tasks_ = std::make_unique<base::TaskGroup>();
  if (!tasks_->spawn([this](const base::Context& ctx) { run(ctx); }) ||
      !tasks_->spawn([this](const base::Context& ctx) { read_bus(ctx); }))
    return Error::make("autonat: no thread");
  return {};
}

// Repeated calls do nothing. The notifiee is removed first so no new inputs arrive, and the
// subscription is closed so read_bus's wait returns. Shared is then marked closed and its queue
// emptied, so later pushes from lingering probes or coroutines are dropped.
void AutoNat::close() {
  std::lock_guard life(life_mu_);
  if (closed_) return;
  closed_ = true;
  if (notifiee_) {
    if (auto h = host_.lock()) h->remove_notifiee(notifiee_);
  }
  if (sub_) sub_->close();
  if (tasks_) tasks_->close();
  {
    std::lock_guard lk(sh_->mu);
    sh_->closed = true;
    sh_->inputs.clear();
  }
  if (reach_em_) reach_em_->close();
  if (addrs_em_) addrs_em_->close();
}

Reachability AutoNat::status() const {
  std::lock_guard lk(mu_);
  return state_.status();
}

int AutoNat::confidence() const {
  std::lock_guard lk(mu_);
  return state_.confidence();
}

EvtHostReachableAddrsChanged AutoNat::addr_reachability() const {
  std::lock_guard lk(mu_);
  return last_addrs_;
}

// Only queues a Nudge; run does the actual re-check on its own thread.
void AutoNat::addrs_changed() { sh_->push(Nudge{}); }

// opts_.addrs, when set, replaces the host's addresses. A host that is gone gives an empty list.
std::vector<Multiaddr> AutoNat::offered() const {
  if (opts_.addrs) return opts_.addrs();
  if (auto h = host_.lock()) return h->addrs();
  return {};
}

// The observed addresses are copied under sh_->mu and combined with the listen addresses outside
// the lock. A candidate already offered directly is not added twice.
std::vector<Multiaddr> AutoNat::all_candidates() const {
  auto out = dialable_addrs(offered());
  if (!opts_.observed_addrs) return out;
  auto h = host_.lock();
  if (!h) return out;
  const auto listen = h->listen_addrs();
  std::vector<Multiaddr> seen;
  {
    std::lock_guard lk(sh_->mu);
    for (const auto& [p, a] : sh_->observed) seen.push_back(a);
  }
  for (const auto& o : seen)
    for (auto& c : observed_candidates(o, listen))
      if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  return out;
}

// Returns when next yields nothing, which happens after the subscription is closed or the context
// ends. Identify results store the observed address and flag AutoNAT peers. Every other event,
// here local address updates, becomes a Nudge.
void AutoNat::read_bus(const base::Context& ctx) {
  for (;;) {
    auto ev = sub_->next(ctx);
    if (!ev) return;
    if (auto* id = std::get_if<EvtPeerIdentificationCompleted>(&*ev)) {
      if (!id->observed_addr.empty()) sh_->set_observed(id->peer, id->observed_addr);
      if (std::find(id->protocols.begin(), id->protocols.end(), kProtocolId) != id->protocols.end())
        sh_->push(PeerIdentified{id->peer});
    } else {
      sh_->push(Nudge{});
    }
  }
}

// run is the only writer of addr_state_, our_addrs_, pending_ and the probe times. The on_done
// callback takes and releases mu before notifying, so a run that has checked ctx.done() but not
// yet gone to sleep cannot miss the wakeup.
void AutoNat::run(const base::Context& ctx) {
  auto sh = sh_;
  uint64_t token = ctx.on_done([sh] {
    { std::lock_guard lk(sh->mu); }
    sh->cv.notify_all();
  });
  // The first probe waits boot_delay, giving connections and identify time to arrive.
  auto deadline = Clock::now() + opts_.boot_delay;
  bool force_probe = false;
  for (;;) {
    std::optional<Input> in;
    {
      std::unique_lock lk(sh->mu);
      sh->cv.wait_until(lk, deadline, [&] { return !sh->inputs.empty() || ctx.done(); });
      if (ctx.done()) break;
      if (!sh->inputs.empty()) {
        in = std::move(sh->inputs.front());
        sh->inputs.pop_front();
      }
    }
    const auto now = Clock::now();
    // No input means the deadline passed, so this is the probe timer firing.
    if (!in) {
      // The probe timer.
      force_probe = false;
      last_probe_ = now;
      PeerId p = peer_to_probe();
      // A probe starts only if a suitable peer exists and pending_ is within kMaxPendingProbes.
      if (!p.empty() && pending_ <= kMaxPendingProbes) {
        // The peer is marked as probed before the task runs, so the throttle in peer_to_probe
        // already skips it.
        recent_probes_[p] = now;
        ++pending_;
        auto offer = dialable_addrs(offered());
        // The task gets copies of the offer and of addr_state_, because run keeps changing the
        // originals while the probe runs on another thread.
        auto known = addr_state_;
        // If the task cannot be spawned, no ProbeDone will ever arrive, so pending_ is put back
        // here.
        if (!tasks_->spawn([this, p, offer, known](const base::Context& c) { probe(c, p, offer, known); }))
          --pending_;
      }
    } else if (auto* x = std::get_if<InboundConn>(&*in)) {
      // An inbound connection from an IP we offer ourselves is not counted as inbound evidence.
      if (!ip_in_list(x->remote, offered())) last_inbound_ = now;
    } else if (std::holds_alternative<PeerIdentified>(*in)) {
      force_probe = true;
    } else if (auto* d = std::get_if<ProbeDone>(&*in)) {
      --pending_;
      note_outcome(d->r);
      if (on_probe_) on_probe_(d->r);
      // A refusal, or having nothing to offer, leaves the verdict unchanged but makes the next
      // timer use the forced delay while the status is unknown.
      if (d->r.refused() || base::is(d->r.error, errNothingToOffer)) {
        force_probe = true;
      } else {
        bool changed;
        Reachability st;
        {
          std::lock_guard lk(mu_);
          changed = state_.record(d->r.observation());
          st = state_.status();
        }
        // The event is emitted only when record reports a status change, not on confidence
        // changes.
        if (changed) (void)reach_em_->emit(EvtLocalReachabilityChanged{st});
      }
    }
    // Only newly appeared dialable addresses lower confidence; addresses that disappear do not.
    if (check_addrs()) {
      std::lock_guard lk(mu_);
      state_.addrs_changed();
    }
    // Runs on every pass; publish_addrs itself skips unchanged results.
    publish_addrs();
    ReachabilityState snap;
    {
      std::lock_guard lk(mu_);
      snap = state_;
    }
    // The delay counts from the last probe, and received_inbound means an inbound connection
    // arrived after that probe. A deadline already in the past is raised to now, so the next wait
    // returns at once.
    deadline = last_probe_ + next_probe_after(snap, force_probe, last_inbound_ > last_probe_, opts_);
    deadline = std::max(deadline, Clock::now());
  }
  // Removed before returning so the callback cannot run after this loop has ended.
  ctx.remove_callback(token);
}

// First drops recent_probes_ entries older than throttle_peer_period and observed addresses of
// peers no longer connected. It then tries peers in random order and returns the first that serves
// AutoNAT, is not skipped and was not probed recently. An empty PeerId means none qualifies.
PeerId AutoNat::peer_to_probe() {
  auto h = host_.lock();
  if (!h) return {};
  auto peers = h->peers();
  const auto now = Clock::now();
  for (auto it = recent_probes_.begin(); it != recent_probes_.end();)
    it = now - it->second > opts_.throttle_peer_period ? recent_probes_.erase(it) : std::next(it);
  {
    // Forget what peers that are gone told us.
    std::lock_guard lk(sh_->mu);
    for (auto it = sh_->observed.begin(); it != sh_->observed.end();)
      it = std::find(peers.begin(), peers.end(), it->first) == peers.end() ? sh_->observed.erase(it) : std::next(it);
  }
  // Each thread seeds its generator once and keeps it for later calls.
  static thread_local std::mt19937 gen{std::random_device{}()};
  std::shuffle(peers.begin(), peers.end(), gen);
  const auto ours = offered();
  const std::string proto(kProtocolId);
  for (const auto& p : peers) {
    if (!h->peerstore().supports(p, proto)) continue;
    // The addresses the peer announces, and those we are connected to it at:
    // a peer may announce none of its public ones (js-libp2p hides those
    // that its own AutoNAT has not confirmed yet).
    auto addrs = h->peerstore().addrs(p);
    // Addresses of live connections to the peer are added to the ones it announces.
    for (const auto& c : h->conns_to_peer(p)) addrs.push_back(c->remote_addr());
    if (skip_peer(addrs, ours)) continue;
    if (recent_probes_.count(p)) continue;
    return p;
  }
  return {};
}

// Runs on its own task. Every path, including each early return, ends in finish, so run always
// gets a ProbeDone and pending_ returns to its value. finish moves r, so it is called exactly
// once, at the end of a path.
void AutoNat::probe(const base::Context& ctx, PeerId peer, std::vector<Multiaddr> offer,
                    std::map<Multiaddr, Reachability> known) {
  ProbeResult r;
  r.peer = peer;
  auto finish = [&] { sh_->push(ProbeDone{std::move(r)}); };
  auto host = host_.lock();
  if (!host || host->is_closed()) {
    r.error = errHostClosed;
    return finish();
  }
  // request_timeout bounds the identify request and the dial request together.
  auto [pctx, cancel] = base::with_timeout(ctx, opts_.request_timeout);

  // A cached observed address is used if there is one; otherwise identify is asked, and the answer
  // is cached for later probes and candidates.
  if (opts_.observed_addrs) {
    auto obs = sh_->observed_for(peer);
    if (!obs) {
      obs = ask_observed(host, pctx, peer);
      if (obs) sh_->set_observed(peer, *obs);
    }
    if (obs)
      for (auto& c : observed_candidates(*obs, host->listen_addrs()))
        if (std::find(offer.begin(), offer.end(), c) == offer.end()) offer.push_back(std::move(c));
  }
  // Addresses not yet known first, then those found unreachable, then the reachable ones.
  auto rank = [&](const Multiaddr& a) {
    auto it = known.find(a);
    if (it == known.end() || it->second == Reachability::unknown) return 0;
    return it->second == Reachability::private_ ? 1 : 2;
  };
  // stable_sort keeps the original order within each rank. For example, with A known public and B
  // known private, offer [A, B, C] becomes [C, B, A].
  std::stable_sort(offer.begin(), offer.end(), [&](const Multiaddr& a, const Multiaddr& b) { return rank(a) < rank(b); });
  // The list is cut only after ranking, so untested addresses take the limited slots first.
  if (offer.size() > kMaxDialAddrs) offer.resize(kMaxDialAddrs);
  // r.addrs holds exactly the list sent, which note_outcome later uses to judge the answer.
  r.addrs = offer;
  if (offer.empty()) {
    r.error = errNothingToOffer;
    cancel();
    return finish();
  }

  auto s = open_blocking_stream(host, pctx, peer, {std::string(kProtocolId)});
  if (!s) {
    r.error = s.error();
    cancel();
    return finish();
  }
  BlockingStream& bs = **s;
  if (auto d = pctx.deadline()) bs.set_deadline(*d);
  // Ending the context (close(), or the request timeout) resets the stream.
  auto stream = bs.stream();
  // Ending the context resets the stream on its own executor, which makes a blocked write_msg or
  // read_msg return.
  uint64_t tok = pctx.on_done([stream] { asio::dispatch(stream->executor(), [stream] { stream->reset(); }); });
  // Each branch below overwrites this initial value.
  Result<Message> answer = Error::make("no answer");
  if (auto err = write_msg(bs, encode(dial_request(host->id(), offer)))) {
    answer = err;
  } else if (auto b = read_msg(bs, kMaxMessageSize); !b) {
    answer = b.error();
  } else {
    answer = decode(*b);
  }
  // The callback is removed before closing, so a later end of pctx no longer resets the stream.
  pctx.remove_callback(tok);
  bs.close();
  cancel();
  if (!answer) {
    r.error = base::wrap("autonat", answer.error());
  } else if (answer->type != kDialResponse || !answer->dial_response) {
    r.error = base::Error::make(fmt::format("autonat: unexpected response: type {}", answer->type));
  } else {
    r.status = answer->dial_response->status;
    r.status_text = answer->dial_response->status_text;
    r.addr = answer->dial_response->addr;
  }
  finish();
}

// An OK whose dialed address is in the offered list marks that address public. If the address is
// not in the list but only one address was offered, that one is marked. DialError marks every
// offered address private. Errors and other statuses change nothing.
void AutoNat::note_outcome(const ProbeResult& r) {
  if (r.error) return;
  if (r.status == kOK) {
    // The offered addresses carry no peer id, so the dialed address is stripped before it is
    // compared.
    const Multiaddr a = r.addr.without_peer_id();
    if (std::find(r.addrs.begin(), r.addrs.end(), a) != r.addrs.end()) {
      addr_state_[a] = Reachability::public_;
    } else if (r.addrs.size() == 1) {
      addr_state_[r.addrs[0]] = Reachability::public_;
    }
  } else if (r.status == kDialError) {
    for (const auto& a : r.addrs) addr_state_[a] = Reachability::private_;
  }
}

// Returns true only when some current dialable address was missing from the previous set; on the
// first call this means any address at all. our_addrs_ is replaced by the current set either way.
bool AutoNat::check_addrs() {
  auto cur = dialable_addrs(offered());
  std::set<Multiaddr> now(cur.begin(), cur.end());
  bool added = std::any_of(now.begin(), now.end(), [&](const Multiaddr& a) { return !our_addrs_.count(a); });
  our_addrs_ = std::move(now);
  return added;
}

// Forgets verdicts on addresses that are no longer candidates. Each current candidate is put under
// reachable, unreachable or unknown, in candidate order.
void AutoNat::publish_addrs() {
  const auto all = all_candidates();
  for (auto it = addr_state_.begin(); it != addr_state_.end();)
    it = std::find(all.begin(), all.end(), it->first) == all.end() ? addr_state_.erase(it) : std::next(it);
  EvtHostReachableAddrsChanged e;
  for (const auto& a : all) {
    auto it = addr_state_.find(a);
    Reachability st = it == addr_state_.end() ? Reachability::unknown : it->second;
    (st == Reachability::public_ ? e.reachable : st == Reachability::private_ ? e.unreachable : e.unknown).push_back(a);
  }
  // Nothing is emitted until at least one address has a verdict. This avoids a first event that
  // lists every address as unknown.
  if (!addrs_published_ && e.reachable.empty() && e.unreachable.empty()) return;
  {
    std::lock_guard lk(mu_);
    // The lists are compared in order, so a reordering alone also counts as a change and is
    // published.
    if (addrs_published_ && e.reachable == last_addrs_.reachable && e.unreachable == last_addrs_.unreachable &&
        e.unknown == last_addrs_.unknown)
      return;
    last_addrs_ = e;
  }
  addrs_published_ = true;
  (void)addrs_em_->emit(std::move(e));
}

}  // namespace p2p::autonat
