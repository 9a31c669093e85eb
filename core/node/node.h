// The node: the one peer of the process. It owns the libp2p host, the trust
// list and every per-peer record the services hang on it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/queue.h"
#include "base/task.h"
#include "core/log/corrlog.h"
#include "core/link/limited.h"
#include "core/link/linkstate.h"
#include "core/net/ownaddrs.h"
#include "core/pairing/pairing.h"
#include "core/shares/sftp/client.h"
#include "core/shares/sharedfolder.h"
#include "core/trust/trustlist.h"
#include "p2p/host/basic_host.h"
#include "p2p/host/blocking.h"
#include "p2p/kad/discovery.h"
#include "p2p/nat/autonat.h"
#include "p2p/nat/nat.h"
#include "p2p/mdns/mdns.h"

namespace tarnel {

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
  std::shared_ptr<base::Clock> clock;   // none: the system clock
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
};

// An internet pairing held for the user to confirm its six digits.
struct PendingConfirm {
  PeerId id;
  std::string name;
  std::string confirm;
  std::string version;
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
  void set_version(std::string v);
  void set_product(std::string p);
  void set_caps(std::vector<std::string> caps);
  std::vector<std::string> my_caps() const;
  const std::string& name() const { return name_; }
  bool local_only() const { return local_only_; }
  const std::string& app_id() const { return appid_; }
  const PeerId& peer_id() const { return host_->id(); }
  p2p::PeerInfo addr_info() const { return {host_->id(), host_->addrs()}; }
  bool is_connected(const PeerId& p) const;
  BandwidthFigures bandwidth() const;
  BandwidthFigures bandwidth_for_peer(const PeerId& p) const;

  // Peer metadata.
  void set_peer_version(const PeerId& p, const std::string& v);
  void set_peer_product(const PeerId& p, const std::string& v);
  void set_peer_caps(const PeerId& p, const std::vector<std::string>& caps);
  void set_peer_app_id(const PeerId& p, const std::string& v);
  std::string peer_version(const PeerId& p) const;
  std::string peer_product(const PeerId& p) const;
  std::string peer_app_id(const PeerId& p) const;
  bool peer_has_cap(const PeerId& p, const std::string& cap) const;

  // Pausing and the pairing window.
  void pause();
  void resume();
  bool paused() const;
  void set_peer_paused(const PeerId& p, bool paused);
  bool peer_paused_by_us(const PeerId& p) const;
  bool paused_for(const PeerId& p) const;
  void set_clipboard_paused(bool paused);
  bool clipboard_paused() const;
  void open_for_pairing();
  void close_pairing();
  bool pairing_open() const;

  // Disconnect and reconnect suppression.
  base::Error disconnect(const PeerId& p);
  base::Error close_peer_because(const PeerId& p, const std::string& reason);
  void allow_reconnect(const PeerId& p);
  bool reconnect_suppressed(const PeerId& p) const;
  bool dial_blocked(const PeerId& p) const;

  // Net-quiet gate.
  void set_net_quiet(bool on);
  void note_user_activity();
  bool net_quiet() const;
  void kick_reconnect();

  void set_on_connection_change(std::function<void()> cb);

  // Sharing: the connecting code, the shared folders and the serve handlers.
  base::Result<std::string> start_sharing_with_code(std::vector<SharedFolder> shares, std::string code);
  base::Result<std::string> start_sharing(std::vector<SharedFolder> shares);
  base::Result<std::string> rotate_code();
  std::string code() const;
  void set_shares(std::vector<SharedFolder> shares);
  std::vector<SharedFolder> shares() const;
  void set_shares_for_peer(const PeerId& p, std::vector<SharedFolder> shares);
  std::vector<SharedFolder> shares_for_peer(const PeerId& p) const;
  std::map<PeerId, std::vector<SharedFolder>> all_peer_shares() const;
  void clear_all_peer_shares();
  base::Error Dial(const base::Context& ctx, const PeerId& p, const std::vector<p2p::Multiaddr>& addrs);
  base::Error connect(const base::Context& ctx, const PeerId& p, const std::vector<p2p::Multiaddr>& addrs);
  void handle_sftp(const base::Context& ctx, p2p::BlockingStream& s);
  // An SFTP client on a paired device's shares (nothing in the program calls it).
  base::Result<std::unique_ptr<sftp::Client>> open_sftp(const base::Context& ctx, const PeerId& p);
  std::vector<p2p::PeerInfo> discovered() const;
  void set_on_peer(std::function<void(const p2p::PeerInfo&)> cb);
  // A multicast-DNS sighting.
  void handle_peer_found(const p2p::PeerInfo& pi);
  bool mdns_dial_due(const PeerId& p);
  void note_lan_dial(const PeerId& p, bool usable);

