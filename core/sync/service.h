// Folder sync, share grants, partner locks and update notices (frames in
// syncmsg.h).
//
// The responder of "/orvane/tarnel/1.0.0/sync" answers a paired, unpaused
// peer frame by frame: manifests of registered pairs' folders (chunks of 500
// entries), pushed files (received into a registered two-way or pulling pair,
// else read and dropped), deletes (only to the callback), lock and grant frames
// (acknowledged with "share-ack"), "bye" (answered "done"). The handler of
// "/orvane/tarnel/1.0.0/update" reads one notice from a paired peer and
// closes.
//
// The engine (registry, sweeps, single pushes) runs on the caller's task.
// A pushed file's content is never read as frames: when receiving it fails
// part of the way, or a sender's file ends before the size it announced,
// the stream is reset.
//
// The sync/ room: SyncService (service.h): the responder of
// "/orvane/tarnel/1.0.0/sync" behind its admission (paired, unpaused, else
// reset), frame by frame (syncmsg.h: the sync frame with its empty keys left
// out, manifest entries, update notices, grants, locks): manifests of
// registered pairs in chunks of 500 (an unknown root reset), pushed files
// received into a pulling pair (confined by OsFileSource, through
// "<target>.sync-<8 hex>.part", a two-way pair's conflict copy
// "<stem>.conflict-<host>-<time><ext>") or else read and dropped exactly,
// deletes only to the callback, lock and grant frames answered "share-ack" (a
// grant without its pair id reset), "bye" answered "done". Content is never
// read as frames: a push that fails inside its content, or a sender whose file
// ends short of its size, resets the stream. The update handler
// ("/orvane/tarnel/1.0.0/update", paired peers only, pauses not consulted)
// reads one notice and closes. The engine, which the program does not call yet:
// the registry, reconcile (peer clocks trusted within 86,400 s, the 2 s
// tolerance), push_one, baselines in memory, partner locks (locked_set, 90 s on
// the node's clock), the senders of grants, locks (10 s for the answer) and
// notices; match.cpp holds the manifest walk, the element-wise shell patterns
// and conflict-copy names.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/env/admission.h"
#include "core/env/env.h"
#include "core/env/progress.h"
#include "core/link/links.h"
#include "core/sync/syncmsg.h"
#include "core/wire/stream.h"

