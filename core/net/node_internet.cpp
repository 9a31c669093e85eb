// The node's internet features (off in local-only mode): the circuit-relay
// client with automatic relays fed by the node's relay source, hole punching
// with its log lines, NAT port mapping and AutoNAT.
#include <fmt/ranges.h>

#include "base/gotext.h"
#include "core/node/node.h"

namespace tarnel {

using namespace std::chrono_literals;

namespace {

// Words joined by single blanks; cut to limit bytes with "…" after.
std::string one_line(std::string_view s, size_t limit) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  if (limit > 0 && out.size() > limit) out = out.substr(0, limit) + "…";
  return out;
}

std::string errText(const std::string& e) {
  std::string t = one_line(e, 240);
  return t.empty() ? "-" : t;
}

std::string ms(std::chrono::nanoseconds d) { return base::go_duration(base::go_round(d, 1ms)); }

// One line for each hole-punching event; an info line for paired devices.
class HolePunchLog final : public p2p::relay::HolePunchTracer {
 public:
  explicit HolePunchLog(std::weak_ptr<Node> n) : n_(std::move(n)) {}
  void trace(const p2p::relay::HolePunchEvent& e) override {
    auto n = n_.lock();
    if (!n) return;
    std::string head = "holepunch: peer=" + id_tail(e.remote);
    std::string line;
    if (auto* s = std::get_if<p2p::relay::StartHolePunchEvt>(&e.evt)) {
      std::vector<std::string> shown(s->remote_addrs.begin(),
                                     s->remote_addrs.begin() + std::min<size_t>(6, s->remote_addrs.size()));
      std::string addrs = "[" + fmt::format("{}", fmt::join(shown, " ")) + "]";
      if (s->remote_addrs.size() > 6) addrs += fmt::format("(+{})", s->remote_addrs.size() - 6);
      line = fmt::format("{} event=start addrs={} rtt={}", head, addrs, ms(s->rtt));
    } else if (auto* a = std::get_if<p2p::relay::HolePunchAttemptEvt>(&e.evt)) {
      line = fmt::format("{} event=attempt n={}", head, a->attempt);
    } else if (auto* d = std::get_if<p2p::relay::DirectDialEvt>(&e.evt)) {
      line = fmt::format("{} event=direct-dial ok={} elapsed={}", head, d->success ? "true" : "false", ms(d->elapsed));
      if (!d->success) line += " err=" + errText(d->error);
    } else if (auto* x = std::get_if<p2p::relay::EndHolePunchEvt>(&e.evt)) {
      line = x->success ? fmt::format("{} event=success elapsed={}", head, ms(x->elapsed))
                        : fmt::format("{} event=failure elapsed={} err={}", head, ms(x->elapsed), errText(x->error));
    } else if (auto* p = std::get_if<p2p::relay::ProtocolErrorEvt>(&e.evt)) {
      line = fmt::format("{} event=protocol-error err={}", head, errText(p->error));
    } else {
      std::string t(e.type);
      for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      line = fmt::format("{} event={}", head, t);
    }
    if (n->is_pinned(e.remote)) ilog_or_debug("{}", line);
    else dlog("{}", line);
  }

 private:
  std::weak_ptr<Node> n_;
};

}  // namespace

void Node::configure_internet(p2p::HostConfig& cfg) {
  std::weak_ptr<Node> w = weak_from_this();
  cfg.relay_client = true;
  cfg.tcp_reuse_port = true;
  p2p::relay::AutoRelayConfig ar;
  ar.peer_source = [w](const base::Context& ctx, int n) -> std::shared_ptr<base::BoundedQueue<p2p::PeerInfo>> {
    if (auto node = w.lock()) return node->relay_source(ctx, n);
    auto q = std::make_shared<base::BoundedQueue<p2p::PeerInfo>>(static_cast<size_t>(std::max(n, 1)));
    q->close();
    return q;
  };
  AutoRelayOptions o = auto_relay_options();
  ar.num_relays = o.relays;
  ar.min_candidates = o.min_candidates;
  ar.max_candidates = o.max_candidates;
  ar.boot_delay = o.boot_delay;
  ar.backoff = o.backoff;
  ar.min_interval = o.min_interval;
  cfg.auto_relay = std::move(ar);
  p2p::relay::HolePunchConfig hp;
  hp.tracer = std::make_shared<HolePunchLog>(w);
  cfg.hole_punching = std::move(hp);
}

void Node::start_internet() {
  if (opts_.nat_mapping) {
    auto nat = std::make_shared<p2p::nat::NatManager>(host_);
    if (auto e = nat->start()) {
      dlog("nat: port mapping not started: {}", e.message());
    } else {
      std::lock_guard lk(nat_mu_);
      nat_ = std::move(nat);
    }
  }
  autonat_ = std::make_unique<p2p::autonat::AutoNat>(host_);
  if (auto e = autonat_->start()) {
    dlog("autonat: not started: {}", e.message());
    autonat_.reset();
  }
}

std::vector<p2p::Multiaddr> Node::nat_mapped_addrs() const {
  std::shared_ptr<p2p::nat::NatManager> nat;
  {
    std::lock_guard lk(nat_mu_);
    nat = nat_;
  }
  if (!nat) return {};
  std::vector<p2p::Multiaddr> out;
  // Behind a second NAT the gateway's external address is private: not ours to give.
  for (auto& a : nat->mapped_addrs())
    if (p2p::is_public_addr(a)) out.push_back(a);
  return out;
}

// The relay source: the program's own relays first (and then nothing else);
// without them, once the broker's list was applied or the node has run 90 s,
// up to two peers of the DHT's routing table.
std::shared_ptr<base::BoundedQueue<p2p::PeerInfo>> Node::relay_source(const base::Context& ctx, int n) {
  auto q = std::make_shared<base::BoundedQueue<p2p::PeerInfo>>(static_cast<size_t>(std::max(n, 1)));
  if (!host_ || closed_) {
    q->close();
    return q;
  }
  std::weak_ptr<Node> w = weak_from_this();
  bool started = tasks_.spawn([w, q, ctx, n](const base::Context& mine) {
    auto node = w.lock();
    if (!node) return q->close();
    // Ends with the finder's request or with the node.
    auto [c, cancel] = base::with_cancel(ctx);
    uint64_t tok = mine.on_done(cancel);
    node->offer_relays(c, q, n);
    mine.remove_callback(tok);
    cancel();
  });
  if (!started) q->close();
  return q;
}

void Node::offer_relays(const base::Context& ctx, std::shared_ptr<base::BoundedQueue<p2p::PeerInfo>> q, int n) {
  struct Closer {
    base::BoundedQueue<p2p::PeerInfo>& q;
    ~Closer() { q.close(); }
  } closer{*q};
  int offered = 0;
  auto own = static_relay_infos();
  for (const auto& r : own) {
    host_->peerstore().add_addrs(r.id, r.addrs, std::chrono::minutes(10));
    if (offered >= n) return;
    if (q->push(ctx, r)) return;
    ++offered;
  }
  if (!own.empty()) return;
  bool fallback = served_relays_applied() || now() - started_at_ >= std::chrono::seconds(90);
  if (!fallback) {
    dlog("relay: public fallback deferred — waiting for the broker's relay list");
    return;
  }
  if (!dht_) return;
  n = std::min(n, 2);
  for (const auto& p : dht_->routing_table_peers()) {
    if (offered >= n) return;
    auto addrs = host_->peerstore().addrs(p);
    if (addrs.empty()) continue;
    if (q->push(ctx, p2p::PeerInfo{p, addrs})) return;
    ++offered;
  }
}

}  // namespace tarnel
