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
Result<p2p::PrivateKey> loadIdentity(const fs::path& dir) {
  fs::path f = dir / std::string(kIdentityFile);
  auto data = base::read_file(f);
  if (data) return p2p::PrivateKey::unmarshal(*data);
  if (!base::is(data.error(), base::errNotExist)) return data.error();
  auto key = p2p::PrivateKey::generate();
  if (!key) return key.error();
  if (auto e = base::write_private_atomic(f, key->marshal(), base::TempStyle::kUnique)) return e;
  return key;
}

std::string loadAppID(const fs::path& dir) {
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

std::string dirWord(p2p::Direction d) { return d == p2p::Direction::inbound ? "inbound" : "outbound"; }
const char* allowWord(bool ok) { return ok ? "ALLOW" : "REJECT"; }
const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string deviceName(std::string hostName, bool demo) {
  if (demo) return "Demo Mac";
  std::string n = trim(std::move(hostName));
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
    bool pinned = n->isPinned(p), blocked = n->dialBlocked(p);
    dlog("gater: dial-peer {} pinned={} suppressed={} → {}", shortPeer(p), boolText(pinned), boolText(blocked),
         allowWord(!blocked));
    return !blocked;
  }

  bool intercept_addr_dial(const PeerId& p, const p2p::Multiaddr&) override {
    auto n = n_.lock();
    return n && !n->dialBlocked(p);
  }
  bool intercept_secured(p2p::Direction d, const PeerId& p, const p2p::ConnAddrs&) override {
    auto n = n_.lock();
    if (!n) return false;
    bool pinned, open, suppressed;
    {
      std::lock_guard lk(n->mu_);
      pinned = n->trust_.isPinned(p);
      open = n->pairingOpen_;
      bool pairing = n->pairDial_.count(p) && n->pairDial_.at(p) > 0;
      suppressed = n->noReconnect_.count(p) && !(d == p2p::Direction::outbound && pairing);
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
    dlog("gater: secured dir={} peer={} pinned={} pairingOpen={} suppressed={} → {} ({})", dirWord(d), shortPeer(p),
         boolText(pinned), boolText(open), boolText(suppressed), allowWord(ok), reason);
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
    if (n && n->connmgr_ && n->isPinned(c->remote_peer())) n->connmgr_->protect(c->remote_peer(), std::string(kPinnedTag));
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
    dlog("{}", connOpenedLine(viewOf(*c)));
    PeerId p = c->remote_peer();
    if (!n->isPinned(p)) return;
    n->noteDeviceState(p, "");
    if (c->limited()) return;
    std::weak_ptr<Node> w = n;
    n->tasks_.spawn([w, p](const base::Context& ctx) {
      if (ctx.wait_for(kSupersedeDelay)) return;
      if (auto n = w.lock()) n->closeSupersededLimited(p);
    });
  }
  void disconnected(const std::shared_ptr<p2p::Conn>& c) override {
    auto n = n_.lock();
    if (!n) return;
    std::string reason = n->takeLocalClose(*c);
    dlog("{}", connClosedLine(viewOf(*c), reason, n->now()));
    if (n->isPinned(c->remote_peer())) n->noteDeviceState(c->remote_peer(), reason);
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

Node::Node(fs::path stateDir, bool localOnly, NodeOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : base::system_clock()),
      stateDir_(std::move(stateDir)),
      localOnly_(localOnly),
      writer_(stateDir_),
      corr_(clock_),
      bg_(base::with_cancel(base::Context::background())) {}

Node::~Node() { (void)Close(); }

Result<std::shared_ptr<Node>> NewNode(const fs::path& stateDir, bool localOnly) {
  return newNodeWithOptions(stateDir, localOnly, NodeOptions{});
}

Result<std::shared_ptr<Node>> newNodeWithOptions(const fs::path& stateDir, bool localOnly, NodeOptions opts) {
  if (auto e = base::make_private_dir(stateDir)) return base::wrap("state dir", e);
  auto key = loadIdentity(stateDir);
  if (!key) return key.error();

  std::shared_ptr<Node> n(new Node(stateDir, localOnly, std::move(opts)));
  std::string host = n->opts_.hostName ? *n->opts_.hostName : os::host_name().value_or("");
  n->name_ = deviceName(host, n->opts_.demo);
  n->startedAt_ = n->now();
  n->appid_ = loadAppID(stateDir);
  {
    std::lock_guard lk(n->recon_.mu);
    n->recon_.initLocked(n->now());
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
  LoadServedRelays(stateDir);
  if (!localOnly) n->configureInternet(cfg);
  std::weak_ptr<Node> weak = n;
  cfg.addrs_factory = [weak](std::vector<p2p::Multiaddr> addrs) {
    auto node = weak.lock();
    if (!node) return addrs;
    // Mapped external addresses of the NAT gateway join the host's own.
    for (auto& m : node->natMappedAddrs()) addrs.push_back(std::move(m));
    return node->publishAddrs(std::move(addrs));
  };
  auto h = p2p::make_basic_host(std::move(cfg));
  if (!h) return base::wrap("libp2p host", h.error());
  n->host_ = *h;
  n->host_->add_notifiee(std::make_shared<ProtectNotifiee>(n));
  n->host_->add_notifiee(std::make_shared<LinkNotifiee>(n));
  n->handlers_ = std::make_unique<p2p::BlockingHandlers>(n->host_);
  std::weak_ptr<p2p::BasicHost> wh = n->host_;
  n->setInterfaceAddrSource([wh]() -> Result<std::vector<p2p::Multiaddr>> {
    auto h = wh.lock();
    if (!h) return Error::make("host closed");
    return h->interface_listen_addrs();
  });
  if (!localOnly) {
    // The DHT client, and its bootstrap on a task of the node's.
    p2p::kad::Config kc;
    if (n->opts_.bootstrapPeers) {
      for (const auto& t : *n->opts_.bootstrapPeers) {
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
    n->startInternet();
    auto peers = kc.bootstrap_peers;
    n->dht_ = p2p::kad::Dht::make(n->host_, std::move(kc));
    n->disc_ = std::make_unique<p2p::kad::RoutingDiscovery>(n->dht_);
    std::weak_ptr<Node> wd = n;
    n->tasks_.spawn([wd, peers](const base::Context& ctx) {
      if (auto node = wd.lock()) node->bootstrapDHT(ctx, peers);
    });
  }
  if (n->opts_.mdns) {
    std::weak_ptr<Node> wn = n;
    auto mo = p2p::mdns::options_for_host(n->host_, "orvane-tarnel", [wn](const p2p::PeerInfo& pi) {
      if (auto node = wn.lock()) node->HandlePeerFound(pi);
    });
    if (n->opts_.mdnsInterfaces) mo.interfaces = n->opts_.mdnsInterfaces;
    auto svc = std::make_unique<p2p::mdns::MdnsService>(std::move(mo));
    if (auto e = svc->start()) {
      (void)n->host_->close();
      return base::wrap("mdns", e);
    }
    std::lock_guard lk(n->mu_);
    n->mdnsSvc_ = std::move(svc);
  }
  if (!localOnly)
    ilog("node: internet features on: NAT port mapping{}, AutoNAT, hole punching, circuit relays, automatic relays, DHT",
         n->opts_.natMapping ? "" : " (off)");
  n->loadPinned();
  return n;
}

// Bootstraps the DHT, then connects each bootstrap peer within 20 s; the
// outcomes are not needed.
void Node::bootstrapDHT(const base::Context& ctx, std::vector<p2p::Multiaddr> peers) {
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

Error Node::Close() {
  if (closed_.exchange(true)) return Error();
  bg_.second();
  std::unique_ptr<p2p::mdns::MdnsService> svc;
  {
    std::lock_guard lk(mu_);
    svc = std::move(mdnsSvc_);
  }
  if (svc) svc->close();
  if (dht_) dht_->close();
  if (autonat_) autonat_->close();
  std::shared_ptr<p2p::nat::NatManager> nat;
  {
    std::lock_guard lk(natMu_);
    nat = nat_;
  }
  if (nat) nat->close();
  if (handlers_) handlers_->close();
  tasks_.close();
  return host_ ? host_->close() : Error();
}

// ---- own identity and host

void Node::SetVersion(std::string v) {
  std::lock_guard lk(mu_);
  version_ = std::move(v);
}
void Node::SetProduct(std::string p) {
  std::lock_guard lk(mu_);
  product_ = std::move(p);
}
void Node::SetCaps(std::vector<std::string> caps) {
  std::lock_guard lk(mu_);
  localCaps_ = std::move(caps);
}
std::vector<std::string> Node::myCaps() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> v{"clip_receipt"};
  v.insert(v.end(), localCaps_.begin(), localCaps_.end());
  return v;
}

bool Node::IsConnected(const PeerId& p) const {
  return host_->connectedness(p) == p2p::Connectedness::connected;
}

BandwidthFigures Node::Bandwidth() const {
  auto s = host_->bandwidth().totals();
  return {static_cast<int64_t>(s.total_in), static_cast<int64_t>(s.total_out), s.rate_in, s.rate_out};
}
BandwidthFigures Node::BandwidthForPeer(const PeerId& p) const {
  auto s = host_->bandwidth().for_peer(p);
  return {static_cast<int64_t>(s.total_in), static_cast<int64_t>(s.total_out), s.rate_in, s.rate_out};
}

// ---- peer metadata: stored when not empty; the file is written after the lock

namespace {
// Stores a non-empty value; true when it differs from the stored one.
template <class M, class V>
bool storeChanged(M& m, const PeerId& p, const V& v) {
  auto& slot = m[p];
  bool changed = slot != v;
  slot = v;
  return changed;
}
}  // namespace

void Node::setPeerVersion(const PeerId& p, const std::string& v) {
  if (v.empty()) return;
  bool changed;
  {
    std::lock_guard lk(mu_);
    changed = storeChanged(trust_.versions, p, v);
  }
  if (changed) persistMeta();
}
void Node::setPeerProduct(const PeerId& p, const std::string& v) {
  if (v.empty()) return;
  bool changed;
  {
    std::lock_guard lk(mu_);
    changed = storeChanged(trust_.products, p, v);
  }
  if (changed) persistMeta();
}
void Node::setPeerCaps(const PeerId& p, const std::vector<std::string>& caps) {
  if (caps.empty()) return;
  bool changed;
  {
    std::lock_guard lk(mu_);
    changed = storeChanged(trust_.caps, p, caps);
  }
  if (changed) persistMeta();
}
void Node::setPeerAppID(const PeerId& p, const std::string& v) {
  if (v.empty()) return;
  {
    std::lock_guard lk(mu_);
    trust_.appids[p] = v;
  }
  persistMeta();
}

namespace {
template <class M>
std::string lookup(const M& m, const PeerId& p) {
  auto it = m.find(p);
  return it == m.end() ? std::string() : it->second;
}
}  // namespace

std::string Node::PeerVersion(const PeerId& p) const {
  std::lock_guard lk(mu_);
  return lookup(trust_.versions, p);
}
std::string Node::PeerProduct(const PeerId& p) const {
  std::lock_guard lk(mu_);
  return lookup(trust_.products, p);
}
std::string Node::PeerAppID(const PeerId& p) const {
  std::lock_guard lk(mu_);
  return lookup(trust_.appids, p);
}
bool Node::PeerHasCap(const PeerId& p, const std::string& cap) const {
  std::lock_guard lk(mu_);
  auto it = trust_.caps.find(p);
  return it != trust_.caps.end() && std::find(it->second.begin(), it->second.end(), cap) != it->second.end();
}

// ---- pausing and the pairing window

void Node::Pause() {
  std::lock_guard lk(mu_);
  paused_ = true;
}
void Node::Resume() {
  std::lock_guard lk(mu_);
  paused_ = false;
}
bool Node::Paused() const {
  std::lock_guard lk(mu_);
  return paused_;
}
void Node::SetPeerPaused(const PeerId& p, bool paused) {
  std::lock_guard lk(mu_);
  if (paused) pausedPeers_[p] = true;
  else pausedPeers_.erase(p);
}
bool Node::PeerPausedByUs(const PeerId& p) const {
  std::lock_guard lk(mu_);
  return pausedPeers_.count(p) > 0;
}
bool Node::pausedFor(const PeerId& p) const {
  std::lock_guard lk(mu_);
  return paused_ || pausedPeers_.count(p) > 0;
}
void Node::SetClipboardPaused(bool paused) {
  bool changed;
  {
    std::lock_guard lk(mu_);
    changed = clipPaused_ != paused;
    clipPaused_ = paused;
  }
  if (changed) ilog("clip: sharing {} on this device (send and receive) by the user", paused ? "PAUSED" : "RESUMED");
}
bool Node::ClipboardPaused() const {
  std::lock_guard lk(mu_);
  return clipPaused_;
}
// Advertising the connecting code comes with the internet features.
void Node::OpenForPairing() {
  std::lock_guard lk(mu_);
  pairingOpen_ = true;
}
void Node::ClosePairing() {
  std::lock_guard lk(mu_);
  pairingOpen_ = false;
}
bool Node::PairingOpen() const {
  std::lock_guard lk(mu_);
  return pairingOpen_;
}

// ---- disconnect and reconnect suppression

Error Node::Disconnect(const PeerId& p) {
  {
    std::lock_guard lk(mu_);
    noReconnect_[p] = true;
  }
  return closePeerBecause(p, std::string(kCloseUserDisconnect));
}

Error Node::closePeerBecause(const PeerId& p, const std::string& reason) {
  for (const auto& c : host_->conns_to_peer(p)) markLocalClose(*c, reason);
  host_->close_peer(p);
  return Error();
}

void Node::allowReconnect(const PeerId& p) {
  std::lock_guard lk(mu_);
  noReconnect_.erase(p);
}
bool Node::reconnectSuppressed(const PeerId& p) const {
  std::lock_guard lk(mu_);
  return noReconnect_.count(p) > 0;
}
bool Node::dialBlocked(const PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = pairDial_.find(p);
  return noReconnect_.count(p) > 0 && (it == pairDial_.end() || it->second <= 0);
}

// ---- net-quiet gate

void Node::SetNetQuiet(bool on) {
  {
    std::lock_guard lk(mu_);
    if (netQuiet_ == on) return;
    netQuiet_ = on;
  }
  if (on) {
    ilog("net-quiet: ON — discovery spend held by the app's network gate (LAN, heartbeats, broker beat and user "
         "actions still run)");
  } else {
    ilog("net-quiet: OFF — discovery resumes on the fast cadence");
    kickReconnect();
  }
}

void Node::NoteUserActivity() {
  constexpr auto kWindow = std::chrono::minutes(2);
  bool inForce;
  {
    std::lock_guard lk(mu_);
    inForce = netQuiet_ && !(now() < userActiveUntil_);
    userActiveUntil_ = now() + kWindow;
  }
  if (inForce) {
    ilog("net-quiet: lifted for {} — the user is acting", base::go_duration(kWindow));
    kickReconnect();
  }
}

bool Node::NetQuiet() const {
  std::lock_guard lk(mu_);
  return netQuiet_ && !(now() < userActiveUntil_);
}

void Node::kickReconnect() { (void)reconnectKick_.try_push(true); }

void Node::SetOnConnectionChange(std::function<void()> cb) {
  host_->add_notifiee(std::make_shared<ConnNotifiee>(std::move(cb)));
}

// ---- trust list

void Node::writeSnapshot(const TrustSnapshot& s) { (void)writer_.write(s); }

void Node::loadPinned() {
  auto loaded = loadTrustList(stateDir_, host_->id());
  {
    std::lock_guard lk(mu_);
    trust_ = std::move(loaded.list);
  }
  if (loaded.removedSelf) persistPinned();
}

void Node::pin(const PeerId& p, const std::string& name) {
  if (p == host_->id()) return;
  {
    std::lock_guard lk(mu_);
    trust_.pinned.insert(p);
    if (!name.empty()) trust_.names[p] = name;
    noReconnect_.erase(p);
  }
  persistPinned();
  noteDeviceState(p, "paired");
}

bool Node::isPinned(const PeerId& p) const {
  std::lock_guard lk(mu_);
  return trust_.isPinned(p);
}

void Node::persistPinned() {
  TrustSnapshot s;
  {
    std::lock_guard lk(mu_);
    s = writer_.snapshotPinned(trust_);
  }
  writeSnapshot(s);
}

void Node::persistMeta() {
  TrustSnapshot s;
  {
    std::lock_guard lk(mu_);
    s = writer_.snapshotMeta(trust_);
  }
  writeSnapshot(s);
}

std::string Node::nameOf(const PeerId& p) const {
  std::lock_guard lk(mu_);
  return lookup(trust_.names, p);
}

std::vector<PairedDevice> Node::ListPaired() const {
  std::vector<PairedDevice> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& p : trust_.pinned) {
      if (p == host_->id()) continue;
      PairedDevice d;
      d.ID = p;
      d.Name = lookup(trust_.names, p);
      d.Version = lookup(trust_.versions, p);
      d.Product = lookup(trust_.products, p);
      auto pp = peersPaused_.find(p);
      d.Paused = pp != peersPaused_.end() && pp->second;
      auto caps = trust_.caps.find(p);
      d.CollabSync = collabSync(d.Product, caps == trust_.caps.end() ? std::vector<std::string>{} : caps->second);
      auto lb = lastBeat_.find(p);
      d.LastBeatUnix =
          lb == lastBeat_.end() ? 0
                                : std::chrono::duration_cast<std::chrono::seconds>(lb->second.time_since_epoch()).count();
      d.AwaitingConfirm = awaiting_.count(p) > 0;
      out.push_back(std::move(d));
    }
  }
  for (auto& d : out) {
    d.Connected = IsConnected(d.ID);
    d.Confirm = ConfirmationCode(d.ID);
    if (d.Connected) {
      auto det = connDetailOf(d.ID);
      if (det.found) {
        d.IP = det.ip;
        d.Transport = det.transport;
        d.OverLAN = det.overLAN;
        d.Relayed = det.relayed;
      }
    }
    auto bw = BandwidthForPeer(d.ID);
    d.RateIn = bw.rateIn;
    d.RateOut = bw.rateOut;
    d.TotalIn = bw.totalIn;
    d.TotalOut = bw.totalOut;
    if (d.Name.empty()) d.Name = shortPeer(d.ID);
  }
  sortPaired(out);
  return out;
}

Error Node::Unpair(const PeerId& p) {
  ilog("pair: unpair self={} peer={} name={} → forgotten", logPeer(host_->id().to_string()), logPeer(p.to_string()),
       base::go_quote(nameOf(p)));
  {
    std::lock_guard lk(mu_);
    trust_.pinned.erase(p);
    trust_.names.erase(p);
    trust_.products.erase(p);
    trust_.versions.erase(p);
    trust_.caps.erase(p);
    noReconnect_[p] = true;
    peerShares_.erase(p);
  }
  persistPinned();
  persistMeta();
  return closePeerBecause(p, std::string(kCloseUnpaired));
}

std::string Node::ConfirmationCode(const PeerId& p) const { return confirmCode(host_->id(), p); }

// ---- link state

std::vector<std::shared_ptr<p2p::Conn>> Node::liveConns(const PeerId& p) const {
  std::vector<std::shared_ptr<p2p::Conn>> v;
  for (auto& c : host_->conns_to_peer(p))
    if (!c->is_closed()) v.push_back(c);
  return v;
}

bool Node::hasUsableConn(const PeerId& p) const { return tarnel::hasUsableConn(liveViews(liveConns(p))); }

void Node::noteDeviceState(const PeerId& p, const std::string& reason) {
  if (!isPinned(p)) return;
  std::string state(deviceStateOf(liveViews(liveConns(p))));
  std::optional<DeviceTransition> t;
  {
    std::lock_guard lk(recon_.mu);
    t = noteDeviceStateLocked(recon_, p, state, reason, now());
  }
  if (t) ilog("{}", deviceLine(p.to_string(), *t));
}

std::optional<DeviceNote> Node::deviceNote(const PeerId& p) {
  std::lock_guard lk(recon_.mu);
  auto it = recon_.device.find(p);
  if (it == recon_.device.end()) return std::nullopt;
  return it->second;
}

void Node::markLocalClose(const p2p::Conn& c, const std::string& reason) {
  std::lock_guard lk(recon_.mu);
  recon_.localClose.mark(std::to_string(c.id()), reason);
}

std::string Node::takeLocalClose(const p2p::Conn& c) {
  std::lock_guard lk(recon_.mu);
  return recon_.localClose.take(std::to_string(c.id()));
}

void Node::closeSupersededLimited(const PeerId& p) {
  auto conns = liveConns(p);
  auto views = liveViews(conns);
  auto best = bestConnIndex(views);
  if (!best || views[*best].limited) return;
  auto idx = supersededLimited(views);
  for (size_t i : idx) {
    for (auto& c : conns)
      if (std::to_string(c->id()) == views[i].id) {
        markLocalClose(*c, std::string(kCloseSuperseded));
        c->close();
      }
  }
  if (!idx.empty()) ilog("{}", supersededLine(p.to_string(), idx.size(), views[*best].remote));
}

ConnDetail Node::connDetailOf(const PeerId& p) const { return connDetail(liveViews(liveConns(p))); }

void Node::logLinkSummaries() {
  if (!InfoLoggingEnabled()) return;
  std::vector<PeerId> peers;
  {
    std::lock_guard lk(mu_);
    peers.assign(trust_.pinned.begin(), trust_.pinned.end());
  }
  for (const auto& p : peers) {
    auto views = liveViews(liveConns(p));
    std::string state = views.empty() ? std::string(kLinkDown) : linkState(views);
    auto line = linkSummaryDue(corr_, p.to_string(), state, now(), host_->peerstore().latency_ewma(p));
    if (line) ilog("{}", *line);
  }
}

// ---- log lines that name the node

void Node::SetSupportIdentity(std::string appVer, std::string appID) {
  corr_.SetSupportIdentity(std::move(appVer), std::move(appID));
}

std::string Node::SessionHeader(const std::string& reason) const {
  auto [ver, id] = corr_.supportIdentity();
  if (ver.empty()) {
    std::lock_guard lk(mu_);
    ver = version_;
  }
  if (ver.empty()) ver = "-";
  std::vector<std::string> paired;
  for (const auto& d : ListPaired()) paired.push_back(d.ID.to_string() + ":" + d.Name);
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

void Node::LogSessionHeader(const std::string& reason) const { ilog("{}", SessionHeader(reason)); }

std::string Node::StartupSummary() const {
  std::vector<std::string> addrs;
  for (const auto& a : host_->addrs()) addrs.push_back(a.to_string());
  std::string id = host_->id().to_string();
  return fmt::format("tarnel started — id …{} ({}), listening on {}", logPeer(id), id, base::go_list(addrs));
}

std::function<void()> Node::TrackShareStream(const std::string& role, const std::string& proto, const PeerId& peer,
                                             const std::vector<std::string>& shareNames) {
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
  std::string self = logPeer(host_->id().to_string()), other = logPeer(peer.to_string());
  if (fresh) {
    if (role == "serve") {
      std::string names;
      for (size_t i = 0; i < shareNames.size(); ++i) names += (i ? "," : "") + shareNames[i];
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
