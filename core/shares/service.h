// The shares service: the shared folders and their per-device overrides, the
// claims that bound a device's share streams and keep one device at a time
// in share sessions, the session lines, and SFTP serving of a paired device's
// shares on one peer stream (and a small client for the other way).
//
// The shares/ room: the storage, shared folders, sftp/, webdav/ (HTTP/1.1 on a
// byte stream, the share file system, the WebDAV handler), ShareService (share
// lists, scoped ShareClaims, session lines, SFTP and WebDAV serving, the SFTP
// client and the WebDAV dial, write-failure reports).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/env/admission.h"
#include "core/env/env.h"
#include "core/link/links.h"
#include "core/shares/sftp/client.h"
#include "core/shares/sharedfolder.h"

namespace tarnel {

inline constexpr std::string_view kSFTPProtocol = "/orvane/tarnel/1.0.0/sftp";
inline constexpr std::string_view kWebDAVProtocol = "/orvane/tarnel/1.0.0/webdav";
// A device may hold this many share streams at once.
inline constexpr int kMaxShareStreams = 16;

// A claim on the shares, released when it is destroyed (or by release()).
// An empty claim was refused.
class ShareClaim {
 public:
  ShareClaim() = default;
  ShareClaim(ShareClaim&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  ShareClaim& operator=(ShareClaim&& o) noexcept {
    if (this != &o) {
      release();
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  ~ShareClaim() { release(); }
  explicit operator bool() const { return release_ != nullptr; }
  void release() {
    if (auto r = std::exchange(release_, nullptr)) r();
  }

 private:
  friend class ShareService;
  explicit ShareClaim(std::function<void()> r) : release_(std::move(r)) {}
  std::function<void()> release_;
};

// One failed write of a WebDAV request, for the application to show.
struct ShareWriteFailure {
  p2p::PeerId peer;
  std::string share;   // the share's name; empty when the path names none
  std::string rel;     // share-relative ("" for a share itself and the root, "__missing__" for no such share)
  std::string method;  // as the client sent it
  std::string reason;  // "disk_full", "read_only", "blocked_by_os" or "other"
};

class ShareService {
 public:
  ShareService(ServiceEnv env, LinkService& links);

  // What the SFTP handler is registered behind.
  static Admission sftp_admission();
  // The WebDAV handler makes its checks itself, in its own order and with
  // its own lines: everything is let through to it.
  static Admission webdav_admission();

  void set_shares(std::vector<SharedFolder> shares);
  std::vector<SharedFolder> shares() const;
  void set_shares_for_peer(const p2p::PeerId& p, std::vector<SharedFolder> shares);
  // The device's own list when it has one, else the shared list.
  std::vector<SharedFolder> shares_for_peer(const p2p::PeerId& p) const;
  std::map<p2p::PeerId, std::vector<SharedFolder>> all_peer_shares() const;
  void clear_all_peer_shares();
  void forget_peer(const p2p::PeerId& p);

  // One of at most kMaxShareStreams streams of the device.
  ShareClaim claim_stream(const p2p::PeerId& p);
  // A share session; refused while another device holds one.
  ShareClaim claim_session(const p2p::PeerId& p);
  // The device holding share sessions now.
  std::optional<p2p::PeerId> active_peer() const;

  // Counts a share stream into its session (role, protocol, peer); the first
  // stream of a session logs its OPEN line, the release of the last its CLOSE
  // line. The returned function acts on its first call only.
  std::function<void()> track_share_stream(const std::string& role, const std::string& proto,
                                           const p2p::PeerId& peer, const std::vector<std::string>& share_names);

  // Serves SFTP on an admitted stream.
  void handle_sftp(const base::Context& ctx, Stream& s);
  // Serves WebDAV on a stream: refused (reset, with its lines) while paused,
  // unpaired, at the stream cap, on a relay-only link or while another device
  // holds the share session; else HTTP until the connection ends.
  void handle_webdav(const base::Context& ctx, Stream& s);
  // A WebDAV stream to a device (by its id's text), under the relay-only policy
  // for shares.
  base::Result<std::unique_ptr<Stream>> dial_webdav(const base::Context& ctx, std::string_view peer_id);
  // Told of every failed WebDAV write, on the serving task.
  void set_on_share_write_failure(std::function<void(const ShareWriteFailure&)> f);

  // An SFTP client on a paired device's shares.
  base::Result<std::unique_ptr<sftp::Client>> open_sftp(const base::Context& ctx, const p2p::PeerId& p);

 private:
  ServiceEnv env_;
  LinkService& links_;
  // Logs a failed WebDAV request (muted per share and error text) and reports
  // a failed write.
  void dav_refused(const p2p::PeerId& peer);
  void dav_failed(const p2p::PeerId& peer, const std::vector<SharedFolder>& shares, const std::string& method,
                  const std::string& target, const base::Error& err);
  // The peer's shares for a running session, asked before each request.
  SessionPolicy session_policy(const p2p::PeerId& peer);

  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // the session lines' release checks it

  mutable std::mutex mu_;  // guards shares_, peer_shares_, stream_count_, active_, sessions_, on_write_failure_
  std::vector<SharedFolder> shares_;
  std::map<p2p::PeerId, std::vector<SharedFolder>> peer_shares_;
  std::map<p2p::PeerId, int> stream_count_;
  std::optional<p2p::PeerId> active_;
  int sessions_ = 0;
  std::function<void(const ShareWriteFailure&)> on_write_failure_;
};

}  // namespace tarnel
