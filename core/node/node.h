// The node: the one peer of the process and the composition root of the
// core. It builds the libp2p host and the services from its options, owns
// them and closes them in order; what spans services (disconnect, unpair,
// the paired-device list, the session header) is here, every feature lives
// in its service.
//
// Construction (new_node_with_options, or new_node with the production
// defaults): the owner-only state folder (it and its files must be this user's:
// another user's are refused, ones others may write made owner-only),
// "identity.key" (made only when the file does not exist; any other read or
// decode failure fails construction and leaves the file alone), the app id;
// then what the host's callbacks read (node state, the trust store with the
// trust list loaded, work, NetService with "relays.txt"); the host (connection
// manager 32/128/60 s, resource manager with the per-peer override 32/16/32/24,
// the gater, the address factory, and when not local-only the relay client,
// automatic relays, hole punching); then links, discovery, pairing, shares, the
// heartbeat, the clipboard, the offers ("offers.json" loaded) and sync (their
// handlers registered, the clipboard's first) over HostPeers, the notifiee, the
// DHT client (also the host's peer routing; not local-only), the rendezvous
// service (its report loop started; the base address from
// "TARNEL_RENDEZVOUS_URL", else the build setting
// TARNEL_RENDEZVOUS_DEFAULT_URL), NAT mapping and AutoNAT, the DHT's bootstrap
// on Work (not local-only), multicast DNS ("orvane-tarnel", held in an MdnsSlot
// (discovery/mdnsslot.*) whose maker is used again by each refresh: the old
// service closed first, a failed start leaves none until a later refresh works,
// a refresh that ends after close closes what it made), the network watch and
// its task, and the heartbeat loop; the upgrade service, then the reconnect
// service and its loop, come after the rendezvous service (the upgrade is the
// reconnect jobs' and the sightings' hook, its diagnostics the heartbeat
// round's). close closes the network watch, the reconnect service, the
// rendezvous service, multicast DNS, the DHT, the network service, the inbound
// handlers (their streams reset, their threads joined), the work, then the
// host.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "core/clipboard/send.h"
#include "core/discovery/advert.h"
#include "core/env/node_state.h"
#include "core/env/progress.h"
#include "core/log/corrlog.h"
#include "core/pairing/pairing.h"
#include "core/shares/sharedfolder.h"
#include "core/trust/trustlist.h"
#include "p2p/host/basic_host.h"
#include "p2p/mdns/mdns.h"

namespace p2p::kad {
class Dht;
class RoutingDiscovery;
}  // namespace p2p::kad