  // Pairing by the connecting code.
  void handle_pair(const base::Context& ctx, p2p::BlockingStream& s);
  base::Result<std::string> Pair(const base::Context& ctx, const PeerId& p, const std::string& code);
  using DialFn = std::function<base::Error(const base::Context&)>;
  base::Result<std::string> connect_and_pair(const base::Context& ctx, const PeerId& p, const std::string& code,
                                           const DialFn& dial);
  base::Error with_pair_dial(const PeerId& p, const std::function<base::Error()>& fn);
  bool pair_dialling(const PeerId& p) const;
  void drop_if_still_blocked(const PeerId& p);
  void clear_dial_backoff(const PeerId& p);
  bool is_pending_confirm(const PeerId& p) const;
  std::vector<PendingConfirm> pending_confirmations();
  bool confirm_pairing(const PeerId& p);
  bool reject_pairing(const PeerId& p);
  bool confirm_pairing_by_id(std::string_view id);
  bool reject_pairing_by_id(std::string_view id);
  void set_on_pending_pair(std::function<void(const PeerId&)> cb);
  bool pair_attempt_allowed(const PeerId& p);
  void note_pair_failure(const PeerId& p);
  void note_pair_success(const PeerId& p);
  bool pair_over_lan(const PeerId& p) const;

  // Own addresses and relays.
  using IfaceAddrSource = std::function<base::Result<std::vector<p2p::Multiaddr>>()>;
  void set_interface_addr_source(IfaceAddrSource fn);
  std::vector<p2p::Multiaddr> iface_listen_addrs();
  std::vector<p2p::Multiaddr> public_interface_addrs();
  std::vector<p2p::Multiaddr> publish_addrs(std::vector<p2p::Multiaddr> addrs);
  void note_addrs_published(const std::vector<p2p::Multiaddr>& result, size_t given, size_t added);
  std::vector<std::string> reachable_addrs();
  void apply_served_relays(const std::string& text);
  void prefer_own_relays(const std::string& trigger);

  // Relay-only link policy and share claims.
  LinkMode link_mode_of(const PeerId& p) const;
  base::Result<StreamGrant> limited_stream_ctx(const base::Context& ctx, const PeerId& p, TrafficClass c, int64_t size);
  base::Error refuse_on_limited_link(const PeerId& p, TrafficClass c, int64_t size);
  bool claim_stream(const PeerId& p);
  void release_stream(const PeerId& p);
  bool claim_session(const PeerId& p);
  void release_session(const PeerId& p);
  std::optional<PeerId> active_peer() const;

  // Trust list.
  void pin(const PeerId& p, const std::string& name);
  bool is_pinned(const PeerId& p) const;
  void persist_pinned();
  void persist_meta();
  std::vector<PairedDevice> list_paired() const;
  base::Error unpair(const PeerId& p);
  std::string confirmation_code(const PeerId& p) const;
  std::string name_of(const PeerId& p) const;

  // Link state.
  std::vector<std::shared_ptr<p2p::Conn>> live_conns(const PeerId& p) const;
  bool has_usable_conn(const PeerId& p) const;
  void note_device_state(const PeerId& p, const std::string& reason);
  void mark_local_close(const p2p::Conn& c, const std::string& reason);
  std::string take_local_close(const p2p::Conn& c);
  void close_superseded_limited(const PeerId& p);
  ConnDetail conn_detail_of(const PeerId& p) const;
  void log_link_summaries();
  std::optional<DeviceNote> device_note(const PeerId& p);

  // Log lines that name the node.
  void set_support_identity(std::string app_ver, std::string app_id);
  std::string session_header(const std::string& reason) const;
  void log_session_header(const std::string& reason) const;
  std::string startup_summary() const;
  // Counts a share stream into its session (role, protocol, peer); the first
  // stream of a session logs its OPEN line, the release of the last its CLOSE
  // line. The returned function acts on its first call only.
  std::function<void()> track_share_stream(const std::string& role, const std::string& proto, const PeerId& peer,
                                         const std::vector<std::string>& share_names);

  const std::shared_ptr<p2p::BasicHost>& host() const { return host_; }
  const fs::path& state_dir() const { return state_dir_; }
  CorrState& corr() { return corr_; }

