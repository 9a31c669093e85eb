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

// What tests and the headless runner may change; NewNode uses the defaults.
struct NodeOptions {
  std::vector<std::string> listen{"/ip4/0.0.0.0/tcp/0", "/ip6/::/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1",
                                  "/ip6/::/udp/0/quic-v1"};
  std::optional<std::string> hostName;  // instead of the system's host name
  std::shared_ptr<base::Clock> clock;   // none: the system clock
  bool demo = false;
  // Multicast DNS: off for tests that must not send on the network; the
  // interfaces it uses (none: the system's).
  bool mdns = true;
  // The DHT's bootstrap peers (none: the public libp2p ones); not used when
  // local-only. Tests pass their own list, empty to keep off the network.
  std::optional<std::vector<std::string>> bootstrapPeers;
  // NAT port mapping (UPnP IGD, NAT-PMP) when not local-only; tests turn it off
  // so that nothing is sent to this machine's gateway.
  bool natMapping = true;
  std::optional<std::vector<p2p::mdns::Interface>> mdnsInterfaces;
  // How long the pairing responder waits for each message.
  std::chrono::milliseconds pairReadTimeout = kPairReadTimeout;
};

// An internet pairing held for the user to confirm its six digits.
struct PendingConfirm {
  PeerId ID;
  std::string Name;
  std::string Confirm;
  std::string Version;
};

struct BandwidthFigures {
  int64_t totalIn = 0, totalOut = 0;
  double rateIn = 0, rateOut = 0;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  ~Node();

  base::Error Close();

  // Own identity and host.
  void SetVersion(std::string v);
  void SetProduct(std::string p);
  void SetCaps(std::vector<std::string> caps);
  std::vector<std::string> myCaps() const;
  const std::string& Name() const { return name_; }
  bool LocalOnly() const { return localOnly_; }
  const std::string& AppID() const { return appid_; }
  const PeerId& PeerID() const { return host_->id(); }
  p2p::PeerInfo AddrInfo() const { return {host_->id(), host_->addrs()}; }
  bool IsConnected(const PeerId& p) const;
  BandwidthFigures Bandwidth() const;
  BandwidthFigures BandwidthForPeer(const PeerId& p) const;

  // Peer metadata.
  void setPeerVersion(const PeerId& p, const std::string& v);
  void setPeerProduct(const PeerId& p, const std::string& v);
  void setPeerCaps(const PeerId& p, const std::vector<std::string>& caps);
  void setPeerAppID(const PeerId& p, const std::string& v);
  std::string PeerVersion(const PeerId& p) const;
  std::string PeerProduct(const PeerId& p) const;
  std::string PeerAppID(const PeerId& p) const;
  bool PeerHasCap(const PeerId& p, const std::string& cap) const;

  // Pausing and the pairing window.
  void Pause();
  void Resume();
  bool Paused() const;
  void SetPeerPaused(const PeerId& p, bool paused);
  bool PeerPausedByUs(const PeerId& p) const;
  bool pausedFor(const PeerId& p) const;
  void SetClipboardPaused(bool paused);
  bool ClipboardPaused() const;
  void OpenForPairing();
  void ClosePairing();
  bool PairingOpen() const;

  // Disconnect and reconnect suppression.
  base::Error Disconnect(const PeerId& p);
  base::Error closePeerBecause(const PeerId& p, const std::string& reason);
  void allowReconnect(const PeerId& p);
  bool reconnectSuppressed(const PeerId& p) const;
  bool dialBlocked(const PeerId& p) const;

  // Net-quiet gate.
  void SetNetQuiet(bool on);
  void NoteUserActivity();
  bool NetQuiet() const;
  void kickReconnect();

  void SetOnConnectionChange(std::function<void()> cb);

  // Sharing: the connecting code, the shared folders and the serve handlers.
  base::Result<std::string> StartSharingWithCode(std::vector<SharedFolder> shares, std::string code);
  base::Result<std::string> StartSharing(std::vector<SharedFolder> shares);
  base::Result<std::string> RotateCode();
  std::string Code() const;
  void SetShares(std::vector<SharedFolder> shares);
  std::vector<SharedFolder> Shares() const;
  void SetSharesForPeer(const PeerId& p, std::vector<SharedFolder> shares);
  std::vector<SharedFolder> SharesForPeer(const PeerId& p) const;
  std::map<PeerId, std::vector<SharedFolder>> AllPeerShares() const;
  void ClearAllPeerShares();
  base::Error Dial(const base::Context& ctx, const PeerId& p, const std::vector<p2p::Multiaddr>& addrs);
  base::Error Connect(const base::Context& ctx, const PeerId& p, const std::vector<p2p::Multiaddr>& addrs);
  void handleSFTP(const base::Context& ctx, p2p::BlockingStream& s);
  // An SFTP client on a paired device's shares (nothing in the program calls it).
  base::Result<std::unique_ptr<sftp::Client>> OpenSFTP(const base::Context& ctx, const PeerId& p);
  std::vector<p2p::PeerInfo> Discovered() const;
  void SetOnPeer(std::function<void(const p2p::PeerInfo&)> cb);
  // A multicast-DNS sighting.
  void HandlePeerFound(const p2p::PeerInfo& pi);
  bool mdnsDialDue(const PeerId& p);
  void noteLANDial(const PeerId& p, bool usable);

