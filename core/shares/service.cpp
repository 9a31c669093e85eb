#include "core/shares/service.h"

#include <atomic>

#include "base/gotext.h"
#include "core/shares/sftp/blockingstream.h"
#include "core/shares/sftp/server.h"

namespace tarnel {

using p2p::PeerId;

using base::Error;
using base::Result;

ShareService::ShareService(ServiceEnv env, LinkService& links) : env_(std::move(env)), links_(links) {}

Admission ShareService::sftp_admission() {
  Admission a;
  a.paired = true;
  a.pause = PauseRule::peer;
  a.limited_ok = false;
  a.kind = TrafficClass::shares;
  a.reset = true;
  return a;
}

void ShareService::set_shares(std::vector<SharedFolder> shares) {
  auto norm = normalize_shares(std::move(shares));
  std::lock_guard lk(mu_);
  shares_ = std::move(norm);
}

std::vector<SharedFolder> ShareService::shares() const {
  std::lock_guard lk(mu_);
  return shares_;
}

void ShareService::set_shares_for_peer(const p2p::PeerId& p, std::vector<SharedFolder> shares) {
  auto norm = normalize_shares(std::move(shares));
  std::lock_guard lk(mu_);
  if (norm.empty()) peer_shares_.erase(p);
  else peer_shares_[p] = std::move(norm);
}

std::vector<SharedFolder> ShareService::shares_for_peer(const p2p::PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = peer_shares_.find(p);
  return it != peer_shares_.end() ? it->second : shares_;
}

std::map<p2p::PeerId, std::vector<SharedFolder>> ShareService::all_peer_shares() const {
  std::lock_guard lk(mu_);
  return peer_shares_;
}

void ShareService::clear_all_peer_shares() {
  std::lock_guard lk(mu_);
  peer_shares_.clear();
}

void ShareService::forget_peer(const p2p::PeerId& p) {
  std::lock_guard lk(mu_);
  peer_shares_.erase(p);
}

// ---- claims

ShareClaim ShareService::claim_stream(const p2p::PeerId& p) {
  {
    std::lock_guard lk(mu_);
    int& n = stream_count_[p];
    if (n >= kMaxShareStreams) return {};
    ++n;
  }
  return ShareClaim([this, p] {
    std::lock_guard lk(mu_);
    auto it = stream_count_.find(p);
    if (it == stream_count_.end()) return;
    if (it->second > 0) --it->second;
    if (it->second == 0) stream_count_.erase(it);
  });
}

ShareClaim ShareService::claim_session(const p2p::PeerId& p) {
  {
    std::lock_guard lk(mu_);
    if (sessions_ > 0 && active_ && *active_ != p) return {};
    active_ = p;
    ++sessions_;
  }
  return ShareClaim([this, p] {
    std::lock_guard lk(mu_);
    if (!active_ || *active_ != p) return;
    if (sessions_ > 0) --sessions_;
    if (sessions_ == 0) active_.reset();
  });
}

std::optional<p2p::PeerId> ShareService::active_peer() const {
  std::lock_guard lk(mu_);
  if (sessions_ > 0) return active_;
  return std::nullopt;
}

// ---- session lines

std::function<void()> ShareService::track_share_stream(const std::string& role, const std::string& proto,
                                                       const p2p::PeerId& peer,
                                                       const std::vector<std::string>& share_names) {
  CorrState& corr = *env_.corr;
  std::string key = role + "|" + proto + "|" + peer.to_string();
  bool fresh = false;
  {
    std::lock_guard lk(corr.mu);
    auto [it, inserted] = corr.shares.try_emplace(key);
    if (inserted) it->second.opened = env_.now();
    fresh = inserted;
    it->second.streams++;
    it->second.total++;
  }
  std::string self = log_peer(env_.self().to_string()), other = log_peer(peer.to_string());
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
  std::weak_ptr<int> alive = alive_;
  CorrState* cp = env_.corr;
  std::shared_ptr<base::Clock> clock = env_.clock;
  return [alive, cp, clock, once, key, role, proto, self, other] {
    if (once->exchange(true)) return;
    auto live = alive.lock();
    if (!live) return;
    std::optional<ShareSession> ended;
    {
      std::lock_guard lk(cp->mu);
      auto it = cp->shares.find(key);
      if (it == cp->shares.end()) return;
      if (--it->second.streams == 0) {
        ended = it->second;
        cp->shares.erase(it);
      }
    }
    if (ended)
      ilog("share: session CLOSE role={} proto={} self={} peer={} streams={} dur={}", role, proto, self, other,
           ended->total, base::go_duration(base::round_seconds(clock->now() - ended->opened)));
  };
}

// ---- SFTP

void ShareService::handle_sftp(const base::Context&, Stream& s) {
  const p2p::PeerId peer = s.remote_peer();
  ShareClaim stream = claim_stream(peer);
  if (!stream) return s.reset();
  ShareClaim session = claim_session(peer);
  if (!session) return s.reset();
  auto shares = shares_for_peer(peer);
  std::vector<std::string> names;
  for (const auto& sh : shares) names.push_back(sh.name);
  auto done = track_share_stream("serve", "sftp", peer, names);

  // Pausing, unpairing and changes of the share list reach a running session
  // at its next request.
  SessionPolicy policy;
  policy.current_shares = [this, peer]() -> Result<std::vector<SharedFolder>> {
    if (!env_.trust->is_pinned(peer)) return errSessionEnd;
    if (env_.state->paused_for(peer)) return errPermission;
    return shares_for_peer(peer);
  };
  TarnelFS fs(std::move(shares), std::move(policy));
  sftp::BlockingStreamAdapter io(s);
  sftp::ServeOptions so;
  so.peer = log_peer(peer.to_string());
  if (auto e = sftp::serve(io, fs, so)) dlog("share: sftp session peer={} ended: {}", so.peer, e.message());
  s.close();
  done();
}

Result<std::unique_ptr<sftp::Client>> ShareService::open_sftp(const base::Context& ctx, const p2p::PeerId& p) {
  if (!env_.trust->is_pinned(p)) return Error::make("device is not paired");
  if (auto e = links_.refuse_on_limited_link(p, TrafficClass::shares, 0)) return e;
  auto s = env_.host->open_stream(ctx, p, {std::string(kSFTPProtocol)});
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
