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

Result<std::string> Node::start_sharing_with_code(std::vector<SharedFolder> shares, std::string code) {
  if (code.empty()) {
    auto c = new_connecting_code();
    if (!c) return c.error();
    code = *c;
  }
  auto norm = normalize_shares(std::move(shares));
  {
    std::lock_guard lk(mu_);
    code_ = code;
    shares_ = std::move(norm);
  }
  register_serve_handlers();
  return code;
}

Result<std::string> Node::start_sharing(std::vector<SharedFolder> shares) {
  return start_sharing_with_code(std::move(shares), "");
}

// Advertising the code comes with the DHT records.
Result<std::string> Node::rotate_code() {
  auto c = new_connecting_code();
  if (!c) return c.error();
  std::lock_guard lk(mu_);
  code_ = *c;
  return *c;
}

std::string Node::code() const {
  std::lock_guard lk(mu_);
  return code_;
}

void Node::set_shares(std::vector<SharedFolder> shares) {
  auto norm = normalize_shares(std::move(shares));
  std::lock_guard lk(mu_);
  shares_ = std::move(norm);
}

std::vector<SharedFolder> Node::shares() const {
  std::lock_guard lk(mu_);
  return shares_;
}

void Node::set_shares_for_peer(const PeerId& p, std::vector<SharedFolder> shares) {
  auto norm = normalize_shares(std::move(shares));
  std::lock_guard lk(mu_);
  if (norm.empty()) peer_shares_.erase(p);
  else peer_shares_[p] = std::move(norm);
}

std::vector<SharedFolder> Node::shares_for_peer(const PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = peer_shares_.find(p);
  return it != peer_shares_.end() ? it->second : shares_;
}

std::map<PeerId, std::vector<SharedFolder>> Node::all_peer_shares() const {
  std::lock_guard lk(mu_);
  return peer_shares_;
}

void Node::clear_all_peer_shares() {
  std::lock_guard lk(mu_);
  peer_shares_.clear();
}

Error Node::Dial(const base::Context& ctx, const PeerId& p, const std::vector<p2p::Multiaddr>& addrs) {
  if (dial_blocked(p))
    return Error::make(fmt::format("gater disallows connection to peer {}: the user disconnected or forgot this device",
                                   short_peer(p)));
  return host_->run_blocking(host_->connect(ctx, p2p::PeerInfo{p, addrs}));
}

Error Node::connect(const base::Context& ctx, const PeerId& p, const std::vector<p2p::Multiaddr>& addrs) {
  allow_reconnect(p);
  return host_->run_blocking(host_->connect(ctx, p2p::PeerInfo{p, addrs}));
}

void Node::register_serve_handlers() {
  std::weak_ptr<Node> w = weak_from_this();
  handlers_->set(std::string(kPairProtocol), [w](const base::Context& ctx, p2p::BlockingStream& s) {
    if (auto n = w.lock()) n->handle_pair(ctx, s);
  });
  handlers_->set(std::string(kSFTPProtocol), [w](const base::Context& ctx, p2p::BlockingStream& s) {
    if (auto n = w.lock()) n->handle_sftp(ctx, s);
  });
}

void Node::handle_sftp(const base::Context&, p2p::BlockingStream& s) {
  const PeerId peer = s.remote_peer();
  if (paused_for(peer) || !is_pinned(peer) || !claim_stream(peer)) return s.reset();
  if (s.conn()->limited()) {
    if (corr_.throttle("limited-serve|shares|" + peer.to_string(), std::chrono::seconds(30)))
      ilog("limited: refused peer={} kind=shares inbound — the only link to this device is a capped relay circuit "
           "(muted {})",
           log_peer(peer.to_string()), base::go_duration(std::chrono::seconds(30)));
    s.reset();
    return release_stream(peer);
  }
  if (!claim_session(peer)) {
    s.reset();
    return release_stream(peer);
  }
  auto shares = shares_for_peer(peer);
  std::vector<std::string> names;
  for (const auto& sh : shares) names.push_back(sh.name);
  auto done = track_share_stream("serve", "sftp", peer, names);

  // Pausing, unpairing and changes of the share list reach a running session
  // at its next request.
  std::weak_ptr<Node> w = weak_from_this();
  SessionPolicy policy;
  policy.current_shares = [w, peer]() -> Result<std::vector<SharedFolder>> {
    auto n = w.lock();
    if (!n || !n->is_pinned(peer)) return errSessionEnd;
    if (n->paused_for(peer)) return errPermission;
    return n->shares_for_peer(peer);
  };
  tarnelFS fs(std::move(shares), std::move(policy));
  sftp::BlockingStreamAdapter io(s);
  sftp::ServeOptions so;
  so.peer = log_peer(peer.to_string());
  if (auto e = sftp::serve(io, fs, so)) dlog("share: sftp session peer={} ended: {}", so.peer, e.message());
  s.close();
  done();
  release_session(peer);
  release_stream(peer);
}

Result<std::unique_ptr<sftp::Client>> Node::open_sftp(const base::Context& ctx, const PeerId& p) {
  if (!is_pinned(p)) return Error::make("device is not paired");
  if (auto e = refuse_on_limited_link(p, TrafficClass::shares, 0)) return e;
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
