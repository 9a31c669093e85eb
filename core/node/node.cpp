/*
 * Builds a peer-to-peer node from a private state folder: it loads or creates the device key and
 * app id, builds a libp2p host with a connection gater, resource limits and connection manager,
 * then wires the node's services to each other through callbacks. Most callbacks hold weak
 * pointers to the node, host or net service, or raw pointers to services the node owns, so
 * construction order matters: a callback may name a service built later, but only after that
 * service exists can anything call it. `close` stops loops and discovery first and the host last.
 * The node's own methods (disconnect, unpair, dial, sharing, listings, session header) each span
 * several services.
 */
#include "core/node/node.h"

#include <sodium.h>

#include <algorithm>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/gotext.h"
#include "base/statefile.h"
#include "base/version.h"
#include "core/clipboard/service.h"
#include "core/demo/demo.h"
#include "core/clipboard/shadow.h"
#include "core/discovery/kad_routing.h"
#include "core/discovery/mdnsslot.h"
#include "core/discovery/rendezvous.h"
#include "core/discovery/sightings.h"
#include "core/env/env.h"
#include "core/link/heartbeat.h"
#include "core/link/links.h"
#include "core/link/reconnect.h"
#include "core/link/upgrade.h"
#include "core/net/netwatch.h"
#include "core/net/service.h"
#include "core/offers/offers.h"
#include "core/pairing/connect.h"
#include "core/pairing/pairingcode.h"
#include "core/pairing/service.h"
#include "core/shares/service.h"
#include "core/sync/service.h"
#include "core/trust/store.h"
#include "core/wire/host_peers.h"
#include "os/os.h"
#include "p2p/core/errors.h"
#include "p2p/kad/discovery.h"

namespace tarnel {

using base::Error;
using base::Result;

namespace {

// Loads the identity, making one only when the file does not exist. A file that
// exists but can't be read or decoded fails: replacing it would lose the
// device's identity and every pairing.
Result<p2p::PrivateKey> load_identity(const fs::path& dir) {
  fs::path f = dir / std::string(kIdentityFile);
  auto data = base::read_file(f);
  if (data) {
    auto key = p2p::PrivateKey::unmarshal(*data);
    if (!key) return base::wrap(std::string(kIdentityFile), key.error());
    return key;
  }
  if (!base::is(data.error(), base::errNotExist)) return base::wrap(std::string(kIdentityFile), data.error());
  auto key = p2p::PrivateKey::generate();
  if (!key) return key.error();
  // The new key is written to disk before it is returned, so a failed write stops startup rather
  // than running with a key the next start would not find.
  if (auto e = base::write_private_atomic(f, key->marshal(), base::TempStyle::kUnique))
    return base::wrap(std::string(kIdentityFile), e);
  return key;
}

// Reads the app id from its file, trimmed of spaces, and makes a new random one when the file is
// missing or its content is too short.
std::string load_app_id(const fs::path& dir) {
  fs::path f = dir / std::string(kAppIDFile);
  if (auto data = base::read_file(f)) {
    std::string t(base::trim_ascii_space(base::to_string(*data)));
    // Content under 16 characters, an empty file for instance, is treated like a missing file and
    // replaced.
    if (t.size() >= 16) return t;
  }
  uint8_t raw[16];
  randombytes_buf(raw, sizeof raw);
  // 16 random bytes hex-encode to 32 characters, which passes the 16-character check on the next
  // load. A write that fails is not reported, and the id is still used for this run.
  std::string id = base::hex_encode(base::BytesView(raw, sizeof raw));
  (void)base::write_private_in_place(f, base::as_bytes(id));
  return id;
}

// Words for the gater's debug log lines.
std::string dir_word(p2p::Direction d) { return d == p2p::Direction::inbound ? "inbound" : "outbound"; }
const char* allow_word(bool ok) { return ok ? "ALLOW" : "REJECT"; }
const char* bool_text(bool b) { return b ? "true" : "false"; }

// The state folder and its files are this user's alone: one of another user
// is refused, one others may write is made owner-only.
Error check_state_dir(const fs::path& dir) {
  if (auto t = base::ensure_private(dir, true); !t) return base::wrap("state dir", t.error());
  else if (*t) ilog("state: {} was open to other users — made owner-only", dir.string());
  // Each named state file gets the same check. A file's error is returned as it is, without the
  // "state dir" wrap the folder's error gets.
  for (std::string_view name : {kIdentityFile, kAppIDFile, kPinnedFile, kPairedNamesFile, kPairedMetaFile, kRelaysFile}) {
    fs::path f = dir / std::string(name);
    auto t = base::ensure_private(f, false);
    if (!t) return t.error();
    if (*t) ilog("state: {} was open to other users — made owner-only", f.string());
  }
  return Error();
}

}  // namespace

// Picks the name shown to other devices: a fixed name in demo mode, or else the trimmed host name
// without a trailing ".local", so "Work-Mac.local" becomes "Work-Mac".
std::string device_name(std::string host_name, bool demo) {
  if (demo) return "Demo Mac";
  std::string n(base::trim_ascii_space(host_name));
  // ".local" is 6 characters, so size > 5 means the suffix fits. A bare ".local" becomes empty and
  // then falls back to "Device".
  if (n.size() > 5 && n.ends_with(".local")) n.resize(n.size() - 6);
  return n.empty() ? "Device" : n;
}

// The connection gater over the node's state and trust store (both built
// before the host).
class NodeGater final : public p2p::ConnectionGater {
 public:
  // Holds the node weakly, so once the node is gone every check below refuses.
  explicit NodeGater(std::weak_ptr<Node> n) : n_(std::move(n)) {}
  bool intercept_peer_dial(const PeerId& p) override {
    auto n = n_.lock();
    if (!n) return false;
    bool pinned = n->trust_->is_pinned(p), blocked = n->state_->dial_blocked(p);
    dlog("gater: dial-peer {} pinned={} suppressed={} → {}", short_peer(p), bool_text(pinned), bool_text(blocked),
         allow_word(!blocked));
    // Only the dial block decides here. Whether the peer is pinned is logged, but an unpinned peer
    // may still be dialled.
    return !blocked;
  }

