#include "core/node/node.h"

#include <sodium.h>

#include <algorithm>
#include <thread>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/statefile.h"
#include "os/os.h"
#include "p2p/core/errors.h"

namespace tarnel {

using base::Error;
using base::Result;

namespace {

std::string trim(std::string s) {
  auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && sp(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && sp(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// Loads the identity, making one only when the file does not exist. A file that
// exists but can't be read or decoded fails: replacing it would lose the
// device's identity and every pairing.
Result<p2p::PrivateKey> load_identity(const fs::path& dir) {
  fs::path f = dir / std::string(kIdentityFile);
  auto data = base::read_file(f);
  if (data) return p2p::PrivateKey::unmarshal(*data);
  if (!base::is(data.error(), base::errNotExist)) return data.error();
  auto key = p2p::PrivateKey::generate();
  if (!key) return key.error();
  if (auto e = base::write_private_atomic(f, key->marshal(), base::TempStyle::kUnique)) return e;
  return key;
}

std::string load_app_id(const fs::path& dir) {
  fs::path f = dir / std::string(kAppIDFile);
  if (auto data = base::read_file(f)) {
    std::string t = trim(base::to_string(*data));
    if (t.size() >= 16) return t;
  }
  uint8_t raw[16];
  randombytes_buf(raw, sizeof raw);
  std::string id = base::hex_encode(base::BytesView(raw, sizeof raw));
  (void)base::write_private_in_place(f, base::as_bytes(id));
  return id;
}

std::string dir_word(p2p::Direction d) { return d == p2p::Direction::inbound ? "inbound" : "outbound"; }
const char* allow_word(bool ok) { return ok ? "ALLOW" : "REJECT"; }
const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string device_name(std::string host_name, bool demo) {
  if (demo) return "Demo Mac";
  std::string n = trim(std::move(host_name));
  if (n.size() > 5 && n.ends_with(".local")) n.resize(n.size() - 6);
  return n.empty() ? "Device" : n;
}

// The connection gater over the node.
class NodeGater final : public p2p::ConnectionGater {
 public:
  explicit NodeGater(std::weak_ptr<Node> n) : n_(std::move(n)) {}
  bool intercept_peer_dial(const PeerId& p) override {
    auto n = n_.lock();
    if (!n) return false;
    bool pinned = n->is_pinned(p), blocked = n->dial_blocked(p);
    dlog("gater: dial-peer {} pinned={} suppressed={} → {}", short_peer(p), bool_text(pinned), bool_text(blocked),
         allow_word(!blocked));
    return !blocked;
  }

  bool intercept_addr_dial(const PeerId& p, const p2p::Multiaddr&) override {
    auto n = n_.lock();
    return n && !n->dial_blocked(p);
  }
  bool intercept_secured(p2p::Direction d, const PeerId& p, const p2p::ConnAddrs&) override {
    auto n = n_.lock();
    if (!n) return false;
    bool pinned, open, suppressed;
    {
      std::lock_guard lk(n->mu_);
      pinned = n->trust_.is_pinned(p);
      open = n->pairing_open_;
      bool pairing = n->pair_dial_.count(p) && n->pair_dial_.at(p) > 0;
      suppressed = n->no_reconnect_.count(p) && !(d == p2p::Direction::outbound && pairing);
    }
    const char* reason = "ok";
    bool ok = true;
    if (suppressed) {
      ok = false;
      reason = "disconnected";
    } else if (d == p2p::Direction::inbound && !pinned && !open) {
      ok = false;
      reason = "inbound-unpinned";
    }
    dlog("gater: secured dir={} peer={} pinned={} pairingOpen={} suppressed={} → {} ({})", dir_word(d), short_peer(p),
         bool_text(pinned), bool_text(open), bool_text(suppressed), allow_word(ok), reason);
    return ok;
  }

 private:
  std::weak_ptr<Node> n_;
};

// Protects the connections of paired devices from trimming.
class ProtectNotifiee final : public p2p::Notifiee {
 public:
  explicit ProtectNotifiee(std::weak_ptr<Node> n) : n_(std::move(n)) {}
  void connected(const std::shared_ptr<p2p::Conn>& c) override {
    auto n = n_.lock();
    if (n && n->connmgr_ && n->is_pinned(c->remote_peer())) n->connmgr_->protect(c->remote_peer(), std::string(kPinnedTag));
  }
  void disconnected(const std::shared_ptr<p2p::Conn>& c) override {
    auto n = n_.lock();
    if (n && n->connmgr_ && n->host_->conns_to_peer(c->remote_peer()).empty())
      n->connmgr_->unprotect(c->remote_peer(), std::string(kPinnedTag));
  }

 private:
  std::weak_ptr<Node> n_;
};

// Logs every connection and tracks the link state of paired devices.
class LinkNotifiee final : public p2p::Notifiee {
 public:
  explicit LinkNotifiee(std::weak_ptr<Node> n) : n_(std::move(n)) {}
  void connected(const std::shared_ptr<p2p::Conn>& c) override {
    auto n = n_.lock();
    if (!n) return;
    dlog("{}", conn_opened_line(view_of(*c)));
    PeerId p = c->remote_peer();
    if (!n->is_pinned(p)) return;
    n->note_device_state(p, "");
    if (c->limited()) return;
    std::weak_ptr<Node> w = n;
    n->tasks_.spawn([w, p](const base::Context& ctx) {
      if (ctx.wait_for(kSupersedeDelay)) return;
      if (auto n = w.lock()) n->close_superseded_limited(p);
    });
  }
  void disconnected(const std::shared_ptr<p2p::Conn>& c) override {
    auto n = n_.lock();
    if (!n) return;
    std::string reason = n->take_local_close(*c);
    dlog("{}", conn_closed_line(view_of(*c), reason, n->now()));
    if (n->is_pinned(c->remote_peer())) n->note_device_state(c->remote_peer(), reason);
  }

 private:
  std::weak_ptr<Node> n_;
};

class ConnNotifiee final : public p2p::Notifiee {
 public:
  explicit ConnNotifiee(std::function<void()> cb) : cb_(std::move(cb)) {}
  void connected(const std::shared_ptr<p2p::Conn>&) override {
    if (cb_) cb_();
  }
  void disconnected(const std::shared_ptr<p2p::Conn>&) override {
    if (cb_) cb_();
  }

 private:
  std::function<void()> cb_;
};

Node::Node(fs::path state_dir, bool local_only, NodeOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : base::system_clock()),
      state_dir_(std::move(state_dir)),
      local_only_(local_only),
      writer_(state_dir_),
      corr_(clock_),
      bg_(base::with_cancel(base::Context::background())) {}

Node::~Node() { (void)close(); }

Result<std::shared_ptr<Node>> new_node(const fs::path& state_dir, bool local_only) {
  return new_node_with_options(state_dir, local_only, NodeOptions{});
}

Result<std::shared_ptr<Node>> new_node_with_options(const fs::path& state_dir, bool local_only, NodeOptions opts) {
  if (auto e = base::make_private_dir(state_dir)) return base::wrap("state dir", e);
  auto key = load_identity(state_dir);
  if (!key) return key.error();

  std::shared_ptr<Node> n(new Node(state_dir, local_only, std::move(opts)));
  std::string host = n->opts_.host_name ? *n->opts_.host_name : os::host_name().value_or("");
  n->name_ = device_name(host, n->opts_.demo);
  n->started_at_ = n->now();
  n->appid_ = load_app_id(state_dir);
  {
    std::lock_guard lk(n->recon_.mu);
    n->recon_.init_locked(n->now());
  }

  n->connmgr_ = std::make_shared<p2p::ConnManager>(32, 128, std::chrono::seconds(60), n->clock_);
  p2p::Limits limits = p2p::auto_scaled_default_limits();
  limits.peer_default.conns = 32;
  limits.peer_default.conns_inbound = 16;
  limits.peer_default.conns_outbound = 32;
  limits.peer_default.fd = 24;

  p2p::HostConfig cfg;
  cfg.key = *key;
  for (const auto& t : n->opts_.listen) {
    auto m = p2p::Multiaddr::parse(t);
    if (!m) return base::wrap("libp2p host", m.error());
    cfg.listen.push_back(*m);
  }
  cfg.rcmgr = std::make_shared<p2p::ResourceManager>(limits);
  cfg.connmgr = n->connmgr_;
  cfg.gater = std::make_shared<NodeGater>(n);
  cfg.clock = n->clock_;
  cfg.agent_version = "tarnel/" + std::string("4.20.57");
  load_served_relays(state_dir);
  if (!local_only) n->configure_internet(cfg);
  std::weak_ptr<Node> weak = n;
  cfg.addrs_factory = [weak](std::vector<p2p::Multiaddr> addrs) {
    auto node = weak.lock();
    if (!node) return addrs;
    // Mapped external addresses of the NAT gateway join the host's own.
    for (auto& m : node->nat_mapped_addrs()) addrs.push_back(std::move(m));
    return node->publish_addrs(std::move(addrs));
  };
  auto h = p2p::make_basic_host(std::move(cfg));
  if (!h) return base::wrap("libp2p host", h.error());
  n->host_ = *h;
  n->host_->add_notifiee(std::make_shared<ProtectNotifiee>(n));
  n->host_->add_notifiee(std::make_shared<LinkNotifiee>(n));
  n->handlers_ = std::make_unique<p2p::BlockingHandlers>(n->host_);
  std::weak_ptr<p2p::BasicHost> wh = n->host_;
  n->set_interface_addr_source([wh]() -> Result<std::vector<p2p::Multiaddr>> {
    auto h = wh.lock();
    if (!h) return Error::make("host closed");
    return h->interface_listen_addrs();
  });
  if (!local_only) {
    // The DHT client, and its bootstrap on a task of the node's.
    p2p::kad::Config kc;
    if (n->opts_.bootstrap_peers) {
      for (const auto& t : *n->opts_.bootstrap_peers) {
        auto m = p2p::Multiaddr::parse(t);
        if (!m) {
          (void)n->host_->close();
          return base::wrap("libp2p host", m.error());
        }
        kc.bootstrap_peers.push_back(*m);
      }
    } else {
      kc.bootstrap_peers = p2p::kad::default_bootstrap_peers();
    }
    kc.refresh_interval = std::chrono::hours(1);
    n->start_internet();
    auto peers = kc.bootstrap_peers;
    n->dht_ = p2p::kad::Dht::make(n->host_, std::move(kc));
    n->disc_ = std::make_unique<p2p::kad::RoutingDiscovery>(n->dht_);
    std::weak_ptr<Node> wd = n;
    n->tasks_.spawn([wd, peers](const base::Context& ctx) {
      if (auto node = wd.lock()) node->bootstrap_dht(ctx, peers);
    });
  }
  if (n->opts_.mdns) {
    std::weak_ptr<Node> wn = n;
    auto mo = p2p::mdns::options_for_host(n->host_, "orvane-tarnel", [wn](const p2p::PeerInfo& pi) {
      if (auto node = wn.lock()) node->handle_peer_found(pi);
    });
    if (n->opts_.mdns_interfaces) mo.interfaces = n->opts_.mdns_interfaces;
    auto svc = std::make_unique<p2p::mdns::MdnsService>(std::move(mo));
    if (auto e = svc->start()) {
      (void)n->host_->close();
      return base::wrap("mdns", e);
    }
    std::lock_guard lk(n->mu_);
    n->mdns_svc_ = std::move(svc);
  }
  if (!local_only)
    ilog("node: internet features on: NAT port mapping{}, AutoNAT, hole punching, circuit relays, automatic relays, DHT",
         n->opts_.nat_mapping ? "" : " (off)");
  n->load_pinned();
  return n;
}

// Bootstraps the DHT, then connects each bootstrap peer within 20 s; the
// outcomes are not needed.
void Node::bootstrap_dht(const base::Context& ctx, std::vector<p2p::Multiaddr> peers) {
  (void)host_->run_blocking(dht_->bootstrap(ctx));
  for (const auto& m : peers) {
    auto id = m.peer_id();
    if (!id || ctx.done()) continue;
    std::weak_ptr<Node> w = weak_from_this();
    p2p::PeerInfo pi{*id, {m.without_peer_id()}};
    tasks_.spawn([w, pi](const base::Context& c) {
      auto n = w.lock();
      if (!n) return;
      auto [tc, cancel] = base::with_timeout(c, std::chrono::seconds(20));
      (void)n->host_->run_blocking(n->host_->connect(tc, pi));
      cancel();
    });
  }
}

Error Node::close() {
  if (closed_.exchange(true)) return Error();
  bg_.second();
  std::unique_ptr<p2p::mdns::MdnsService> svc;
  {
    std::lock_guard lk(mu_);
    svc = std::move(mdns_svc_);
  }
  if (svc) svc->close();
  if (dht_) dht_->close();
  if (autonat_) autonat_->close();
  std::shared_ptr<p2p::nat::NatManager> nat;
  {
    std::lock_guard lk(nat_mu_);
    nat = nat_;
  }
  if (nat) nat->close();
  if (handlers_) handlers_->close();
  tasks_.close();
  return host_ ? host_->close() : Error();
}

// ---- own identity and host

void Node::set_version(std::string v) {
  std::lock_guard lk(mu_);
  version_ = std::move(v);
}
void Node::set_product(std::string p) {
  std::lock_guard lk(mu_);
  product_ = std::move(p);
}
void Node::set_caps(std::vector<std::string> caps) {
  std::lock_guard lk(mu_);
  local_caps_ = std::move(caps);
}
std::vector<std::string> Node::my_caps() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> v{"clip_receipt"};
  v.insert(v.end(), local_caps_.begin(), local_caps_.end());
  return v;
}

bool Node::is_connected(const PeerId& p) const {
  return host_->connectedness(p) == p2p::Connectedness::connected;
}

BandwidthFigures Node::bandwidth() const {
  auto s = host_->bandwidth().totals();
  return {static_cast<int64_t>(s.total_in), static_cast<int64_t>(s.total_out), s.rate_in, s.rate_out};
}
BandwidthFigures Node::bandwidth_for_peer(const PeerId& p) const {
  auto s = host_->bandwidth().for_peer(p);
  return {static_cast<int64_t>(s.total_in), static_cast<int64_t>(s.total_out), s.rate_in, s.rate_out};
}

// ---- peer metadata: stored when not empty; the file is written after the lock

namespace {
// Stores a non-empty value; true when it differs from the stored one.
template <class M, class V>
bool store_changed(M& m, const PeerId& p, const V& v) {
  auto& slot = m[p];
  bool changed = slot != v;
  slot = v;
  return changed;
}
}  // namespace

void Node::set_peer_version(const PeerId& p, const std::string& v) {
  if (v.empty()) return;
  bool changed;
  {
    std::lock_guard lk(mu_);
    changed = store_changed(trust_.versions, p, v);
  }
  if (changed) persist_meta();
}
void Node::set_peer_product(const PeerId& p, const std::string& v) {
  if (v.empty()) return;
  bool changed;
  {
    std::lock_guard lk(mu_);
    changed = store_changed(trust_.products, p, v);
  }
  if (changed) persist_meta();
}
void Node::set_peer_caps(const PeerId& p, const std::vector<std::string>& caps) {
  if (caps.empty()) return;
  bool changed;
  {
    std::lock_guard lk(mu_);
    changed = store_changed(trust_.caps, p, caps);
  }
  if (changed) persist_meta();
}
void Node::set_peer_app_id(const PeerId& p, const std::string& v) {
  if (v.empty()) return;
  {
    std::lock_guard lk(mu_);
    trust_.appids[p] = v;
  }
  persist_meta();
}

namespace {
template <class M>
std::string lookup(const M& m, const PeerId& p) {
  auto it = m.find(p);
  return it == m.end() ? std::string() : it->second;
}
}  // namespace

std::string Node::peer_version(const PeerId& p) const {
  std::lock_guard lk(mu_);
  return lookup(trust_.versions, p);
}
std::string Node::peer_product(const PeerId& p) const {
  std::lock_guard lk(mu_);
  return lookup(trust_.products, p);
}
std::string Node::peer_app_id(const PeerId& p) const {
  std::lock_guard lk(mu_);
  return lookup(trust_.appids, p);
}
bool Node::peer_has_cap(const PeerId& p, const std::string& cap) const {
  std::lock_guard lk(mu_);
  auto it = trust_.caps.find(p);
  return it != trust_.caps.end() && std::find(it->second.begin(), it->second.end(), cap) != it->second.end();
}

// ---- pausing and the pairing window

void Node::pause() {
  std::lock_guard lk(mu_);
  paused_ = true;
}
void Node::resume() {
  std::lock_guard lk(mu_);
  paused_ = false;
}
bool Node::paused() const {
  std::lock_guard lk(mu_);
  return paused_;
}
void Node::set_peer_paused(const PeerId& p, bool paused) {
  std::lock_guard lk(mu_);
  if (paused) paused_peers_[p] = true;
  else paused_peers_.erase(p);
}
bool Node::peer_paused_by_us(const PeerId& p) const {
  std::lock_guard lk(mu_);
  return paused_peers_.count(p) > 0;
}
bool Node::paused_for(const PeerId& p) const {
  std::lock_guard lk(mu_);
  return paused_ || paused_peers_.count(p) > 0;
}
void Node::set_clipboard_paused(bool paused) {
  bool changed;
  {
    std::lock_guard lk(mu_);
    changed = clip_paused_ != paused;
    clip_paused_ = paused;
  }
  if (changed) ilog("clip: sharing {} on this device (send and receive) by the user", paused ? "PAUSED" : "RESUMED");
}
bool Node::clipboard_paused() const {
  std::lock_guard lk(mu_);
  return clip_paused_;
}
// Advertising the connecting code comes with the internet features.
void Node::open_for_pairing() {
  std::lock_guard lk(mu_);
  pairing_open_ = true;
}
void Node::close_pairing() {
  std::lock_guard lk(mu_);
  pairing_open_ = false;
}
bool Node::pairing_open() const {
  std::lock_guard lk(mu_);
  return pairing_open_;
}

// ---- disconnect and reconnect suppression

Error Node::disconnect(const PeerId& p) {
  {
    std::lock_guard lk(mu_);
    no_reconnect_[p] = true;
  }
  return close_peer_because(p, std::string(kCloseUserDisconnect));
}

Error Node::close_peer_because(const PeerId& p, const std::string& reason) {
  for (const auto& c : host_->conns_to_peer(p)) mark_local_close(*c, reason);
  host_->close_peer(p);
  return Error();
}

void Node::allow_reconnect(const PeerId& p) {
  std::lock_guard lk(mu_);
  no_reconnect_.erase(p);
}
bool Node::reconnect_suppressed(const PeerId& p) const {
  std::lock_guard lk(mu_);
  return no_reconnect_.count(p) > 0;
}
bool Node::dial_blocked(const PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = pair_dial_.find(p);
  return no_reconnect_.count(p) > 0 && (it == pair_dial_.end() || it->second <= 0);
}

// ---- net-quiet gate

void Node::set_net_quiet(bool on) {
  {
    std::lock_guard lk(mu_);
    if (net_quiet_ == on) return;
    net_quiet_ = on;
  }
  if (on) {
    ilog("net-quiet: ON — discovery spend held by the app's network gate (LAN, heartbeats, broker beat and user "
         "actions still run)");
  } else {
    ilog("net-quiet: OFF — discovery resumes on the fast cadence");
    kick_reconnect();
  }
}

void Node::note_user_activity() {
  constexpr auto kWindow = std::chrono::minutes(2);
  bool in_force;
  {
    std::lock_guard lk(mu_);
    in_force = net_quiet_ && !(now() < user_active_until_);
    user_active_until_ = now() + kWindow;
  }
  if (in_force) {
    ilog("net-quiet: lifted for {} — the user is acting", base::go_duration(kWindow));
    kick_reconnect();
  }
}

bool Node::net_quiet() const {
  std::lock_guard lk(mu_);
  return net_quiet_ && !(now() < user_active_until_);
}

void Node::kick_reconnect() { (void)reconnect_kick_.try_push(true); }

void Node::set_on_connection_change(std::function<void()> cb) {
  host_->add_notifiee(std::make_shared<ConnNotifiee>(std::move(cb)));
}

// ---- trust list

void Node::write_snapshot(const TrustSnapshot& s) { (void)writer_.write(s); }

void Node::load_pinned() {
  auto loaded = load_trust_list(state_dir_, host_->id());
  {
    std::lock_guard lk(mu_);
    trust_ = std::move(loaded.list);
  }
  if (loaded.removed_self) persist_pinned();
}

void Node::pin(const PeerId& p, const std::string& name) {
  if (p == host_->id()) return;
  {
    std::lock_guard lk(mu_);
    trust_.pinned.insert(p);
    if (!name.empty()) trust_.names[p] = name;
    no_reconnect_.erase(p);
  }
  persist_pinned();
  note_device_state(p, "paired");
}

bool Node::is_pinned(const PeerId& p) const {
  std::lock_guard lk(mu_);
  return trust_.is_pinned(p);
}

void Node::persist_pinned() {
  TrustSnapshot s;
  {
    std::lock_guard lk(mu_);
    s = writer_.snapshot_pinned(trust_);
  }
  write_snapshot(s);
}

void Node::persist_meta() {
  TrustSnapshot s;
  {
    std::lock_guard lk(mu_);
    s = writer_.snapshot_meta(trust_);
  }
  write_snapshot(s);
}

std::string Node::name_of(const PeerId& p) const {
  std::lock_guard lk(mu_);
  return lookup(trust_.names, p);
}

std::vector<PairedDevice> Node::list_paired() const {
  std::vector<PairedDevice> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& p : trust_.pinned) {
      if (p == host_->id()) continue;
      PairedDevice d;
      d.id = p;
      d.name = lookup(trust_.names, p);
      d.version = lookup(trust_.versions, p);
      d.product = lookup(trust_.products, p);
      auto pp = peers_paused_.find(p);
      d.paused = pp != peers_paused_.end() && pp->second;
      auto caps = trust_.caps.find(p);
      d.collab_sync = collab_sync(d.product, caps == trust_.caps.end() ? std::vector<std::string>{} : caps->second);
      auto lb = last_beat_.find(p);
      d.last_beat_unix =
          lb == last_beat_.end() ? 0
                                : std::chrono::duration_cast<std::chrono::seconds>(lb->second.time_since_epoch()).count();
      d.awaiting_confirm = awaiting_.count(p) > 0;
      out.push_back(std::move(d));
    }
  }
  for (auto& d : out) {
    d.connected = is_connected(d.id);
    d.confirm = confirmation_code(d.id);
    if (d.connected) {
      auto det = conn_detail_of(d.id);
      if (det.found) {
        d.ip = det.ip;
        d.transport = det.transport;
        d.over_lan = det.over_lan;
        d.relayed = det.relayed;
      }
    }
    auto bw = bandwidth_for_peer(d.id);
    d.rate_in = bw.rate_in;
    d.rate_out = bw.rate_out;
    d.total_in = bw.total_in;
    d.total_out = bw.total_out;
    if (d.name.empty()) d.name = short_peer(d.id);
  }
  sort_paired(out);
  return out;
}

Error Node::unpair(const PeerId& p) {
  ilog("pair: unpair self={} peer={} name={} → forgotten", log_peer(host_->id().to_string()), log_peer(p.to_string()),
       base::go_quote(name_of(p)));
  {
    std::lock_guard lk(mu_);
    trust_.pinned.erase(p);
    trust_.names.erase(p);
    trust_.products.erase(p);
    trust_.versions.erase(p);
    trust_.caps.erase(p);
    no_reconnect_[p] = true;
    peer_shares_.erase(p);
  }
  persist_pinned();
  persist_meta();
  return close_peer_because(p, std::string(kCloseUnpaired));
}

std::string Node::confirmation_code(const PeerId& p) const { return confirm_code(host_->id(), p); }

// ---- link state

std::vector<std::shared_ptr<p2p::Conn>> Node::live_conns(const PeerId& p) const {
  std::vector<std::shared_ptr<p2p::Conn>> v;
  for (auto& c : host_->conns_to_peer(p))
    if (!c->is_closed()) v.push_back(c);
  return v;
}

bool Node::has_usable_conn(const PeerId& p) const { return tarnel::has_usable_conn(live_views(live_conns(p))); }

void Node::note_device_state(const PeerId& p, const std::string& reason) {
  if (!is_pinned(p)) return;
  std::string state(device_state_of(live_views(live_conns(p))));
  std::optional<DeviceTransition> t;
  {
    std::lock_guard lk(recon_.mu);
    t = note_device_state_locked(recon_, p, state, reason, now());
  }
  if (t) ilog("{}", device_line(p.to_string(), *t));
}

std::optional<DeviceNote> Node::device_note(const PeerId& p) {
  std::lock_guard lk(recon_.mu);
  auto it = recon_.device.find(p);
  if (it == recon_.device.end()) return std::nullopt;
  return it->second;
}

void Node::mark_local_close(const p2p::Conn& c, const std::string& reason) {
  std::lock_guard lk(recon_.mu);
  recon_.local_close.mark(std::to_string(c.id()), reason);
}

std::string Node::take_local_close(const p2p::Conn& c) {
  std::lock_guard lk(recon_.mu);
  return recon_.local_close.take(std::to_string(c.id()));
}

void Node::close_superseded_limited(const PeerId& p) {
  auto conns = live_conns(p);
  auto views = live_views(conns);
  auto best = best_conn_index(views);
  if (!best || views[*best].limited) return;
  auto idx = superseded_limited(views);
  for (size_t i : idx) {
    for (auto& c : conns)
      if (std::to_string(c->id()) == views[i].id) {
        mark_local_close(*c, std::string(kCloseSuperseded));
        c->close();
      }
  }
  if (!idx.empty()) ilog("{}", superseded_line(p.to_string(), idx.size(), views[*best].remote));
}

ConnDetail Node::conn_detail_of(const PeerId& p) const { return conn_detail(live_views(live_conns(p))); }

void Node::log_link_summaries() {
  if (!info_logging_enabled()) return;
  std::vector<PeerId> peers;
  {
    std::lock_guard lk(mu_);
    peers.assign(trust_.pinned.begin(), trust_.pinned.end());
  }
  for (const auto& p : peers) {
    auto views = live_views(live_conns(p));
    std::string state = views.empty() ? std::string(kLinkDown) : link_state(views);
    auto line = link_summary_due(corr_, p.to_string(), state, now(), host_->peerstore().latency_ewma(p));
    if (line) ilog("{}", *line);
  }
}

// ---- log lines that name the node

void Node::set_support_identity(std::string app_ver, std::string app_id) {
  corr_.set_support_identity(std::move(app_ver), std::move(app_id));
}

std::string Node::session_header(const std::string& reason) const {
  auto [ver, id] = corr_.support_identity();
  if (ver.empty()) {
    std::lock_guard lk(mu_);
    ver = version_;
  }
  if (ver.empty()) ver = "-";
  std::vector<std::string> paired;
  for (const auto& d : list_paired()) paired.push_back(d.id.to_string() + ":" + d.name);
  std::sort(paired.begin(), paired.end());
  std::string joined;
  for (size_t i = 0; i < paired.size(); ++i) joined += (i ? "," : "") + paired[i];
  // The local offset from UTC, as +05:30.
  std::time_t t = std::chrono::system_clock::to_time_t(now());
  std::tm local{};
  localtime_r(&t, &local);
  long off = local.tm_gmtoff / 60;
  std::string tz = fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
  std::string h = "session: app=" + ver;
  if (!id.empty()) h += " appid=" + id;
  h += fmt::format(" peer={} tz={} paired=[{}] reason={}", host_->id().to_string(), tz, joined, reason);
  return h;
}

void Node::log_session_header(const std::string& reason) const { ilog("{}", session_header(reason)); }

std::string Node::startup_summary() const {
  std::vector<std::string> addrs;
  for (const auto& a : host_->addrs()) addrs.push_back(a.to_string());
  std::string id = host_->id().to_string();
  return fmt::format("tarnel started — id …{} ({}), listening on {}", log_peer(id), id, base::go_list(addrs));
}

std::function<void()> Node::track_share_stream(const std::string& role, const std::string& proto, const PeerId& peer,
                                             const std::vector<std::string>& share_names) {
  std::string key = role + "|" + proto + "|" + peer.to_string();
  bool fresh = false;
  {
    std::lock_guard lk(corr_.mu);
    auto [it, inserted] = corr_.shares.try_emplace(key);
    if (inserted) it->second.opened = now();
    fresh = inserted;
    it->second.streams++;
    it->second.total++;
  }
  std::string self = log_peer(host_->id().to_string()), other = log_peer(peer.to_string());
  if (fresh) {
    if (role == "serve") {
      std::string names;
      for (size_t i = 0; i < share_names.size(); ++i) names += (i ? "," : "") + share_names[i];
      ilog("share: session OPEN role=serve proto={} self={} peer={} shares=[{}]", proto, self, other, names);
    } else {
      ilog("share: session OPEN role=client proto={} self={} peer={}", proto, self, other);
    }
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Node> w = weak_from_this();
  return [w, once, key, role, proto, self, other] {
    if (once->exchange(true)) return;
    auto n = w.lock();
    if (!n) return;
    std::optional<ShareSession> ended;
    {
      std::lock_guard lk(n->corr_.mu);
      auto it = n->corr_.shares.find(key);
      if (it == n->corr_.shares.end()) return;
      if (--it->second.streams == 0) {
        ended = it->second;
        n->corr_.shares.erase(it);
      }
    }
    if (ended)
      ilog("share: session CLOSE role={} proto={} self={} peer={} streams={} dur={}", role, proto, self, other,
           ended->total, base::go_duration(base::round_seconds(n->now() - ended->opened)));
  };
}

}  // namespace tarnel
