// The shared folders on the node: the list and its per-device overrides, the
// connecting code handed over at start-up, the serve handlers, and SFTP
// serving of the shares to a paired device on one peer stream.
#include "base/gotext.h"
#include "core/node/node.h"
#include "core/pairing/pairingcode.h"
#include "core/shares/sftp/blockingstream.h"
#include "core/shares/sftp/server.h"

namespace tarnel {

using base::Error;
using base::Result;

inline constexpr std::string_view kSFTPProtocol = "/orvane/tarnel/1.0.0/sftp";

Result<std::string> Node::StartSharingWithCode(std::vector<SharedFolder> shares, std::string code) {
  if (code.empty()) {
    auto c = newConnectingCode();
    if (!c) return c.error();
    code = *c;
  }
  auto norm = normalizeShares(std::move(shares));
  {
    std::lock_guard lk(mu_);
    code_ = code;
    shares_ = std::move(norm);
  }
  registerServeHandlers();
  return code;
}

Result<std::string> Node::StartSharing(std::vector<SharedFolder> shares) {
  return StartSharingWithCode(std::move(shares), "");
}

// Advertising the code comes with the DHT records.
Result<std::string> Node::RotateCode() {
  auto c = newConnectingCode();
  if (!c) return c.error();
  std::lock_guard lk(mu_);
  code_ = *c;
  return *c;
}

std::string Node::Code() const {
  std::lock_guard lk(mu_);
  return code_;
}

void Node::SetShares(std::vector<SharedFolder> shares) {
  auto norm = normalizeShares(std::move(shares));
  std::lock_guard lk(mu_);
  shares_ = std::move(norm);
}

std::vector<SharedFolder> Node::Shares() const {
  std::lock_guard lk(mu_);
  return shares_;
}

void Node::SetSharesForPeer(const PeerId& p, std::vector<SharedFolder> shares) {
  auto norm = normalizeShares(std::move(shares));
  std::lock_guard lk(mu_);
  if (norm.empty()) peerShares_.erase(p);
  else peerShares_[p] = std::move(norm);
}

std::vector<SharedFolder> Node::SharesForPeer(const PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = peerShares_.find(p);
  return it != peerShares_.end() ? it->second : shares_;
}

std::map<PeerId, std::vector<SharedFolder>> Node::AllPeerShares() const {
  std::lock_guard lk(mu_);
  return peerShares_;
}

void Node::ClearAllPeerShares() {
  std::lock_guard lk(mu_);
  peerShares_.clear();
}

Error Node::Dial(const base::Context& ctx, const PeerId& p, const std::vector<p2p::Multiaddr>& addrs) {
  if (dialBlocked(p))
    return Error::make(fmt::format("gater disallows connection to peer {}: the user disconnected or forgot this device",
                                   shortPeer(p)));
  return host_->run_blocking(host_->connect(ctx, p2p::PeerInfo{p, addrs}));
}

Error Node::Connect(const base::Context& ctx, const PeerId& p, const std::vector<p2p::Multiaddr>& addrs) {
  allowReconnect(p);
  return host_->run_blocking(host_->connect(ctx, p2p::PeerInfo{p, addrs}));
}

void Node::registerServeHandlers() {
  std::weak_ptr<Node> w = weak_from_this();
  handlers_->set(std::string(kPairProtocol), [w](const base::Context& ctx, p2p::BlockingStream& s) {
    if (auto n = w.lock()) n->handlePair(ctx, s);
  });
  handlers_->set(std::string(kSFTPProtocol), [w](const base::Context& ctx, p2p::BlockingStream& s) {
    if (auto n = w.lock()) n->handleSFTP(ctx, s);
  });
}

void Node::handleSFTP(const base::Context&, p2p::BlockingStream& s) {
  const PeerId peer = s.remote_peer();
  if (pausedFor(peer) || !isPinned(peer) || !claimStream(peer)) return s.reset();
  if (s.conn()->limited()) {
    if (corr_.throttle("limited-serve|shares|" + peer.to_string(), std::chrono::seconds(30)))
      ilog("limited: refused peer={} kind=shares inbound — the only link to this device is a capped relay circuit "
           "(muted {})",
           logPeer(peer.to_string()), base::go_duration(std::chrono::seconds(30)));
    s.reset();
    return releaseStream(peer);
  }
  if (!claimSession(peer)) {
    s.reset();
    return releaseStream(peer);
  }
  auto shares = SharesForPeer(peer);
  std::vector<std::string> names;
  for (const auto& sh : shares) names.push_back(sh.Name);
  auto done = TrackShareStream("serve", "sftp", peer, names);

  // Pausing, unpairing and changes of the share list reach a running session
  // at its next request.
  std::weak_ptr<Node> w = weak_from_this();
  SessionPolicy policy;
  policy.currentShares = [w, peer]() -> Result<std::vector<SharedFolder>> {
    auto n = w.lock();
    if (!n || !n->isPinned(peer)) return errSessionEnd;
    if (n->pausedFor(peer)) return errPermission;
    return n->SharesForPeer(peer);
  };
  tarnelFS fs(std::move(shares), std::move(policy));
  sftp::BlockingStreamAdapter io(s);
  sftp::ServeOptions so;
  so.peer = logPeer(peer.to_string());
  if (auto e = sftp::serve(io, fs, so)) dlog("share: sftp session peer={} ended: {}", so.peer, e.message());
  s.close();
  done();
  releaseSession(peer);
  releaseStream(peer);
}

Result<std::unique_ptr<sftp::Client>> Node::OpenSFTP(const base::Context& ctx, const PeerId& p) {
  if (!isPinned(p)) return Error::make("device is not paired");
  if (auto e = refuseOnLimitedLink(p, TrafficClass::shares, 0)) return e;
  auto s = p2p::open_blocking_stream(host_, ctx, p, {std::string(kSFTPProtocol)});
  if (!s) return base::wrap("open sftp stream", s.error());
  auto owned = std::make_unique<sftp::OwnedBlockingStream>(std::move(*s));
  auto* raw = owned.get();
  auto c = std::make_unique<sftp::Client>(std::move(owned));
  if (auto e = c->start()) {
    raw->reset();
    return base::wrap("sftp client", e);
  }
  return c;
}

}  // namespace tarnel