  bool intercept_addr_dial(const PeerId& p, const p2p::Multiaddr&) override {
    auto n = n_.lock();
    return n && !n->state_->dial_blocked(p);
  }
  bool intercept_secured(p2p::Direction d, const PeerId& p, const p2p::ConnAddrs&) override {
    auto n = n_.lock();
    if (!n) return false;
    // The window is read before the trust list: a pairing trusts its peer
    // before it closes the window, so a closed window seen here means the
    // new pairing is visible too.
    bool open = n->state_->pairing_open();
    bool pinned = n->trust_->is_pinned(p);
    // Suppression is asked with the direction, as true for outbound, so the state can treat the
    // two directions differently.
    bool suppressed = n->state_->connection_suppressed(p, d == p2p::Direction::outbound);
    const char* reason = "ok";
    bool ok = true;
    if (suppressed) {
      ok = false;
      reason = "disconnected";
    } else if (d == p2p::Direction::inbound && !pinned && !open) {
      ok = false;
      reason = "inbound-unpinned";
    }
    dlog("gater: secured dir={} peer={} pinned={} pairingOpen={} suppressed={} → {} ({})", dir_word(d),
         short_peer(p), bool_text(pinned), bool_text(open), bool_text(suppressed), allow_word(ok), reason);
    return ok;
  }

 private:
  std::weak_ptr<Node> n_;
};

// Protects the connections of paired devices from trimming, and hands the
// connection events to the links service.
class NodeNotifiee final : public p2p::Notifiee {
 public:
  explicit NodeNotifiee(std::weak_ptr<Node> n) : n_(std::move(n)) {}
  void connected(const std::shared_ptr<p2p::Conn>& c) override {
    auto n = n_.lock();
    if (!n) return;
    // Protection is tagged, so the connection manager's trimming skips this peer's connections
    // until the tag is removed.
    if (n->connmgr_ && n->trust_->is_pinned(c->remote_peer()))
      n->connmgr_->protect(c->remote_peer(), std::string(kPinnedTag));
    n->links_->on_connected(view_of(*c));
  }
  void disconnected(const std::shared_ptr<p2p::Conn>& c) override {
    auto n = n_.lock();
    if (!n) return;
    // Protection is removed only when the peer's last connection closes. With two connections
    // open, the first one closing keeps the tag.
    if (n->connmgr_ && n->host_->conns_to_peer(c->remote_peer()).empty())
      n->connmgr_->unprotect(c->remote_peer(), std::string(kPinnedTag));
    n->links_->on_disconnected(view_of(*c));
  }

 private:
  std::weak_ptr<Node> n_;
};

// Calls one callback, with no arguments, on every connection opened or closed for any peer.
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

// The clock and timers fall back to the system ones when the options leave them unset. Only state,
// trust and the work queue are made here; new_node_with_options builds the host and the services.
Node::Node(fs::path state_dir, bool local_only, NodeOptions opts, const PeerId& self, std::string name,
           std::string app_id)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : base::system_clock()),
      timers_(opts_.timers ? opts_.timers : std::make_shared<base::SystemTimers>()),
      state_dir_(std::move(state_dir)),
      local_only_(local_only),
      corr_(clock_),
      state_(std::make_unique<NodeState>(clock_, std::move(name), std::move(app_id))),
      trust_(std::make_unique<TrustStore>(state_dir_, self)),
      work_(std::make_unique<Work>(timers_)) {}