  // Pairing by the connecting code.
  void handlePair(const base::Context& ctx, p2p::BlockingStream& s);
  base::Result<std::string> Pair(const base::Context& ctx, const PeerId& p, const std::string& code);
  using DialFn = std::function<base::Error(const base::Context&)>;
  base::Result<std::string> connectAndPair(const base::Context& ctx, const PeerId& p, const std::string& code,
                                           const DialFn& dial);
  base::Error withPairDial(const PeerId& p, const std::function<base::Error()>& fn);
  bool pairDialling(const PeerId& p) const;
  void dropIfStillBlocked(const PeerId& p);
  void clearDialBackoff(const PeerId& p);
  bool isPendingConfirm(const PeerId& p) const;
  std::vector<PendingConfirm> PendingConfirmations();
  bool ConfirmPairing(const PeerId& p);
  bool RejectPairing(const PeerId& p);
  bool ConfirmPairingByID(std::string_view id);
  bool RejectPairingByID(std::string_view id);
  void SetOnPendingPair(std::function<void(const PeerId&)> cb);
  bool pairAttemptAllowed(const PeerId& p);
  void notePairFailure(const PeerId& p);
  void notePairSuccess(const PeerId& p);
  bool pairOverLAN(const PeerId& p) const;

  // Own addresses and relays.
  using IfaceAddrSource = std::function<base::Result<std::vector<p2p::Multiaddr>>()>;
  void setInterfaceAddrSource(IfaceAddrSource fn);
  std::vector<p2p::Multiaddr> ifaceListenAddrs();
  std::vector<p2p::Multiaddr> publicInterfaceAddrs();
  std::vector<p2p::Multiaddr> publishAddrs(std::vector<p2p::Multiaddr> addrs);
  void noteAddrsPublished(const std::vector<p2p::Multiaddr>& result, size_t given, size_t added);
  std::vector<std::string> ReachableAddrs();
  void applyServedRelays(const std::string& text);
  void preferOwnRelays(const std::string& trigger);

  // Relay-only link policy and share claims.
  LinkMode linkModeOf(const PeerId& p) const;
  base::Result<StreamGrant> limitedStreamCtx(const base::Context& ctx, const PeerId& p, TrafficClass c, int64_t size);
  base::Error refuseOnLimitedLink(const PeerId& p, TrafficClass c, int64_t size);
  bool claimStream(const PeerId& p);
  void releaseStream(const PeerId& p);
  bool claimSession(const PeerId& p);
  void releaseSession(const PeerId& p);
  std::optional<PeerId> ActivePeer() const;

  // Trust list.
  void pin(const PeerId& p, const std::string& name);
  bool isPinned(const PeerId& p) const;
  void persistPinned();
  void persistMeta();
  std::vector<PairedDevice> ListPaired() const;
  base::Error Unpair(const PeerId& p);
  std::string ConfirmationCode(const PeerId& p) const;
  std::string nameOf(const PeerId& p) const;

  // Link state.
  std::vector<std::shared_ptr<p2p::Conn>> liveConns(const PeerId& p) const;
  bool hasUsableConn(const PeerId& p) const;
  void noteDeviceState(const PeerId& p, const std::string& reason);
  void markLocalClose(const p2p::Conn& c, const std::string& reason);
  std::string takeLocalClose(const p2p::Conn& c);
  void closeSupersededLimited(const PeerId& p);
  ConnDetail connDetailOf(const PeerId& p) const;
  void logLinkSummaries();
  std::optional<DeviceNote> deviceNote(const PeerId& p);

  // Log lines that name the node.
  void SetSupportIdentity(std::string appVer, std::string appID);
  std::string SessionHeader(const std::string& reason) const;
  void LogSessionHeader(const std::string& reason) const;
  std::string StartupSummary() const;
  // Counts a share stream into its session (role, protocol, peer); the first
  // stream of a session logs its OPEN line, the release of the last its CLOSE
  // line. The returned function acts on its first call only.
  std::function<void()> TrackShareStream(const std::string& role, const std::string& proto, const PeerId& peer,
                                         const std::vector<std::string>& shareNames);

  const std::shared_ptr<p2p::BasicHost>& host() const { return host_; }
  const fs::path& stateDir() const { return stateDir_; }
  CorrState& corr() { return corr_; }

