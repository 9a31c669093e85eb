#include "core/shares/service.h"

#include <atomic>

#include "base/gotext.h"
#include "core/shares/sftp/blockingstream.h"
#include "core/shares/sftp/server.h"
#include "core/shares/webdav/davfs.h"
#include "core/shares/webdav/handler.h"
#include "core/shares/webdav/http.h"
#include "core/shares/webdav/modtime.h"
#include "core/shares/webdav/report.h"
#include "core/trust/trustlist.h"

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

Admission ShareService::webdav_admission() {
  Admission a;
  a.paired = false;
  a.pause = PauseRule::none;
  a.limited_ok = true;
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
    if (inserted) it->second.opened = env_.steady_now();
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
           ended->total, base::go_duration(base::round_seconds(clock->steady_now() - ended->opened)));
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

  TarnelFS fs(std::move(shares), session_policy(peer));
  sftp::BlockingStreamAdapter io(s);
  sftp::ServeOptions so;
  so.peer = log_peer(peer.to_string());
  if (auto e = sftp::serve(io, fs, so)) dlog("share: sftp session peer={} ended: {}", so.peer, e.message());
  s.close();
  done();
}

// Pausing, unpairing and changes of the share list reach a running session at
// its next request.
SessionPolicy ShareService::session_policy(const p2p::PeerId& peer) {
  SessionPolicy policy;
  policy.current_shares = [this, peer]() -> Result<std::vector<SharedFolder>> {
    if (!env_.trust->is_pinned(peer)) return errSessionEnd;
    if (env_.state->paused_for(peer)) return errPermission;
    return shares_for_peer(peer);
  };
  return policy;
}

// ---- WebDAV

namespace {

constexpr auto kMute = std::chrono::seconds(30);

// Asks the session policy before each request: a refused request is answered
// 403, told to on_refused and never reaches the handler.
class PolicyGate final : public webdav::Handler {
 public:
  PolicyGate(webdav::TarnelDav& fs, webdav::Handler& inner, std::function<void()> on_refused)
      : fs_(fs), inner_(inner), on_refused_(std::move(on_refused)) {}
  void serve(const webdav::Request& req, webdav::Body& body, webdav::Response& resp) override {
    if (fs_.refresh()) {
      on_refused_();
      (void)resp.send(403);
      return;
    }
    inner_.serve(req, body, resp);
  }

 private:
  webdav::TarnelDav& fs_;
  webdav::Handler& inner_;
  std::function<void()> on_refused_;
};

}  // namespace

void ShareService::handle_webdav(const base::Context&, Stream& s) {
  const PeerId peer = s.remote_peer();
  const std::string id = peer.to_string();
  ShareClaim stream;
  if (!env_.state->paused_for(peer) && env_.trust->is_pinned(peer)) stream = claim_stream(peer);
  if (!stream) {
    dav_refused(peer);
    return s.reset();
  }
  if (s.limited()) {
    dlog("webdav: from {} → REFUSED (relay-only link)", short_peer(peer));
    (void)limited_inbound(env_, s, TrafficClass::shares);
    return s.reset();
  }
  ShareClaim session = claim_session(peer);
  if (!session) {
    dlog("webdav: from {} → REFUSED (session cap)", short_peer(peer));
    if (env_.corr->throttle("webdav-busy|" + id, kMute))
      ilog("share: webdav REFUSED peer={} self={} reason=another-device-holds-the-connection (muted 30s)",
           log_peer(id), log_peer(env_.self().to_string()));
    return s.reset();
  }
  auto shares = shares_for_peer(peer);
  dlog("webdav: from {} → serving {} folder(s)", short_peer(peer), shares.size());
  std::vector<std::string> names;
  for (const auto& sh : shares) names.push_back(sh.name);
  auto done = track_share_stream("serve", "webdav", peer, names);

  webdav::TarnelDav fs(std::move(shares), session_policy(peer));
  webdav::DavOptions opts;
  opts.clock = env_.clock;
  opts.on_done = [this, &fs, peer](const webdav::Request& req, const Error& err) {
    if (err) dav_failed(peer, fs.shares(), req.method, req.target, err);
  };
  webdav::DavHandler dav(fs, std::move(opts));
  webdav::KeepModTime keep(fs, dav);
  PolicyGate gate(fs, keep, [this, peer] { dav_refused(peer); });
  webdav::OneConnListener l;
  l.hand(std::make_unique<webdav::StreamConn>(s, l));
  if (auto e = webdav::serve(l, gate)) dlog("share: webdav session peer={} ended: {}", log_peer(id), e.message());
  done();
}

// A paused or unpaired peer, or one at its stream cap: refused at the stream's
// start, and refused again by any request of a session that was open when it
// became paused or unpaired.
void ShareService::dav_refused(const PeerId& peer) {
  const std::string id = peer.to_string();
  bool paused = env_.state->paused_for(peer), paired = env_.trust->is_pinned(peer);
  dlog("webdav: from {} → REFUSED (paused={} pinned={} or stream cap)", short_peer(peer), paused, paired);
  if (env_.corr->throttle("webdav-refuse|" + id, kMute))
    ilog("share: webdav REFUSED peer={} self={} paused={} paired={} (or stream cap; muted 30s)", log_peer(id),
         log_peer(env_.self().to_string()), paused, paired);
}

void ShareService::dav_failed(const PeerId& peer, const std::vector<SharedFolder>& shares, const std::string& method,
                              const std::string& target, const Error& err) {
  bool write = webdav::is_dav_write(method);
  if (!write && is_not_exist(err)) return;
  auto path = webdav::target_path(target);
  webdav::Routed r = webdav::route(shares, path ? *path : target);
  std::string share = r.share >= 0 ? shares[static_cast<size_t>(r.share)].name : std::string();
  std::string text = webdav::dav_err_text(err);
  if (env_.corr->throttle("webdav-fail|" + share + "|" + text, kMute)) {
    std::string shown = share.empty() ? r.rel : r.rel.empty() ? share : share + "/" + r.rel;
    ilog("webdav: {} {} → FAILED: {} (peer={}; identical lines muted {})", method, shown, text,
         log_peer(peer.to_string()), base::go_duration(kMute));
  }
  if (!write) return;
  std::function<void(const ShareWriteFailure&)> cb;
  {
    std::lock_guard lk(mu_);
    cb = on_write_failure_;
  }
  if (!cb) return;
  bool read_only = r.share < 0 || !shares[static_cast<size_t>(r.share)].read_write;
  cb(ShareWriteFailure{peer, share, r.rel, method, webdav::classify_write_failure(err, read_only)});
}

void ShareService::set_on_share_write_failure(std::function<void(const ShareWriteFailure&)> f) {
  std::lock_guard lk(mu_);
  on_write_failure_ = std::move(f);
}

Result<std::unique_ptr<Stream>> ShareService::dial_webdav(const base::Context& ctx, std::string_view peer_id) {
  auto p = PeerId::parse(peer_id);
  if (!p) return p.error();
  if (auto e = links_.refuse_on_limited_link(*p, TrafficClass::shares, 0)) return e;
  return env_.host->open_stream(ctx, *p, {std::string(kWebDAVProtocol)});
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