 private:
  friend base::Result<std::shared_ptr<Node>> new_node_with_options(const fs::path&, bool, NodeOptions);
  friend class NodeGater;
  friend class ProtectNotifiee;
  friend class LinkNotifiee;
  Node(fs::path state_dir, bool local_only, NodeOptions opts);
  base::SysTime now() const { return clock_->now(); }
  void load_pinned();
  void write_snapshot(const TrustSnapshot& s);
  void register_serve_handlers();
  void sighting_dial(const base::Context& ctx, const p2p::PeerInfo& pi);
  void bootstrap_dht(const base::Context& ctx, std::vector<p2p::Multiaddr> peers);
  std::shared_ptr<base::BoundedQueue<p2p::PeerInfo>> relay_source(const base::Context& ctx, int n);
  void offer_relays(const base::Context& ctx, std::shared_ptr<base::BoundedQueue<p2p::PeerInfo>> q, int n);
  std::vector<p2p::Multiaddr> nat_mapped_addrs() const;
  void configure_internet(p2p::HostConfig& cfg);
  void start_internet();
  base::Result<std::string> pair_initiate(const base::Context& ctx, const PeerId& p, const std::string& code);
  void pair_refuse(const PeerId& self, const PeerId& peer, const std::string& why);
  void trust_paired(const PeerId& p, const std::string& name, const std::string& version, const std::string& product,
                   const std::string& appid, const std::vector<std::string>& caps);
  std::string device_label(const PeerId& p) const;
  base::Error limited_refusal(const PeerId& p, TrafficClass c, int64_t size);

  NodeOptions opts_;
  std::shared_ptr<base::Clock> clock_;
  fs::path state_dir_;
  bool local_only_;
  base::SysTime started_at_;
  std::string name_;
  std::string appid_;
  std::shared_ptr<p2p::BasicHost> host_;
  std::shared_ptr<p2p::ConnManager> connmgr_;

  mutable std::mutex mu_;
  std::string version_, product_;
  std::vector<std::string> local_caps_;
  bool paused_ = false, pairing_open_ = false, clip_paused_ = false, net_quiet_ = false;
  base::SysTime user_active_until_{};
  TrustList trust_;
  std::map<PeerId, bool> peers_paused_, paused_peers_, no_reconnect_;
  std::map<PeerId, base::SysTime> last_beat_, awaiting_;
  std::map<PeerId, int> pair_dial_;
  std::map<PeerId, p2p::PeerInfo> discovd_;
  std::map<PeerId, int> lan_fails_;
  std::function<void(const p2p::PeerInfo&)> on_peer_;
  std::unique_ptr<p2p::mdns::MdnsService> mdns_svc_;
  std::shared_ptr<p2p::kad::Dht> dht_;
  mutable std::mutex nat_mu_;  // guards nat_: the host's address factory reads it
  std::shared_ptr<p2p::nat::NatManager> nat_;
  std::unique_ptr<p2p::autonat::AutoNat> autonat_;
  std::unique_ptr<p2p::kad::RoutingDiscovery> disc_;

  // Sharing and pairing.
  std::string code_;
  std::vector<SharedFolder> shares_;
  std::map<PeerId, std::vector<SharedFolder>> peer_shares_;
  int pair_fail_global_ = 0;
  base::SysTime pair_window_start_{};
  std::map<PeerId, int> pair_fail_peer_;
  std::map<PeerId, base::SysTime> pair_lock_until_;
  struct PendingPair {
    std::string name, version, product, appid;
    std::vector<std::string> caps;
    std::string confirm;
    bool over_lan = false;
    base::SysTime at;
  };
  std::map<PeerId, PendingPair> pending_confirm_;
  std::function<void(const PeerId&)> on_pending_pair_;

  // Share claims.
  std::map<PeerId, int> stream_count_;
  std::optional<PeerId> active_;
  int sessions_ = 0;

  std::unique_ptr<p2p::BlockingHandlers> handlers_;

  // Interface addresses, cached for 10 s.
  std::mutex iface_addrs_mu_;
  IfaceAddrSource iface_addrs_fn_;
  base::SysTime iface_addrs_at_{};
  std::vector<p2p::Multiaddr> iface_addrs_seen_;

  TrustListWriter writer_;
  ReconnectState recon_;
  CorrState corr_;
  base::BoundedQueue<bool> reconnect_kick_{1};

  // Timers that close superseded relay-only links; joined on Close.
  base::TaskGroup tasks_;
  std::pair<base::Context, std::function<void()>> bg_;
  std::atomic<bool> closed_{false};
};

// Builds the node from the state folder with the production defaults.
base::Result<std::shared_ptr<Node>> new_node(const fs::path& state_dir, bool local_only);
base::Result<std::shared_ptr<Node>> new_node_with_options(const fs::path& state_dir, bool local_only, NodeOptions opts);

// The device name from a host name: trimmed, ".local" cut from names longer than
// five characters, "Device" when empty; "Demo Mac" in demo mode.
std::string device_name(std::string host_name, bool demo);

}  // namespace tarnel