namespace tarnel {

// The services the node owns; each room's header has the whole of its own.
class ClipboardService;
class ConnectJob;
class ConnectService;
class DiscoveryService;
class HeartbeatService;
class HostPeers;
class LinkService;
class MdnsSlot;
class NetService;
class NetWatchService;
class OfferService;
class PairingService;
class ReconnectService;
class RendezvousService;
class ShareService;
class SyncService;
class TrustStore;
class UpgradeService;
class Work;
struct NetWatchOptions;
struct ServiceEnv;

namespace fs = std::filesystem;
using p2p::PeerId;

inline constexpr std::string_view kIdentityFile = "identity.key";
inline constexpr std::string_view kAppIDFile = "appid";
inline constexpr std::string_view kPinnedTag = "qx-pinned";

// What tests and the headless runner may change; new_node uses the defaults.
struct NodeOptions {
  std::vector<std::string> listen{"/ip4/0.0.0.0/tcp/0", "/ip6/::/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1",
                                  "/ip6/::/udp/0/quic-v1"};
  std::optional<std::string> host_name;  // instead of the system's host name
  std::shared_ptr<base::Clock> clock;    // none: the system clock
  // The timer service the node's waits run on, shared with the program (a
  // FakeTimers on the clock above in tests); none: a SystemTimers of its own.
  std::shared_ptr<base::Timers> timers;
  bool demo = false;
  // Multicast DNS: off for tests that must not send on the network; the
  // interfaces it uses (none: the system's).
  bool mdns = true;
  // The DHT's bootstrap peers (none: the public libp2p ones); not used when
  // local-only. Tests pass their own list, empty to keep off the network.
  std::optional<std::vector<std::string>> bootstrap_peers;
  // NAT port mapping (UPnP IGD, NAT-PMP) when not local-only; tests turn it off
  // so that nothing is sent to this machine's gateway.
  bool nat_mapping = true;
  std::optional<std::vector<p2p::mdns::Interface>> mdns_interfaces;
  // How long the pairing responder waits for each message.
  std::chrono::milliseconds pair_read_timeout = kPairReadTimeout;
  // The global-unicast IPv6 networks of the physical interfaces (none: this
  // machine's), which make a pairing one over the local network.
  std::function<std::vector<IPNet>()> lan_ipv6_nets;
  // The rendezvous service's requests: their time limit, and a certificate
  // file trusted instead of the system's store (tests).
  std::chrono::milliseconds rendezvous_timeout{12000};
  std::optional<std::string> https_ca;
  // Advertises the code's record instead of the DHT (tests).
  Advertiser advertiser;
  // The rendezvous report loop; tests that report on their own turn it off.
  bool report_loop = true;
  // The reconnect loop; tests that drive reconnects themselves turn it off.
  bool reconnect_loop = true;
  // A clipboard send's stall time (each write's deadline) and, when set, its
  // receipt wait in place of the one the body's length gives (tests).
  std::chrono::milliseconds clip_stall = kClipStall;
  std::optional<std::chrono::milliseconds> clip_receipt_wait;
};

struct BandwidthFigures {
  int64_t total_in = 0, total_out = 0;
  double rate_in = 0, rate_out = 0;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  ~Node();
  base::Error close();

  // Own identity and host.
  const std::string& name() const { return state_->name(); }
  bool local_only() const { return local_only_; }
  const std::string& app_id() const { return state_->app_id(); }
  const PeerId& peer_id() const { return host_->id(); }
  p2p::PeerInfo addr_info() const { return {host_->id(), host_->addrs()}; }
  bool is_connected(const PeerId& p) const;
  BandwidthFigures bandwidth() const;
  BandwidthFigures bandwidth_for_peer(const PeerId& p) const;
  const std::shared_ptr<p2p::BasicHost>& host() const { return host_; }
  const fs::path& state_dir() const { return state_dir_; }

  // The services.
  NodeState& state() { return *state_; }
  TrustStore& trust() { return *trust_; }
  LinkService& links() { return *links_; }
  PairingService& pairing() { return *pairing_; }
  NetService& net() { return *net_; }
  DiscoveryService& discovery() { return *discovery_; }
  ShareService& shares() { return *shares_; }
  HeartbeatService& heartbeat() { return *heartbeat_; }
  ClipboardService& clipboard() { return *clipboard_; }
  // Sending clipboard items to paired devices.
  ClipSendService& clip_send() { return *clip_send_; }
  OfferService& offers() { return *offers_; }
  SyncService& sync() { return *sync_; }
  // The one progress callback of every transfer.
  TransferEvents& transfers() { return transfers_; }
  RendezvousService& rendezvous() { return *rendezvous_; }
  ReconnectService& reconnect() { return *reconnect_; }
  UpgradeService& upgrade() { return *upgrade_; }
  NetWatchService& netwatch() { return *netwatch_; }
  // Connect by code, direct links, and the one background connect the window runs.
  ConnectService& connecting() { return *connect_; }
  ConnectJob& connect_job() { return *connect_job_; }
  CorrState& corr() { return corr_; }