// close is a no-op once it has run, so an earlier explicit close followed by destruction is fine.
Node::~Node() { (void)close(); }

// Bundles the shared pieces every service gets. The const_cast lets services write correlation
// state even through a const node.
ServiceEnv Node::env() const {
  return ServiceEnv{peers_, clock_, state_dir_, const_cast<CorrState*>(&corr_), trust_.get(), state_.get(),
                    work_.get()};
}

namespace {

// The node's multicast-DNS service as its slot holds it.
class RunningMdns final : public MdnsRunning {
 public:
  // Wraps a started multicast-DNS service in the interface the mDNS slot holds.
  explicit RunningMdns(std::unique_ptr<p2p::mdns::MdnsService> s) : s_(std::move(s)) {}
  void close() override { s_->close(); }

 private:
  std::unique_ptr<p2p::mdns::MdnsService> s_;
};

// Starts the service. If start fails, its error is returned and the service is dropped.
Result<std::unique_ptr<MdnsRunning>> start_mdns(p2p::mdns::Options mo) {
  auto svc = std::make_unique<p2p::mdns::MdnsService>(std::move(mo));
  if (auto e = svc->start()) return e;
  return std::unique_ptr<MdnsRunning>(std::make_unique<RunningMdns>(std::move(svc)));
}

}  // namespace

// Same as new_node_with_options with default options.
Result<std::shared_ptr<Node>> new_node(const fs::path& state_dir, bool local_only) {
  return new_node_with_options(state_dir, local_only, NodeOptions{});
}