namespace tarnel {

inline constexpr std::string_view kSyncProtocol = "/orvane/tarnel/1.0.0/sync";
inline constexpr std::string_view kUpdateProtocol = "/orvane/tarnel/1.0.0/update";
inline constexpr size_t kSyncChunk = 500;         // manifest entries per frame
inline constexpr int64_t kSyncPiece = 262'144;     // content moves in pieces of this
inline constexpr int64_t kClockTrust = 86'400;     // peer clock skew still trusted, inclusive (s)
inline constexpr int64_t kMtimeTolerance = 2;      // s
inline constexpr int64_t kConflictWindow = 300;    // s, without a baseline
inline constexpr int64_t kLockFresh = 90;          // s, inclusive
inline constexpr std::chrono::seconds kLockReplyWait{10};

inline constexpr std::string_view kStateSyncing = "Syncing…";
inline constexpr std::string_view kStateWaiting = "Waiting";
inline constexpr std::string_view kStateInSync = "In sync";
inline constexpr std::string_view kStateAttention = "Needs attention";

inline const base::Error errUnknownSyncPair = base::Error::sentinel("unknown sync-pair");
inline const base::Error errPeerNotConnected = base::Error::sentinel("peer not connected");

// A registered pair; never sent. The registry keeps the caller's record, so
// later changes to it are seen.
struct SyncPairReg {
  std::string pair_id;
  p2p::PeerId peer;
  std::string local_root;
  std::string remote_root;
  bool push = false;  // this side sends changes
  bool pull = false;  // this side accepts changes
  std::vector<std::string> excludes;
  bool propagate_deletes = false;
  bool paused = false;
};

struct SyncStatusUpdate {
  std::string pair_id;
  std::string state;
  int64_t last_synced_unix = 0;
  int pending_count = 0;
  bool operator==(const SyncStatusUpdate&) const = default;
};

struct LockView {
  std::string rel;
  std::string by;
  int64_t since_unix = 0;
  bool operator==(const LockView&) const = default;
};

using SyncStatusFn = std::function<void(const SyncStatusUpdate&)>;
using SyncIssueFn = std::function<void(const std::string& pair_id, const std::string& text, const std::string& rel)>;
using SyncAppliedFn = std::function<void(const std::string& local_root, const std::string& rel, int64_t mtime)>;
using SyncDeleteFn = std::function<void(const std::string& local_root, const std::string& rel)>;
using SyncConflictFn = std::function<void(const std::string& pair_id, const std::string& rel, const std::string& kept,
                                          const std::string& copy)>;
using UpdateNoticeFn = std::function<void(const UpdateNotice&)>;
using ShareRequestFn = std::function<void(const std::string& peer, const ShareRequest&)>;
using ShareResultFn = std::function<void(const std::string& peer, const ShareResult&)>;
using LockChangeFn = std::function<void(const std::string& pair_id, const std::vector<LockView>&)>;

// Whether a "/"- or "\"-separated relative path is left out of a manifest:
// an element starting with ".", one of the form of a conflict copy, or one
// matching a pattern ("*", "?", "[a-z]", "[!x]"; each element on its own).
bool is_hidden_or_excluded(std::string_view rel, const std::vector<std::string>& patterns);
// A shell pattern against one path element; a malformed pattern matches
// nothing.
bool glob_match(std::string_view pattern, std::string_view name);

// The regular files below folder, in lexical order of the walk, links not
// followed; hidden and excluded entries (folders with all below) skipped.
// The walk's error is returned beside the entries.
std::vector<SyncManifestEntry> build_manifest(const std::string& folder, const std::vector<std::string>& patterns,
                                              base::Error* walk_err = nullptr);

// The conflict copy of rel: "<stem>.conflict-<host>-<YYYYMMDD-HHMMSS><ext>"
// in the same folder, host without ".local", "thismac" when empty.
std::string conflict_copy_name(std::string_view rel, std::string_view host, base::SysTime now);

struct SyncOptions {
  std::string host_name;  // for conflict copies
};

class SyncService {
 public:
  SyncService(ServiceEnv env, LinkService& links, const TransferEvents& progress, SyncOptions opts);

  // The sync responder resets unpaired and paused peers itself; the update
  // handler closes unpaired peers unread and ignores pauses.
  static Admission sync_admission();
  static Admission update_admission();
  void handle_collab_sync(const base::Context& ctx, Stream& s);
  void handle_update(const base::Context& ctx, Stream& s);

  // Registry.
  void register_sync_pair(std::shared_ptr<SyncPairReg> p);
  void remove_sync_pair(const std::string& pair_id);
  void set_sync_pair_paused(const std::string& pair_id, bool paused);

  // A sweep: pushes what the partner lacks or has older, sends deletes.
  base::Error reconcile(const base::Context& ctx, const std::string& pair_id);
  base::Error push_one(const base::Context& ctx, const std::string& pair_id, const std::string& rel);

  void set_on_sync_status(SyncStatusFn fn);
  void set_on_sync_issue(SyncIssueFn fn);
  void set_on_sync_applied(SyncAppliedFn fn);
  void set_on_sync_delete(SyncDeleteFn fn);
  void set_on_sync_conflict(SyncConflictFn fn);
  void set_on_update_notice(UpdateNoticeFn fn);
  void set_on_share_request(ShareRequestFn fn);
  void set_on_share_result(ShareResultFn fn);
  void set_on_lock_change(LockChangeFn fn);

