#include "core/net/service.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "base/gotext.h"
#include "core/link/dialcandidates.h"
#include "core/net/netdiag.h"

namespace tarnel {

using p2p::PeerId;

using namespace std::chrono_literals;
using p2p::Multiaddr;
using p2p::Proto;

NetService::NetService(ServiceEnv env, std::shared_ptr<p2p::ConnManager> connmgr, NetOptions opts)
    : env_(std::move(env)),
      connmgr_(std::move(connmgr)),
      opts_(opts),
      relays_(env_.state_dir),
      started_at_(env_.now()) {
  relays_.load();
}

NetService::~NetService() { close(); }

std::shared_ptr<p2p::BasicHost> NetService::host() const {
  std::lock_guard lk(mu_);
  return host_;
}

void NetService::attach(std::shared_ptr<p2p::BasicHost> host, std::shared_ptr<p2p::kad::Dht> dht) {
  std::weak_ptr<p2p::BasicHost> wh = host;
  {
    std::lock_guard lk(mu_);
    host_ = std::move(host);
    dht_ = std::move(dht);
  }
  set_interface_addr_source([wh]() -> base::Result<std::vector<Multiaddr>> {
    auto h = wh.lock();
    if (!h) return base::Error::make("host closed");
    return h->interface_listen_addrs();
  });
}

void NetService::close() {
  std::shared_ptr<p2p::nat::NatManager> nat;
  std::shared_ptr<p2p::autonat::AutoNat> autonat;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    nat = std::move(nat_);
    autonat = std::move(autonat_);
  }
  if (autonat) autonat->close();
  if (nat) nat->close();
}

std::vector<Multiaddr> NetService::factory(std::vector<Multiaddr> addrs) {
  // Mapped external addresses of the NAT gateway join the host's own.
  for (auto& m : nat_mapped_addrs()) addrs.push_back(std::move(m));
  return publish_addrs(std::move(addrs));
}

void NetService::set_interface_addr_source(IfaceAddrSource fn) {
  std::lock_guard lk(iface_mu_);
  iface_fn_ = std::move(fn);
  iface_at_ = {};
  iface_seen_.clear();
}

void NetService::forget_interface_cache() {
  std::lock_guard lk(iface_mu_);
  iface_at_ = {};
}

std::vector<Multiaddr> NetService::iface_listen_addrs() {
  std::lock_guard lk(iface_mu_);
  if (!iface_fn_) return {};
  auto t = env_.now();
  if (iface_at_ != base::SysTime{} && t - iface_at_ < std::chrono::seconds(10)) return iface_seen_;
  auto r = iface_fn_();
  if (!r) return iface_seen_;  // the time is not renewed: the next call tries again
  iface_seen_ = std::move(*r);
  iface_at_ = t;
  return iface_seen_;
}

std::vector<Multiaddr> NetService::public_interface_addrs() {
  std::vector<Multiaddr> quic, other;
  for (auto& a : iface_listen_addrs()) {
    if (!p2p::is_public_addr(a)) continue;
    (a.has(Proto::quic_v1) ? quic : other).push_back(a);
  }
  quic.insert(quic.end(), other.begin(), other.end());
  return quic;
}

std::vector<Multiaddr> NetService::publish_addrs(std::vector<Multiaddr> addrs) {
  if (opts_.local_only) return addrs;
  std::vector<Multiaddr> out;
  std::set<std::string> seen;
  for (auto& a : addrs) {
    std::string t = a.to_string();
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(a));
  }
  size_t given = out.size(), added = 0;
  DirectBudget budget;
  for (const auto& a : public_interface_addrs()) {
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
  note_addrs_published(out, given, added);
  return out;
}

void NetService::note_addrs_published(const std::vector<Multiaddr>& result, size_t given, size_t added) {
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
    std::lock_guard lk(lines_mu_);
    auto& lines = addrs_lines_;
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) return;
    lines.push_back(line);
    if (lines.size() > 4) lines.erase(lines.begin(), lines.end() - 4);
  }
  ilog("{}", line);
}

std::vector<std::string> NetService::reachable_addrs() {
  auto h = host();
  if (!h) return {};
  const std::string suffix = "/p2p/" + h->id().to_string();
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const Multiaddr& a) {
    std::string t = a.to_string() + suffix;
    if (seen.insert(t).second) out.push_back(std::move(t));
  };
  DirectBudget budget;
  for (const auto& a : public_interface_addrs())
    if (budget.take(a)) add(a);
  for (const auto& a : h->addrs()) {
    if (a.has(Proto::p2p_circuit)) add(a);
    else if (p2p::is_public_addr(a) && budget.take(a)) add(a);
  }
  return out;
}

void NetService::apply_served_relays(const std::string& text) {
  relays_.mark_applied();
  std::string before = relays_.raw();
  if (!relays_.set(text)) return;
  std::vector<std::string> ids;
  for (const auto& pi : relays_.static_infos()) ids.push_back(id_tail(pi.id));
  ilog("relay: broker served our relay(s) [{}] (was {}) — moving reservations to ours", fmt::join(ids, " "),
       short_relay_list(before));
  prefer_own_relays("broker-update");
}