Result<std::shared_ptr<Node>> new_node_with_options(const fs::path& state_dir, bool local_only, NodeOptions opts) {
  // The folder is created private and checked before anything is read from it.
  if (auto e = base::make_private_dir(state_dir)) return base::wrap("state dir", e);
  if (auto e = check_state_dir(state_dir)) return e;
  auto key = load_identity(state_dir);
  if (!key) return key.error();
  PeerId self = PeerId::from_public_key(key->public_key());
  // With no host name from the options or the OS, the empty name becomes "Device" in device_name.
  std::string host = opts.host_name ? *opts.host_name : os::host_name().value_or("");
  std::string name = device_name(host, opts.demo);
  std::shared_ptr<Node> n(new Node(state_dir, local_only, std::move(opts), self, name, load_app_id(state_dir)));
  // The trust list before anything that can let a peer in or dial one.
  for (const auto& line : n->trust_->load()) ilog("trust: {}", line);

  n->connmgr_ = std::make_shared<p2p::ConnManager>(32, 128, std::chrono::seconds(60), n->clock_);
  p2p::Limits limits = p2p::auto_scaled_default_limits();
  // Per-peer caps: 32 connections in all, 16 inbound, 32 outbound and 24 file descriptors.
  limits.peer_default.conns = 32;
  limits.peer_default.conns_inbound = 16;
  limits.peer_default.conns_outbound = 32;
  limits.peer_default.fd = 24;

  p2p::HostConfig cfg;
  cfg.key = *key;
  // Each listen string must parse; the first bad one fails startup before any host exists.
  for (const auto& t : n->opts_.listen) {
    auto m = p2p::Multiaddr::parse(t);
    if (!m) return base::wrap("libp2p host", m.error());
    cfg.listen.push_back(*m);
  }
  cfg.rcmgr = std::make_shared<p2p::ResourceManager>(limits);
  // While the pairing window is open unpaired peers come in too: a quarter of
  // the inbound connections (at least one device's own share) stays for
  // paired devices, whatever a crowd of strangers does.
  std::weak_ptr<Node> wpin = n;
  // Slots are max(16, system inbound / 4). With 200 system inbound connections that gives 50, and
  // with 40 it gives max(16, 10) = 16.
  cfg.rcmgr->set_inbound_reserve(p2p::InboundReserve{
      .slots = std::max<int64_t>(limits.peer_default.conns_inbound, limits.system.conns_inbound / 4),
      .favoured = [wpin](const PeerId& p) {
        auto node = wpin.lock();
        return node && node->trust_->is_pinned(p);
      }});
  cfg.connmgr = n->connmgr_;
  // The gater takes the node as a weak pointer, so the host it is given to does not keep the node
  // alive.
  cfg.gater = std::make_shared<NodeGater>(n);
  cfg.clock = n->clock_;
  cfg.agent_version = "tarnel/" + std::string(base::kVersion);
  // The net service is built before the host so that configure_internet can add its internet
  // settings to cfg before the host is made.
  n->net_ = std::make_shared<NetService>(n->env(), n->connmgr_, NetOptions{local_only, n->opts_.nat_mapping});
  if (!local_only) n->net_->configure_internet(cfg);
  std::weak_ptr<NetService> wnet = n->net_;
  // An interface that changed must not leave its old address in the cache.
  cfg.on_interfaces_changed = [wnet] {
    if (auto net = wnet.lock()) net->forget_interface_cache();
  };
  // The host's advertised addresses pass through the net service; once it is gone they pass
  // unchanged.
  cfg.addrs_factory = [wnet](std::vector<p2p::Multiaddr> addrs) {
    auto net = wnet.lock();
    return net ? net->factory(std::move(addrs)) : addrs;
  };
  auto h = p2p::make_basic_host(std::move(cfg));
  if (!h) return base::wrap("libp2p host", h.error());
  n->host_ = *h;
  n->peers_ = std::make_shared<HostPeers>(n->host_);

  // Taken after peers_ is set, so each service built from it below gets the host's peer set.
  ServiceEnv env = n->env();
  n->links_ = std::make_unique<LinkService>(env);
  n->discovery_ = std::make_unique<DiscoveryService>(env, *n->links_);
  PairingOptions po;
  po.demo = n->opts_.demo;
  po.read_timeout = n->opts_.pair_read_timeout;
  if (n->opts_.lan_ipv6_nets) po.lan_ipv6_nets = n->opts_.lan_ipv6_nets;
  DiscoveryService* d = n->discovery_.get();
  po.sighted = [d](const PeerId& p) { return d->sighted(p); };
  std::weak_ptr<Node> wr = n;
  // The rendezvous service is built further down. Until then, and after the node is gone, these
  // calls do nothing.
  po.start_advertising = [wr] {
    if (auto node = wr.lock(); node && node->rendezvous_) node->rendezvous_->start_advertising_code();
  };
  po.stop_advertising = [wr] {
    if (auto node = wr.lock(); node && node->rendezvous_) node->rendezvous_->stop_advertising_code();
  };
  n->pairing_ = std::make_unique<PairingService>(env, *n->links_, std::move(po));
  n->shares_ = std::make_unique<ShareService>(env, *n->links_);
  PairingService* pairing = n->pairing_.get();
  // The heartbeat asks pairing whether a peer is still waiting for confirmation.
  n->heartbeat_ = std::make_unique<HeartbeatService>(
      env, *n->links_, [pairing](const PeerId& p) { return pairing->is_pending_confirm(p); });
  n->clipboard_ = std::make_unique<ClipboardService>(env, n->transfers_);
  // The node's own handlers: the clipboard's, then the heartbeat's.
  ClipboardService* clip = n->clipboard_.get();
  register_handler(env, std::string(kClipboardProtocol), ClipboardService::admission(),
                   [clip](const base::Context& ctx, Stream& s) { clip->handle_clipboard(ctx, s); });
  HeartbeatService* hb = n->heartbeat_.get();
  register_handler(env, std::string(kHeartbeatProtocol), HeartbeatService::admission(),
                   [hb](const base::Context& ctx, Stream& s) { hb->handle_heartbeat(ctx, s); });
  n->offers_ = std::make_unique<OfferService>(env, *n->links_, n->transfers_);
  // Saved offers are loaded, and outbox entries are pruned against the current time, before the
  // clipboard send service is built on top of them.
  n->offers_->load_offers();
  prune_clip_outbox(state_dir, n->clock_->now());
  n->clip_send_ = std::make_unique<ClipSendService>(
      env, *n->links_, *n->offers_, n->transfers_,
      ClipSendOptions{n->opts_.clip_stall, n->opts_.clip_receipt_wait});
  OfferService* offers = n->offers_.get();
  register_handler(env, std::string(kFileFetchProtocol), OfferService::admission(),
                   [offers](const base::Context& ctx, Stream& s) { offers->handle_file_fetch(ctx, s); });
  n->sync_ = std::make_unique<SyncService>(env, *n->links_, n->transfers_, SyncOptions{host});
  SyncService* sync = n->sync_.get();
  register_handler(env, std::string(kSyncProtocol), SyncService::sync_admission(),
                   [sync](const base::Context& ctx, Stream& s) { sync->handle_collab_sync(ctx, s); });
  register_handler(env, std::string(kUpdateProtocol), SyncService::update_admission(),
                   [sync](const base::Context& ctx, Stream& s) { sync->handle_update(ctx, s); });
  // Connection events reach the links service only from here on, after every service and handler
  // above exists.
  n->host_->add_notifiee(std::make_shared<NodeNotifiee>(n));

  std::vector<p2p::Multiaddr> bootstrap;
  if (!local_only) {
    p2p::kad::Config kc;
    if (n->opts_.bootstrap_peers) {
      for (const auto& t : *n->opts_.bootstrap_peers) {
        auto m = p2p::Multiaddr::parse(t);
        // The host is already running at this point, so the node is closed before the parse error
        // is returned.
        if (!m) {
          (void)n->close();
          return base::wrap("libp2p host", m.error());
        }
        kc.bootstrap_peers.push_back(*m);
      }
    } else {
      kc.bootstrap_peers = p2p::kad::default_bootstrap_peers();
    }
    kc.refresh_interval = std::chrono::hours(1);
    // A copy is kept for the bootstrap job, because kc is moved into the DHT.
    bootstrap = kc.bootstrap_peers;
    n->dht_ = p2p::kad::Dht::make(n->host_, std::move(kc));
    // A known device whose addresses expired is looked up in the DHT.
    n->host_->set_peer_routing(n->dht_);
    n->disc_ = std::make_unique<p2p::kad::RoutingDiscovery>(n->dht_);
  }
  // In local-only mode dht_ is still null here.
  n->net_->attach(n->host_, n->dht_);
  RendezvousOptions ro;
  ro.local_only = local_only;
  ro.base_url = rendezvous_base_url();
  // Rendezvous gets code routing only when a DHT exists, and an HTTPS client only when internet
  // features are on.
  if (n->dht_) ro.routing = kad_code_routing(n->host_, n->dht_, n->work_->context());
  if (!local_only) ro.https = new_https_client({n->opts_.rendezvous_timeout, n->opts_.https_ca});
  ro.advertiser = n->opts_.advertiser;
  ro.code = [pairing] { return pairing->code(); };
  NetService* net = n->net_.get();
  ro.reachable_addrs = [net] { return net->reachable_addrs(); };
  ro.apply_served_relays = [net](const std::string& t) { net->apply_served_relays(t); };
  n->rendezvous_ = std::make_unique<RendezvousService>(env, std::move(ro));
  // The rendezvous reporting loop runs only when the options ask for it.
  if (n->opts_.report_loop) n->rendezvous_->start();
  // The network watch, started once everything it republishes through is
  // built; the upgrade's diagnostics read its reachability.
  n->netwatch_ = std::make_unique<NetWatchService>(env, *n->links_, n->net_watch_options());
  ReconnectOptions rco;
  rco.local_only = local_only;
  RendezvousService* rv = n->rendezvous_.get();
  rco.sighting = [d](const PeerId& p) { return d->sighting(p); };
  rco.note_lan_dial = [d](const PeerId& p, bool usable) { d->note_lan_dial(p, usable); };
  rco.auto_detect_on = [rv] { return rv->auto_detect_on(); };
  rco.lookup_peer_entry = [rv](const base::Context& ctx, const PeerId& p) {
    auto e = rv->lookup_peer_entry(ctx, p);
    return ReconnectOptions::PeerEntry{std::move(e.info), e.answered};
  };
  rco.find_peer_on_dht = [rv](const base::Context& ctx, const PeerId& p) { return rv->find_peer_on_dht(ctx, p); };
  rco.wake_clock = os::boot_clock();
  // The link upgrade, called by the reconnect jobs and by sightings. It asks
  // the reconnect service for internet addresses; that service is built
  // right after it and before anything can start an upgrade.
  UpgradeOptions uo;
  uo.local_only = local_only;
  Node* raw = n.get();
  uo.resolve_internet = [raw](const base::Context& ctx, const PeerId& p,
                              const std::function<bool(const p2p::Multiaddr&)>& filter) {
    return raw->reconnect_->resolve_internet_with(ctx, p, filter, std::nullopt);
  };
  uo.note_lan_dial = [d](const PeerId& p, bool usable) { d->note_lan_dial(p, usable); };
  uo.sighted = [d](const PeerId& p) { return d->sighted(p); };
  // The network watch exists from the line above, so the upgrade can always read its reachability.
  uo.reachability = [raw] { return raw->netwatch_->reachability(); };
  n->upgrade_ = std::make_unique<UpgradeService>(env, *n->links_, std::move(uo));
  UpgradeService* up = n->upgrade_.get();
  // One upgrade callback serves both the reconnect service and discovery's sightings.
  auto upgrade = [up](const base::Context& ctx, const PeerId& p, const std::vector<p2p::Multiaddr>& addrs,
                      bool forced, const std::string& trigger) { up->upgrade_limited(ctx, p, addrs, forced, trigger); };
  rco.upgrade_limited = upgrade;
  n->reconnect_ = std::make_unique<ReconnectService>(env, *n->links_, std::move(rco));
  // Discovery gets the upgrade only after the reconnect service exists, since an upgrade asks
  // reconnect for internet addresses.
  d->set_upgrade_limited(upgrade);
  n->heartbeat_->set_stuck_diagnostics([up] { up->log_stuck_diagnostics(); });
  if (n->opts_.reconnect_loop) n->reconnect_->start();
  ConnectOptions co;
  co.demo = n->opts_.demo;
  co.discovered = [d] { return d->discovered(); };
  // Pairing dials through Node::dial, so a blocked peer is refused there too. Once the node is
  // gone it gets errHostClosed.
  co.dial = [wr](const base::Context& ctx, const p2p::PeerInfo& pi) {
    auto node = wr.lock();
    return node ? node->dial(ctx, pi.id, pi.addrs) : Error(p2p::errHostClosed);
  };
  co.find_by_code = [rv](const base::Context& ctx, const std::string& code) { return rv->find_by_code(ctx, code); };
  co.auto_detect_on = [rv] { return rv->auto_detect_on(); };
  co.lookup_rendezvous = [rv](const base::Context& ctx, const std::string& code) {
    return rv->lookup_rendezvous(ctx, code);
  };
  co.reachable_addrs = [net] { return net->reachable_addrs(); };
  n->connect_ = std::make_unique<ConnectService>(env, *n->pairing_, std::move(co));
  n->connect_job_ = std::make_unique<ConnectJob>();
  // Internet features start only when the node is not local-only. The DHT bootstrap runs as a
  // queued job, so startup does not wait for it.
  if (!local_only) {
    n->net_->start_internet();
    // The DHT's bootstrap, on the node's shared work.
    std::weak_ptr<Node> wd = n;
    n->work_->post([wd, bootstrap](const base::Context& ctx) {
      if (auto node = wd.lock()) node->bootstrap_dht(ctx, bootstrap);
    });
  }
  if (n->opts_.mdns) {
    std::weak_ptr<Node> wn = n;
    std::weak_ptr<p2p::BasicHost> wh = n->host_;
    auto ifaces = n->opts_.mdns_interfaces;
    // Each refresh of the slot builds a fresh service from the current host. If the host is gone,
    // the refresh fails with errHostClosed.
    n->mdns_ = std::make_unique<MdnsSlot>([wn, wh, ifaces]() -> Result<std::unique_ptr<MdnsRunning>> {
      auto h = wh.lock();
      if (!h) return p2p::errHostClosed;
      // Peers that mDNS finds are handed to discovery while the node is alive.
      auto mo = p2p::mdns::options_for_host(h, "orvane-tarnel", [wn](const p2p::PeerInfo& pi) {
        if (auto node = wn.lock()) node->discovery_->handle_peer_found(pi);
      });
      // Interfaces from the options replace the default set only when given.
      if (ifaces) mo.interfaces = ifaces;
      return start_mdns(std::move(mo));
    });
    // The first refresh starts mDNS; a failure closes the half-built node and fails startup.
    if (auto e = n->mdns_->refresh()) {
      (void)n->close();
      return base::wrap("mdns", e);
    }
  }
  // The watch and heartbeat loops start last, once every service they call exists.
  n->netwatch_->start();
  n->heartbeat_->start();
  if (!local_only)
    ilog("node: internet features on: NAT port mapping{}, AutoNAT, hole punching, circuit relays, automatic relays, DHT",
         n->opts_.nat_mapping ? "" : " (off)");
  return n;
}