  base::Error send_update_notice(const base::Context& ctx, const p2p::PeerId& p, UpdateNotice n);
  base::Error send_share_request(const base::Context& ctx, const p2p::PeerId& p, const ShareRequest& r);
  base::Error send_share_result(const base::Context& ctx, const p2p::PeerId& p, const std::string& pair_id,
                                bool granted, const std::string& bound_root, const std::string& direction,
                                const std::string& by_name);
  // Waits at most 10 s for the answer.
  base::Error send_lock(const p2p::PeerId& p, const std::string& pair_id, const std::string& rel,
                        const std::string& by, bool acquire);

  // The inbound frames of grants and locks, as the responder hands them on.
  base::Error handle_share_request_frame(const p2p::PeerId& p, const SyncCtl& f);
  base::Error handle_share_result_frame(const p2p::PeerId& p, const SyncCtl& f);
  void handle_lock_frame(const p2p::PeerId& p, const SyncCtl& f, bool acquire);
  // The pair's locks recorded at most 90 s ago.
  std::vector<LockView> locked_set(const std::string& pair_id) const;

  std::string baseline_get(const std::string& pair_id, const std::string& rel) const;
  void baseline_set(const std::string& pair_id, const std::string& rel, const std::string& hash);

 private:
  // Callbacks are kept as shared copies: set under the lock, taken under it and
  // called after it.
  template <class F>
  void set_callback(std::shared_ptr<const F>& slot, F fn) {
    auto p = fn ? std::make_shared<const F>(std::move(fn)) : nullptr;
    std::lock_guard lk(mu_);
    slot = std::move(p);
  }
  template <class F>
  std::shared_ptr<const F> callback(const std::shared_ptr<const F>& slot) const {
    std::lock_guard lk(mu_);
    return slot;
  }
  struct LockEntry {
    std::string by;
    int64_t at_unix = 0;
  };
  // How a received push left the stream: in step (its content read whole)
  // or not (the rest is unread and the stream must go).
  struct RecvOutcome {
    base::Error err;
    bool in_step = true;
  };

  int64_t now_unix() const;
  std::shared_ptr<SyncPairReg> sync_pair_by_id(const std::string& id) const;
  std::shared_ptr<SyncPairReg> sync_pair_inbound(const p2p::PeerId& p, const std::string& root) const;
  bool connected_directly(const p2p::PeerId& p) const;
  base::Result<std::unique_ptr<Stream>> open_sync(const base::Context& ctx, const p2p::PeerId& p);
  // Sends rel's content after its frame; broken is set when the stream is
  // left out of step (and has been reset).
  base::Error push_file(Stream& s, const SyncPairReg& pair, const std::string& rel, bool& broken);
  RecvOutcome receive_push(Stream& s, const SyncPairReg& pair, const SyncCtl& f);
  base::Error send_share_frame(const base::Context& ctx, const p2p::PeerId& p, std::string_view kind,
                               const base::json& payload);

  void emit_status(const std::string& pair_id, std::string_view state, int64_t last);
  void emit_issue(const std::string& pair_id, const std::string& text, const std::string& rel);
  void emit_lock_change(const std::string& pair_id);

  ServiceEnv env_;
  LinkService& links_;
  const TransferEvents& progress_;
  SyncOptions opts_;

  // Guards every field below; held for no I/O and no callback.
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<SyncPairReg>> pairs_;
  std::map<std::string, std::map<std::string, std::string>> baseline_;
  std::map<std::string, std::map<std::string, LockEntry>> locks_;
  std::shared_ptr<const SyncStatusFn> on_status_;
  std::shared_ptr<const SyncIssueFn> on_issue_;
  std::shared_ptr<const SyncAppliedFn> on_applied_;
  std::shared_ptr<const SyncDeleteFn> on_delete_;
  std::shared_ptr<const SyncConflictFn> on_conflict_;
  std::shared_ptr<const UpdateNoticeFn> on_update_;
  std::shared_ptr<const ShareRequestFn> on_share_request_;
  std::shared_ptr<const ShareResultFn> on_share_result_;
  std::shared_ptr<const LockChangeFn> on_lock_change_;
};

}  // namespace tarnel