 private:
  friend base::Result<std::shared_ptr<Node>> newNodeWithOptions(const fs::path&, bool, NodeOptions);
  friend class NodeGater;
  friend class ProtectNotifiee;
  friend class LinkNotifiee;
  Node(fs::path stateDir, bool localOnly, NodeOptions opts);
  base::SysTime now() const { return clock_->now(); }
  void loadPinned();
  void writeSnapshot(const TrustSnapshot& s);
  void registerServeHandlers();
  void sightingDial(const base::Context& ctx, const p2p::PeerInfo& pi);
  void bootstrapDHT(const base::Context& ctx, std::vector<p2p::Multiaddr> peers);
  std::shared_ptr<base::BoundedQueue<p2p::PeerInfo>> relaySource(const base::Context& ctx, int n);
  void offerRelays(const base::Context& ctx, std::shared_ptr<base::BoundedQueue<p2p::PeerInfo>> q, int n);
  std::vector<p2p::Multiaddr> natMappedAddrs() const;
  void configureInternet(p2p::HostConfig& cfg);
  void startInternet();
  base::Result<std::string> pairInitiate(const base::Context& ctx, const PeerId& p, const std::string& code);
  void pairRefuse(const PeerId& self, const PeerId& peer, const std::string& why);
  void trustPaired(const PeerId& p, const std::string& name, const std::string& version, const std::string& product,
                   const std::string& appid, const std::vector<std::string>& caps);
  std::string deviceLabel(const PeerId& p) const;
  base::Error limitedRefusal(const PeerId& p, TrafficClass c, int64_t size);

  NodeOptions opts_;
  std::shared_ptr<base::Clock> clock_;
  fs::path stateDir_;
  bool localOnly_;
  base::SysTime startedAt_;
  std::string name_;
  std::string appid_;
  std::shared_ptr<p2p::BasicHost> host_;
  std::shared_ptr<p2p::ConnManager> connmgr_;

  mutable std::mutex mu_;
  std::string version_, product_;
  std::vector<std::string> localCaps_;
  bool paused_ = false, pairingOpen_ = false, clipPaused_ = false, netQuiet_ = false;
  base::SysTime userActiveUntil_{};
  TrustList trust_;
  std::map<PeerId, bool> peersPaused_, pausedPeers_, noReconnect_;
  std::map<PeerId, base::SysTime> lastBeat_, awaiting_;
  std::map<PeerId, int> pairDial_;
  std::map<PeerId, p2p::PeerInfo> discovd_;
  std::map<PeerId, int> lanFails_;
  std::function<void(const p2p::PeerInfo&)> onPeer_;
  std::unique_ptr<p2p::mdns::MdnsService> mdnsSvc_;
  std::shared_ptr<p2p::kad::Dht> dht_;
  mutable std::mutex natMu_;  // guards nat_: the host's address factory reads it
  std::shared_ptr<p2p::nat::NatManager> nat_;
  std::unique_ptr<p2p::autonat::AutoNat> autonat_;
  std::unique_ptr<p2p::kad::RoutingDiscovery> disc_;

  // Sharing and pairing.
  std::string code_;
  std::vector<SharedFolder> shares_;
  std::map<PeerId, std::vector<SharedFolder>> peerShares_;
  int pairFailGlobal_ = 0;
  base::SysTime pairWindowStart_{};
  std::map<PeerId, int> pairFailPeer_;
  std::map<PeerId, base::SysTime> pairLockUntil_;
  struct PendingPair {
    std::string name, version, product, appid;
    std::vector<std::string> caps;
    std::string confirm;
    bool overLAN = false;
    base::SysTime at;
  };
  std::map<PeerId, PendingPair> pendingConfirm_;
  std::function<void(const PeerId&)> onPendingPair_;

  // Share claims.
  std::map<PeerId, int> streamCount_;
  std::optional<PeerId> active_;
  int sessions_ = 0;

  std::unique_ptr<p2p::BlockingHandlers> handlers_;

  // Interface addresses, cached for 10 s.
  std::mutex ifaceAddrsMu_;
  IfaceAddrSource ifaceAddrsFn_;
  base::SysTime ifaceAddrsAt_{};
  std::vector<p2p::Multiaddr> ifaceAddrsSeen_;

  TrustListWriter writer_;
  ReconnectState recon_;
  CorrState corr_;
  base::BoundedQueue<bool> reconnectKick_{1};

  // Timers that close superseded relay-only links; joined on Close.
  base::TaskGroup tasks_;
  std::pair<base::Context, std::function<void()>> bg_;
  std::atomic<bool> closed_{false};
};

// Builds the node from the state folder with the production defaults.
base::Result<std::shared_ptr<Node>> NewNode(const fs::path& stateDir, bool localOnly);
base::Result<std::shared_ptr<Node>> newNodeWithOptions(const fs::path& stateDir, bool localOnly, NodeOptions opts);

// The device name from a host name: trimmed, ".local" cut from names longer than
// five characters, "Device" when empty; "Demo Mac" in demo mode.
std::string deviceName(std::string hostName, bool demo);

}  // namespace tarnel