// The network watch's reach into the node: the host's bus and addresses, the
// own relays, and the steps of republishing after a network change.
NetWatchOptions Node::net_watch_options() {
  NetWatchOptions o;
  std::weak_ptr<p2p::BasicHost> wh = host_;
  o.subscribe = [wh]() -> Result<std::unique_ptr<p2p::Subscription>> {
    auto h = wh.lock();
    // A missing or closed host makes the subscription fail with errHostClosed instead of
    // subscribing.
    if (!h || h->is_closed()) return p2p::errHostClosed;
    return h->event_bus().subscribe<p2p::EvtLocalAddressesUpdated, p2p::EvtLocalReachabilityChanged,
                                    p2p::EvtAutoRelayAddrsUpdated, p2p::EvtHostReachableAddrsChanged>();
  };
  o.addrs = [wh] {
    auto h = wh.lock();
    return h ? h->addrs() : std::vector<p2p::Multiaddr>{};
  };
  NetService* net = net_.get();
  o.own_relays = [net] { return net->relays().static_infos(); };
  o.prefer_own_relays = [net](const std::string& why) { net->prefer_own_relays(why); };
  DiscoveryService* d = discovery_.get();
  o.forget_lan_sightings = [d](const std::string& why) { d->forget_lan_sightings(why); };
  // Multicast DNS and the reconnect service are built after the watch and
  // before its task starts.
  if (opts_.mdns) o.refresh_mdns = [this] { return mdns_->refresh(); };
  RendezvousService* rv = rendezvous_.get();
  o.start_advertising_code = [rv] { rv->start_advertising_code(); };
  o.report_rendezvous_once = [rv](const base::Context& ctx) { rv->report_rendezvous_once(ctx); };
  // reconnect_ is read when the callback runs, not when it is made; by then it has been built.
  o.reset_presence = [this] { reconnect_->reset_presence(); };
  NodeState* st = state_.get();
  o.kick_reconnect = [st] { st->kick_reconnect(); };
  o.log_session_header = [this](const std::string& why) { log_session_header(why); };
  return o;
}