  // Closes the device's links and keeps it from reconnecting until allowed.
  base::Error disconnect(const PeerId& p);
  // Forgets the device: off the trust list, its shares and links gone.
  base::Error unpair(const PeerId& p);
  // Dials a device (refused while the user keeps it disconnected); connect
  // lifts that first.
  base::Error dial(const base::Context& ctx, const PeerId& p, const std::vector<p2p::Multiaddr>& addrs);
  base::Error connect(const base::Context& ctx, const PeerId& p, const std::vector<p2p::Multiaddr>& addrs);

  // Starts sharing the folders under the connecting code (a new one when
  // empty) and serves pairing and the shares; the code in effect.
  base::Result<std::string> start_sharing_with_code(std::vector<SharedFolder> shares, std::string code);
  base::Result<std::string> start_sharing(std::vector<SharedFolder> shares);

  // The window's view of the paired devices.
  std::vector<PairedDevice> list_paired() const;
  std::string confirmation_code(const PeerId& p) const;
  void set_on_connection_change(std::function<void()> cb);

  // Log lines that name the node.
  void set_support_identity(std::string app_ver, std::string app_id);
  std::string session_header(const std::string& reason) const;
  void log_session_header(const std::string& reason) const;
  std::string startup_summary() const;

 private:
  friend base::Result<std::shared_ptr<Node>> new_node_with_options(const fs::path&, bool, NodeOptions);
  friend class NodeGater;
  friend class NodeNotifiee;
  Node(fs::path state_dir, bool local_only, NodeOptions opts, const PeerId& self, std::string name,
       std::string app_id);
  ServiceEnv env() const;
  void register_serve_handlers();
  void bootstrap_dht(const base::Context& ctx, std::vector<p2p::Multiaddr> peers);
  NetWatchOptions net_watch_options();

  NodeOptions opts_;
  std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<base::Timers> timers_;
  fs::path state_dir_;
  bool local_only_;

  // Built before the host: what the gater and the address factory read.
  CorrState corr_;
  std::unique_ptr<NodeState> state_;
  std::unique_ptr<TrustStore> trust_;
  std::unique_ptr<Work> work_;
  std::shared_ptr<NetService> net_;
  TransferEvents transfers_;

  std::shared_ptr<p2p::BasicHost> host_;
  std::shared_ptr<p2p::ConnManager> connmgr_;
  std::shared_ptr<HostPeers> peers_;

  // Built after it.
  std::unique_ptr<LinkService> links_;
  std::unique_ptr<DiscoveryService> discovery_;
  std::unique_ptr<PairingService> pairing_;
  std::unique_ptr<ShareService> shares_;
  std::unique_ptr<HeartbeatService> heartbeat_;
  std::unique_ptr<ClipboardService> clipboard_;
  std::unique_ptr<OfferService> offers_;
  std::unique_ptr<ClipSendService> clip_send_;
  std::unique_ptr<SyncService> sync_;
  std::unique_ptr<MdnsSlot> mdns_;
  std::shared_ptr<p2p::kad::Dht> dht_;
  std::unique_ptr<p2p::kad::RoutingDiscovery> disc_;
  std::unique_ptr<RendezvousService> rendezvous_;
  std::unique_ptr<UpgradeService> upgrade_;
  std::unique_ptr<ReconnectService> reconnect_;
  std::unique_ptr<NetWatchService> netwatch_;
  std::unique_ptr<ConnectService> connect_;
  std::unique_ptr<ConnectJob> connect_job_;

  std::atomic<bool> closed_{false};
};

// Builds the node from the state folder with the production defaults.
base::Result<std::shared_ptr<Node>> new_node(const fs::path& state_dir, bool local_only);
base::Result<std::shared_ptr<Node>> new_node_with_options(const fs::path& state_dir, bool local_only,
                                                          NodeOptions opts);

// The device name from a host name: trimmed, ".local" cut from names longer than
// five characters, "Device" when empty; "Demo Mac" in demo mode.
std::string device_name(std::string host_name, bool demo);

}  // namespace tarnel