void NetService::prefer_own_relays(const std::string& trigger) {
  auto h = host();
  if (!h) return;
  auto own = relays_.static_infos();
  if (own.empty()) return;
  std::vector<Multiaddr> circuits;
  for (const auto& a : h->addrs())
    if (a.has(Proto::p2p_circuit)) circuits.push_back(a);
  std::vector<std::string> own_ids;
  for (const auto& pi : own) own_ids.push_back(id_tail(pi.id));
  for (const auto& relay : public_relays_to_drop(circuits, own)) {
    bool log = false;
    {
      std::lock_guard lk(lines_mu_);
      auto it = dropped_relay_at_.find(relay);
      if (it == dropped_relay_at_.end() || env_.now() - it->second >= std::chrono::minutes(10)) {
        dropped_relay_at_[relay] = env_.now();
        log = true;
      }
    }
    if (log)
      ilog("relay: dropping public relay {} — our relay is configured [{}]; a public circuit is capped at ~2 min/128 "
           "KB (trigger={})",
           id_tail(relay), fmt::join(own_ids, " "), trigger);
    if (connmgr_) connmgr_->unprotect(relay, "autorelay");
    h->close_peer(relay);
  }
}


void NetService::configure_internet(p2p::HostConfig& cfg) {
  std::weak_ptr<NetService> w = weak_from_this();
  cfg.relay_client = true;
  cfg.tcp_reuse_port = true;
  p2p::relay::AutoRelayConfig ar;
  ar.peer_source = [w](const base::Context& ctx, int n) -> std::shared_ptr<base::BoundedQueue<p2p::PeerInfo>> {
    if (auto net = w.lock()) return net->relay_source(ctx, n);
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
  hp.tracer = holepunch_tracer(env_.trust);
  cfg.hole_punching = std::move(hp);
}

void NetService::start_internet() {
  auto h = host();
  if (!h) return;
  std::shared_ptr<p2p::nat::NatManager> nat;
  if (opts_.nat_mapping) {
    // A mapping that comes, goes or moves changes what the factory adds.
    std::weak_ptr<p2p::BasicHost> wh = h;
    p2p::nat::NatOptions no;
    no.on_change = [wh](std::vector<Multiaddr>) {
      if (auto hh = wh.lock()) hh->refresh_addrs();
    };
    nat = std::make_shared<p2p::nat::NatManager>(h, std::move(no));
    if (auto e = nat->start()) {
      dlog("nat: port mapping not started: {}", e.message());
      nat.reset();
    }
  }
  auto autonat = std::make_shared<p2p::autonat::AutoNat>(h);
  if (auto e = autonat->start()) {
    dlog("autonat: not started: {}", e.message());
    autonat.reset();
  }
  std::lock_guard lk(mu_);
  nat_ = std::move(nat);
  autonat_ = std::move(autonat);
}

std::vector<p2p::Multiaddr> NetService::nat_mapped_addrs() const {
  std::shared_ptr<p2p::nat::NatManager> nat;
  {
    std::lock_guard lk(mu_);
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
// up to two peers of the DHT's routing table. The automatic-relay finder may
// ask before the host is attached: it gets nothing then and asks again.
std::shared_ptr<base::BoundedQueue<p2p::PeerInfo>> NetService::relay_source(const base::Context& ctx, int n) {
  auto q = std::make_shared<base::BoundedQueue<p2p::PeerInfo>>(static_cast<size_t>(std::max(n, 1)));
  {
    std::lock_guard lk(mu_);
    if (!host_ || closed_) {
      q->close();
      return q;
    }
  }
  std::weak_ptr<NetService> w = weak_from_this();
  // It waits for the finder to take each relay: a task of its own.
  bool started = env_.work->spawn([w, q, ctx, n](const base::Context& mine) {
    auto net = w.lock();
    if (!net) return q->close();
    // Ends with the finder's request or with the node.
    auto [c, cancel] = base::with_cancel(ctx);
    uint64_t tok = mine.on_done(cancel);
    net->offer_relays(c, *q, n);
    mine.remove_callback(tok);
    cancel();
  });
  if (!started) q->close();
  return q;
}

void NetService::offer_relays(const base::Context& ctx, base::BoundedQueue<p2p::PeerInfo>& q, int n) {
  struct Closer {
    base::BoundedQueue<p2p::PeerInfo>& q;
    ~Closer() { q.close(); }
  } closer{q};
  std::shared_ptr<p2p::BasicHost> h;
  std::shared_ptr<p2p::kad::Dht> dht;
  {
    std::lock_guard lk(mu_);
    h = host_;
    dht = dht_;
  }
  if (!h) return;
  int offered = 0;
  auto own = relays_.static_infos();
  for (const auto& r : own) {
    h->peerstore().add_addrs(r.id, r.addrs, std::chrono::minutes(10));
    if (offered >= n) return;
    if (q.push(ctx, r)) return;
    ++offered;
  }
  if (!own.empty()) return;
  bool fallback = relays_.applied() || env_.now() - started_at_ >= std::chrono::seconds(90);
  if (!fallback) {
    dlog("relay: public fallback deferred — waiting for the broker's relay list");
    return;
  }
  if (!dht) return;
  n = std::min(n, 2);
  for (const auto& p : dht->routing_table_peers()) {
    if (offered >= n) return;
    auto addrs = h->peerstore().addrs(p);
    if (addrs.empty()) continue;
    if (q.push(ctx, p2p::PeerInfo{p, addrs})) return;
    ++offered;
  }
}
}  // namespace tarnel