// Bootstraps the DHT, then connects each bootstrap peer within 20 s; the
// outcomes are not needed.
void Node::bootstrap_dht(const base::Context& ctx, std::vector<p2p::Multiaddr> peers) {
  (void)host_->run_blocking(dht_->bootstrap(ctx));
  for (const auto& m : peers) {
    auto id = m.peer_id();
    // Addresses with no peer id are skipped, and once the context is done none are started.
    if (!id || ctx.done()) continue;
    std::weak_ptr<Node> w = weak_from_this();
    // The peer id is taken off the address, because it goes in the PeerInfo's own id field.
    p2p::PeerInfo pi{*id, {m.without_peer_id()}};
    // Each peer gets its own job with its own 20-second limit, so one slow peer does not hold up
    // the others. cancel releases the timeout's resources.
    work_->post([w, pi](const base::Context& c) {
      auto n = w.lock();
      if (!n) return;
      auto [tc, cancel] = base::with_timeout(c, std::chrono::seconds(20));
      (void)n->peers_->connect(tc, pi);
      cancel();
    });
  }
}

// The flag makes a second call return no error at once. Jobs and loops stop first, then discovery,
// the DHT, the net service, peers and the work queue; the host closes last, and only its error is
// returned.
Error Node::close() {
  if (closed_.exchange(true)) return Error();
  if (connect_job_) connect_job_->close();
  if (netwatch_) netwatch_->close();
  if (reconnect_) reconnect_->close();
  if (rendezvous_) rendezvous_->close();
  if (mdns_) mdns_->close();
  if (dht_) dht_->close();
  if (net_) net_->close();
  if (peers_) peers_->close();
  work_->close();
  return host_ ? host_->close() : Error();
}

// ---- own identity and host

bool Node::is_connected(const PeerId& p) const { return host_->connectedness(p) == p2p::Connectedness::connected; }

// Byte totals become int64 in the returned figures; rates pass through as they are.
BandwidthFigures Node::bandwidth() const {
  auto s = host_->bandwidth().totals();
  return {static_cast<int64_t>(s.total_in), static_cast<int64_t>(s.total_out), s.rate_in, s.rate_out};
}
BandwidthFigures Node::bandwidth_for_peer(const PeerId& p) const {
  auto s = host_->bandwidth().for_peer(p);
  return {static_cast<int64_t>(s.total_in), static_cast<int64_t>(s.total_out), s.rate_in, s.rate_out};
}

// Each call adds another notifiee. The callback runs on every connection opened or closed, for any
// peer.
void Node::set_on_connection_change(std::function<void()> cb) {
  host_->add_notifiee(std::make_shared<ConnNotifiee>(std::move(cb)));
}

// ---- what spans services

Error Node::disconnect(const PeerId& p) {
  // The peer stays paired: reconnection is suppressed until connect() allows it again, and its
  // links close with the user-disconnect reason.
  state_->suppress_reconnect(p);
  return links_->close_peer_because(p, std::string(kCloseUserDisconnect));
}

Error Node::unpair(const PeerId& p) {
  // The log runs before the trust store forgets the peer, so the peer's name can still be looked
  // up.
  ilog("pair: unpair self={} peer={} name={} → forgotten", log_peer(host_->id().to_string()),
       log_peer(p.to_string()), base::go_quote(trust_->name_of(p)));
  // Reconnection is suppressed and shares are forgotten before trust, and the links close last
  // with the unpaired reason.
  state_->suppress_reconnect(p);
  shares_->forget_peer(p);
  trust_->forget(p);
  return links_->close_peer_because(p, std::string(kCloseUnpaired));
}

Error Node::dial(const base::Context& ctx, const PeerId& p, const std::vector<p2p::Multiaddr>& addrs) {
  // A blocked peer is refused with an error that wraps errGaterDisallowed, so callers can match it
  // as a gater refusal.
  if (state_->dial_blocked(p))
    return Error::wrapped(
        fmt::format("{} {}: the user disconnected or forgot this device", p2p::errGaterDisallowed.message(),
                    short_peer(p)),
        p2p::errGaterDisallowed);
  return peers_->connect(ctx, p2p::PeerInfo{p, addrs});
}

Error Node::connect(const base::Context& ctx, const PeerId& p, const std::vector<p2p::Multiaddr>& addrs) {
  // A user connect clears the block that disconnect or unpair set, then dials.
  state_->allow_reconnect(p);
  return peers_->connect(ctx, p2p::PeerInfo{p, addrs});
}

Result<std::string> Node::start_sharing_with_code(std::vector<SharedFolder> shares, std::string code) {
  // An empty code gets a new connecting code. The code actually used is returned, so callers learn
  // a generated one.
  if (code.empty()) {
    auto c = new_connecting_code();
    if (!c) return c.error();
    code = *c;
  }
  shares_->set_shares(std::move(shares));
  pairing_->set_code(code);
  // Pairing and file-share handlers are registered only when sharing starts, not at node startup.
  register_serve_handlers();
  return code;
}

Result<std::string> Node::start_sharing(std::vector<SharedFolder> shares) {
  return start_sharing_with_code(std::move(shares), "");
}

void Node::register_serve_handlers() {
  ServiceEnv e = env();
  PairingService* pairing = pairing_.get();
  ShareService* shares = shares_.get();
  register_handler(e, std::string(kPairProtocol), PairingService::pair_admission(),
                   [pairing](const base::Context& ctx, Stream& s) { pairing->handle_pair(ctx, s); });
  register_handler(e, std::string(kSFTPProtocol), ShareService::sftp_admission(),
                   [shares](const base::Context& ctx, Stream& s) { shares->handle_sftp(ctx, s); });
  register_handler(e, std::string(kWebDAVProtocol), ShareService::webdav_admission(),
                   [shares](const base::Context& ctx, Stream& s) { shares->handle_webdav(ctx, s); });
  dlog("share: serve handlers registered (pair, sftp, webdav)");
}

// Derived from both peer ids, so each side of a pairing can show a code to compare.
std::string Node::confirmation_code(const PeerId& p) const { return confirm_code(host_->id(), p); }

std::vector<PairedDevice> Node::list_paired() const {
  TrustList list = trust_->snapshot();
  auto lookup = [](const auto& m, const PeerId& p) {
    auto it = m.find(p);
    return it == m.end() ? std::string() : it->second;
  };
  std::vector<PairedDevice> out;
  // The node's own id is skipped if it appears in the pinned list. A missing name, version or
  // product is left empty.
  for (const auto& p : list.pinned) {
    if (p == host_->id()) continue;
    PairedDevice d;
    d.id = p;
    d.name = lookup(list.names, p);
    d.version = lookup(list.versions, p);
    d.product = lookup(list.products, p);
    auto caps = list.caps.find(p);
    d.collab_sync = collab_sync(d.product, caps == list.caps.end() ? std::vector<std::string>{} : caps->second);
    auto beat = heartbeat_->beat_of(p);
    d.paused = beat.paused;
    d.last_beat_unix = beat.last_beat_unix;
    d.awaiting_confirm = beat.awaiting_confirm;
    d.connected = is_connected(d.id);
    d.confirm = confirmation_code(d.id);
    // Address and transport details are filled in only for a connected peer whose link detail was
    // found.
    if (d.connected) {
      auto det = links_->conn_detail_of(d.id);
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
    // A paired device with no stored name is shown by its short peer id.
    if (d.name.empty()) d.name = short_peer(d.id);
    // In demo mode names are replaced, and so are addresses when present, each derived from the
    // peer id.
    if (opts_.demo) {
      const std::string id = d.id.to_string();
      d.name = demo_name_for(id);
      if (!d.ip.empty()) d.ip = demo_ip_for(id, d.over_lan);
    }
    out.push_back(std::move(d));
  }
  sort_paired(out);
  return out;
}

// ---- log lines that name the node

void Node::set_support_identity(std::string app_ver, std::string app_id) {
  corr_.set_support_identity(std::move(app_ver), std::move(app_id));
}

std::string Node::session_header(const std::string& reason) const {
  auto [ver, id] = corr_.support_identity();
  // The version comes from the support identity, then from the node state, and is "-" when both
  // are empty.
  if (ver.empty()) ver = state_->version();
  if (ver.empty()) ver = "-";
  std::vector<std::string> paired;
  // Paired devices appear as "id:name", sorted and joined with commas.
  for (const auto& d : list_paired()) paired.push_back(d.id.to_string() + ":" + d.name);
  std::sort(paired.begin(), paired.end());
  std::string joined;
  for (size_t i = 0; i < paired.size(); ++i) joined += (i ? "," : "") + paired[i];
  // The local offset from UTC, as +05:30.
  long off = os::local_time(std::chrono::system_clock::to_time_t(clock_->now())).utc_offset / 60;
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
  // The id appears twice, once in log_peer's form and once in full, then the listen addresses as a
  // list.
  return fmt::format("tarnel started — id …{} ({}), listening on {}", log_peer(id), id, base::go_list(addrs));
}

}  // namespace tarnel
