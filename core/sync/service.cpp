/*
 * Syncs folders between paired peers over one stream protocol and carries update notices, share
 * grants and partner lock messages. Registered pairs, a per-pair map of each path's last agreed
 * content hash (the baseline) and partner locks live in maps guarded by mu_, and readers get
 * copies of pair records. reconcile opens a stream, asks for the peer's manifest, pushes missing
 * or newer files with push_file and ends with a bye. handle_collab_sync answers those frames in a
 * loop and hands each push to receive_push. receive_push writes the content to a temporary file,
 * checks it against the baseline for conflicts and renames it into place. Callbacks report status,
 * issues, applied files, deletes, conflicts and lock changes.
 */
#include "core/sync/service.h"

#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/encoding.h"
#include "base/gotext.h"
#include "core/log/corrlog.h"
#include "core/shares/filesource.h"
#include "core/trust/trustlist.h"
#include "core/wire/frame.h"
#include "p2p/core/errors.h"

namespace tarnel {

using base::Error;
using base::Result;
using p2p::PeerId;

namespace {

// Raised by reconcile when the peer's reported clock is more than kClockTrust seconds from this
// side's.
constexpr std::string_view kWrongClockIssue =
    "One of these Macs has the wrong date & time, so newest-wins can't be trusted. Please check the clock on the "
    "other Mac.";

std::string last_element(std::string_view rel) {
  const size_t slash = rel.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// Normalises a root and strips trailing slashes but keeps a lone "/", so "/a/Docs/" and "/a/Docs"
// compare equal in sync_pair_inbound.
std::string clean_root(std::string_view root) {
  std::string r = std::filesystem::path(root).lexically_normal().generic_string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

// Four random bytes as eight hex characters, which keeps temporary names of concurrent receives
// apart.
std::string rand_hex8() {
  uint8_t b[4];
  randombytes_buf(b, sizeof b);
  return base::hex_encode(base::BytesView(b, sizeof b));
}

// Reads exactly n bytes into sink (null: dropped); the bytes read and the
// error that stopped it (p2p::errEOF at an early end).
std::pair<int64_t, Error> read_exact(Stream& s, int64_t n, const std::function<Error(base::BytesView)>& sink) {
  // The buffer is at least one byte, so n = 0 still allocates, and at most kSyncPiece.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(n, 1), kSyncPiece)));
  int64_t got = 0;
  while (got < n) {
    // Never asks for more than remains, so bytes of the next frame stay in the stream.
    const size_t want = static_cast<size_t>(std::min<int64_t>(n - got, kSyncPiece));
    auto r = s.read(base::MutBytesView(buf.data(), want));
    if (!r) return {got, r.error()};
    got += static_cast<int64_t>(*r);
    if (sink)
      if (auto e = sink(base::BytesView(buf.data(), *r))) return {got, e};
  }
  return {got, Error()};
}

// Skipping exactly the announced size leaves the stream at the next frame.
Error drop_content(Stream& s, int64_t n) { return read_exact(s, n, nullptr).second; }

// SHA-256 of the file as hex, read piece by piece until a zero-length read.
Result<std::string> hash_file(FileSource& src, const std::string& rel) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<uint8_t> buf(static_cast<size_t>(kSyncPiece));
  for (int64_t off = 0;;) {
    auto n = src.read_into(rel, off, base::MutBytesView(buf.data(), buf.size()));
    if (!n) return n.error();
    if (*n == 0) break;
    crypto_hash_sha256_update(&st, buf.data(), *n);
    off += static_cast<int64_t>(*n);
  }
  uint8_t d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, d);
  return base::hex_encode(base::BytesView(d, sizeof d));
}

// An empty result makes baseline_set a no-op, so a failed hash leaves the baseline as it was.
std::string hash_or_empty(FileSource& src, const std::string& rel) {
  auto h = hash_file(src, rel);
  return h ? *h : std::string();
}

// Creates or empties a file of the storage.
Error create_empty(FileSource& src, const std::string& rel) {
  // A zero-byte write creates a missing file, and the truncate empties an existing one.
  if (auto w = src.write(rel, 0, {}); w.err) return w.err;
  return src.truncate(rel, 0);
}

// Copies from to to within the storage and gives the copy from's
// modification time.
Error copy_file_preserving(FileSource& src, const std::string& from, const std::string& to) {
  auto st = src.stat(from);
  if (!st) return st.error();
  if (auto e = create_empty(src, to)) return e;
  std::vector<uint8_t> buf(static_cast<size_t>(kSyncPiece));
  for (int64_t off = 0;;) {
    auto n = src.read_into(from, off, base::MutBytesView(buf.data(), buf.size()));
    if (!n) {
      (void)src.remove(to);
      return n.error();
    }
    if (*n == 0) break;
    if (auto w = src.write(to, off, base::BytesView(buf.data(), *n)); w.err) {
      (void)src.remove(to);
      return w.err;
    }
    off += static_cast<int64_t>(*n);
  }
  // The time is set after the last write, so the writes cannot disturb it.
  return src.set_mod_time(to, st->mod_unix);
}

// "a/b/c" gives "a/b", and a bare name gives "".
std::string dirname_of(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

}  // namespace

SyncService::SyncService(ServiceEnv env, LinkService& links, const TransferEvents& progress, SyncOptions opts)
    : env_(std::move(env)), links_(links), progress_(progress), opts_(std::move(opts)) {}

Admission SyncService::sync_admission() {
  return Admission{.paired = true, .pause = PauseRule::peer, .limited_ok = true, .reset = true};
}

Admission SyncService::update_admission() {
  return Admission{.paired = true, .pause = PauseRule::none, .limited_ok = true, .reset = false};
}

int64_t SyncService::now_unix() const {
  return std::chrono::floor<std::chrono::seconds>(env_.now().time_since_epoch()).count();
}

// Registry.

void SyncService::register_sync_pair(std::shared_ptr<SyncPairReg> p) {
  // A null record or empty id is ignored. A repeated id replaces the earlier record.
  if (!p || p->pair_id.empty()) return;
  std::lock_guard lk(mu_);
  pairs_[p->pair_id] = std::move(p);
}

void SyncService::remove_sync_pair(const std::string& pair_id) {
  std::lock_guard lk(mu_);
  pairs_.erase(pair_id);
}

void SyncService::set_sync_pair_paused(const std::string& pair_id, bool paused) {
  std::lock_guard lk(mu_);
  if (auto it = pairs_.find(pair_id); it != pairs_.end()) it->second->paused = paused;
}

std::shared_ptr<SyncPairReg> SyncService::sync_pair_by_id(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = pairs_.find(id);
  // Returns a copy, so callers read fields without holding mu_ and later registry changes don't
  // reach it.
  return it == pairs_.end() ? nullptr : std::make_shared<SyncPairReg>(*it->second);
}

std::shared_ptr<SyncPairReg> SyncService::sync_pair_inbound(const PeerId& p, const std::string& root) const {
  const std::string want = clean_root(root);
  std::lock_guard lk(mu_);
  for (const auto& [id, pair] : pairs_)
    if (pair->peer == p && !pair->paused && clean_root(pair->local_root) == want)
      return std::make_shared<SyncPairReg>(*pair);
  return nullptr;
}

std::string SyncService::baseline_get(const std::string& pair_id, const std::string& rel) const {
  std::lock_guard lk(mu_);
  auto it = baseline_.find(pair_id);
  // An empty string means no baseline, for an unknown pair or an unknown path alike.
  if (it == baseline_.end()) return {};
  auto h = it->second.find(rel);
  return h == it->second.end() ? std::string() : h->second;
}

void SyncService::baseline_set(const std::string& pair_id, const std::string& rel, const std::string& hash) {
  if (hash.empty()) return;
  std::lock_guard lk(mu_);
  baseline_[pair_id][rel] = hash;
}

// Callbacks.

void SyncService::set_on_sync_status(SyncStatusFn fn) { set_callback(on_status_, std::move(fn)); }
void SyncService::set_on_sync_issue(SyncIssueFn fn) { set_callback(on_issue_, std::move(fn)); }
void SyncService::set_on_sync_applied(SyncAppliedFn fn) { set_callback(on_applied_, std::move(fn)); }
void SyncService::set_on_sync_delete(SyncDeleteFn fn) { set_callback(on_delete_, std::move(fn)); }
void SyncService::set_on_sync_conflict(SyncConflictFn fn) { set_callback(on_conflict_, std::move(fn)); }
void SyncService::set_on_update_notice(UpdateNoticeFn fn) { set_callback(on_update_, std::move(fn)); }
void SyncService::set_on_share_request(ShareRequestFn fn) { set_callback(on_share_request_, std::move(fn)); }
void SyncService::set_on_share_result(ShareResultFn fn) { set_callback(on_share_result_, std::move(fn)); }
void SyncService::set_on_lock_change(LockChangeFn fn) { set_callback(on_lock_change_, std::move(fn)); }

void SyncService::emit_status(const std::string& pair_id, std::string_view state, int64_t last) {
  auto cb = callback(on_status_);
  // The fourth field is always 0 here.
  if (cb) (*cb)(SyncStatusUpdate{pair_id, std::string(state), last, 0});
}

void SyncService::emit_issue(const std::string& pair_id, const std::string& text, const std::string& rel) {
  auto cb = callback(on_issue_);
  if (cb) (*cb)(pair_id, text, rel);
}

void SyncService::emit_lock_change(const std::string& pair_id) {
  auto cb = callback(on_lock_change_);
  if (cb) (*cb)(pair_id, locked_set(pair_id));
}

// The responder.

void SyncService::handle_collab_sync(const base::Context&, Stream& s) {
  // Admission has reset the streams of unpaired and paused peers.
  const PeerId peer = s.remote_peer();
  // Handles one frame per pass. Push, delete and manifest requests loop for more, while bye, lock,
  // share and unknown frames end the stream.
  for (;;) {
    base::json j;
    if (read_json(s, j)) {
      s.close();
      return;
    }
    auto f = sync_ctl_from(j);
    if (!f) {
      s.close();
      return;
    }
    const std::string& t = f->type;
    if (t == kSyncBye) {
      (void)write_json(s, sync_ctl_json(sync_ctl(kSyncDone)));
      s.close();
      return;
    }
    if (t == kSyncPush) {
      // A negative size can be neither read nor skipped, so framing is lost and the stream closes.
      if (f->size < 0) {
        s.close();
        return;
      }
      auto pair = sync_pair_inbound(peer, f->root);
      // Without pull, the content is skipped to reach the next frame; if the skip fails, the
      // stream resets.
      if (pair && pair->pull) {
        auto out = receive_push(s, *pair, *f);
        if (out.err) dlog("collabsync: receive {} failed: {}", base::go_quote(f->rel), out.err);
        // in_step false means the content was not fully consumed, so the next frame cannot be
        // found.
        if (!out.in_step) {
          s.reset();
          return;
        }
      } else if (drop_content(s, f->size)) {
        s.reset();
        return;
      }
      continue;
    }
    if (t == kSyncDelete) {
      auto pair = sync_pair_inbound(peer, f->root);
      // Deletes are honoured only for pull-only pairs with propagate_deletes, through the
      // on_delete_ callback. A delete frame carries no content, so nothing needs skipping
      // otherwise.
      if (pair && pair->pull && !pair->push && pair->propagate_deletes) {
        auto cb = callback(on_delete_);
        if (cb) (*cb)(pair->local_root, f->rel);
      }
      continue;
    }
    if (t == kSyncManifestReq) {
      auto pair = sync_pair_inbound(peer, f->root);
      if (!pair) {
        dlog("collabsync: refused manifest for unregistered root {} from {}", base::go_quote(f->root),
             short_peer(peer));
        s.reset();
        return;
      }
      auto entries = build_manifest(pair->local_root, pair->excludes);
      const int64_t clock = now_unix();
      size_t at = 0;
      // The do-while sends at least one frame, even for an empty manifest, with more false on the
      // last chunk, so the requester's read loop ends.
      do {
        const size_t n = std::min(kSyncChunk, entries.size() - at);
        SyncCtl m = sync_ctl(kSyncManifest);
        m.entries.assign(entries.begin() + static_cast<std::ptrdiff_t>(at),
                         entries.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        m.more = at < entries.size();
        // Every chunk carries the same clock, taken once before sending.
        m.clock = clock;
        if (write_json(s, sync_ctl_json(m))) {
          s.close();
          return;
        }
      } while (at < entries.size());
      continue;
    }
    if (t == kLockAcquire || t == kLockRelease) {
      // The frame is acknowledged whether or not handle_lock_frame accepted it.
      handle_lock_frame(peer, *f, t == kLockAcquire);
      (void)write_json(s, sync_ctl_json(sync_ctl(kShareAck)));
      s.close();
      return;
    }
    if (t == kShareRequest || t == kShareResult) {
      const bool req = t == kShareRequest;
      // A malformed share frame resets the stream instead of acknowledging it.
      if (auto e = req ? handle_share_request_frame(peer, *f) : handle_share_result_frame(peer, *f)) {
        dlog("collabsync: bad {} from {}: {}", t, short_peer(peer), e);
        s.reset();
        return;
      }
      (void)write_json(s, sync_ctl_json(sync_ctl(kShareAck)));
      s.close();
      return;
    }
    s.close();
    return;
  }
}

SyncService::RecvOutcome SyncService::receive_push(Stream& s, const SyncPairReg& pair, const SyncCtl& f) {
  OsFileSource src = new_os_source(pair.local_root);
  const PeerId peer = s.remote_peer();
  // Skips the rest of the content; in_step reports whether the stream is still aligned on a frame.
  auto dropped = [&](Error e) -> RecvOutcome {
    const bool ok = !drop_content(s, f.size);
    return {std::move(e), ok};
  };
  const std::string rel = clean_slash_path(f.rel);
  // The root itself, or an empty path, is refused, and so is any path src.abs rejects.
  if (rel == "." || rel == "/" || rel.empty()) return dropped(errPermission);
  if (auto a = src.abs(rel); !a) return dropped(a.error());

  auto local = src.stat(rel);
  // A local file at least as new wins: local 1000 against incoming 990, or equal times, drops the
  // content. The local hash is then recorded as agreed.
  if (local && !local->is_dir && local->mod_unix >= f.mtime) {
    auto out = dropped(Error());
    if (out.in_step) baseline_set(pair.pair_id, f.rel, hash_or_empty(src, rel));
    return out;
  }
  if (const std::string parent = dirname_of(rel); !parent.empty() && parent != "/")
    if (auto e = src.mkdir(parent)) return dropped(e);
  // The temporary file sits next to its target, so the final rename stays in one folder.
  const std::string tmp = rel + ".sync-" + rand_hex8() + ".part";
  if (auto e = create_empty(src, tmp)) return dropped(e);

  const std::string name = last_element(rel);
  progress_.emit_progress(peer, name, kDirReceive, 0, f.size, false, false);
  int64_t off = 0;
  Error werr;
  // Each piece is written at the running offset; werr tells a write failure apart from a read
  // failure.
  auto [got, rerr] = read_exact(s, f.size, [&](base::BytesView b) {
    auto w = src.write(tmp, off, b);
    if (w.err) {
      werr = w.err;
      return w.err;
    }
    off += static_cast<int64_t>(b.size());
    progress_.emit_progress(peer, name, kDirReceive, off, f.size, false, false);
    return Error();
  });
  if (rerr) {
    (void)src.remove(tmp);
    progress_.emit_progress(peer, name, kDirReceive, off, f.size, true, false);
    // Part of the content was not consumed, so these failures report in_step false.
    if (werr) return {werr, false};
    if (base::is(rerr, p2p::errEOF)) return {base::errorf("short read {}/{}", got, f.size), false};
    return {base::wrap(fmt::format("short read {}/{}", got, f.size), rerr), false};
  }
  // From here on the content has been fully read, so failures leave the stream in step.
  auto fail = [&](Error e) -> RecvOutcome {
    (void)src.remove(tmp);
    progress_.emit_progress(peer, name, kDirReceive, off, f.size, true, false);
    return {std::move(e), true};
  };
  // The sender's time is set before the rename, so a later sweep compares the same mtime.
  if (auto e = src.set_mod_time(tmp, f.mtime)) return fail(e);
  auto new_hash = hash_file(src, tmp);
  if (!new_hash) return fail(new_hash.error());

  if (pair.push && pair.pull && local && !local->is_dir) {
    const std::string local_hash = hash_or_empty(src, rel);
    const std::string base_hash = baseline_get(pair.pair_id, f.rel);
    bool conflict;
    // With a baseline, a conflict needs both sides changed from it and different from each other:
    // base X, local Y, incoming Z conflicts, but local X, incoming Z is a plain update.
    if (!base_hash.empty())
      conflict = local_hash != base_hash && *new_hash != base_hash && local_hash != *new_hash;
    else
      conflict = std::abs(local->mod_unix - f.mtime) <= kConflictWindow && local_hash != *new_hash;
    if (conflict) {
      const std::string copy = conflict_copy_name(rel, opts_.host_name, env_.now());
      // copy_file_preserving returns an empty Error on success; only then are the conflict
      // callback and the issue sent. The incoming file replaces the original either way.
      if (!copy_file_preserving(src, rel, copy)) {
        auto copy_abs = src.abs(copy);
        auto cb = callback(on_conflict_);
        if (cb) (*cb)(pair.pair_id, f.rel, "remote", copy_abs ? *copy_abs : copy);
        emit_issue(pair.pair_id,
                   fmt::format("Both Macs changed “{}”. Kept the newer version and saved the other copy next to it.",
                               name),
                   f.rel);
      }
    }
  }
  if (auto e = src.rename(tmp, rel)) return fail(e);
  // The new content's hash becomes the agreed version for this path.
  baseline_set(pair.pair_id, f.rel, *new_hash);
  progress_.emit_progress(peer, name, kDirReceive, f.size, f.size, true, true);
  auto cb = callback(on_applied_);
  if (cb) (*cb)(pair.local_root, f.rel, f.mtime);
  return {};
}

// The sending side.

bool SyncService::connected_directly(const PeerId& p) const {
  // True only for a connection that is not limited.
  for (const auto& c : env_.host->conns(p))
    if (!c.limited) return true;
  return false;
}

Result<std::unique_ptr<Stream>> SyncService::open_sync(const base::Context& ctx, const PeerId& p) {
  return env_.host->open_stream(ctx, p, {std::string(kSyncProtocol)});
}

// broken is set when the stream can no longer carry frames, and the caller must then stop using
// it.
Error SyncService::push_file(Stream& s, const SyncPairReg& pair, const std::string& rel, bool& broken) {
  OsFileSource src = new_os_source(pair.local_root);
  auto st = src.stat(rel);
  if (!st) return st.error();
  if (st->is_dir) return base::errorf("{} is a folder", base::go_quote(rel));
  const int64_t size = st->size;
  SyncCtl f = sync_ctl(kSyncPush);
  f.root = pair.remote_root;
  f.rel = rel;
  f.size = size;
  f.mtime = st->mod_unix;
  if (auto e = write_json(s, sync_ctl_json(f))) {
    broken = true;
    return e;
  }
  const std::string name = last_element(rel);
  const PeerId peer = s.remote_peer();
  progress_.emit_progress(peer, name, kDirSend, 0, size, false, false);
  // Never more than the size announced; a file that ends short leaves the
  // receiver waiting for content, so the stream goes.
  auto failed = [&](Error e) {
    progress_.emit_progress(peer, name, kDirSend, 0, size, true, false);
    broken = true;
    s.reset();
    return e;
  };
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(size, 1), kSyncPiece)));
  for (int64_t off = 0; off < size;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - off, kSyncPiece));
    auto n = src.read_into(rel, off, base::MutBytesView(buf.data(), want));
    if (!n) return failed(n.error());
    // A file that shrank after stat gives a zero read before the announced size, which also breaks
    // the stream.
    if (*n == 0) return failed(base::errorf("short read {}/{}", off, size));
    if (auto e = s.write(base::BytesView(buf.data(), *n))) return failed(e);
    off += static_cast<int64_t>(*n);
    progress_.emit_progress(peer, name, kDirSend, off, size, false, false);
  }
  progress_.emit_progress(peer, name, kDirSend, size, size, true, true);
  // The baseline is recorded only after the whole content has been written.
  baseline_set(pair.pair_id, rel, hash_or_empty(src, rel));
  return Error();
}

Error SyncService::reconcile(const base::Context& ctx, const std::string& pair_id) {
  auto pair = sync_pair_by_id(pair_id);
  if (!pair) return errUnknownSyncPair;
  // A paused pair returns success without touching the peer.
  if (pair->paused) return Error();
  if (!connected_directly(pair->peer)) {
    emit_status(pair_id, kStateWaiting, 0);
    return Error();
  }
  emit_status(pair_id, kStateSyncing, 0);
  auto opened = open_sync(ctx, pair->peer);
  if (!opened) {
    emit_status(pair_id, kStateWaiting, 0);
    return opened.error();
  }
  Stream& s = **opened;
  StreamBound bound(ctx, s);
  // Closes the stream on every return path below.
  struct Closer {
    Stream& s;
    ~Closer() { s.close(); }
  } closer{s};

  const int64_t now = now_unix();
  SyncCtl req = sync_ctl(kSyncManifestReq);
  req.root = pair->remote_root;
  req.excludes = pair->excludes;
  req.clock = now;
  if (auto e = write_json(s, sync_ctl_json(req))) return e;

  std::map<std::string, SyncManifestEntry> remote;
  int64_t peer_clock = 0;
  for (;;) {
    base::json j;
    if (auto e = read_json(s, j)) return e;
    auto m = sync_ctl_from(j);
    if (!m) return m.error();
    if (m->type != kSyncManifest) return base::errorf("unexpected frame {}", base::go_quote(m->type));
    // Entries are keyed by path; a later entry for the same path replaces an earlier one.
    for (auto& e : m->entries) remote[e.rel] = e;
    // The last non-zero clock wins; 0 means the peer sent none.
    if (m->clock != 0) peer_clock = m->clock;
    if (!m->more) break;
  }
  // With no peer clock, times are trusted as they are.
  const bool trusted = peer_clock == 0 || std::abs(now - peer_clock) <= kClockTrust;
  if (!trusted) emit_issue(pair_id, std::string(kWrongClockIssue), "");

  int pushed = 0, failed = 0;
  Error broken_err;
  std::set<std::string> local_paths;
  if (pair->push) {
    const auto local = build_manifest(pair->local_root, pair->excludes);
    for (const auto& e : local) local_paths.insert(e.rel);
    for (const auto& e : local) {
      if (ctx.done()) return ctx.err();
      auto it = remote.find(e.rel);
      bool send = false;
      if (it == remote.end()) {
        send = true;
      } else if (!trusted) {
        // With an untrusted clock, only a size difference triggers a send.
        send = e.size != it->second.size;
      } else {
        // Shifts the remote mtime by the clock skew: now 1000 and peer clock 990 turn remote 500
        // into 510. A file is then sent if size or time differs by more than kMtimeTolerance,
        // unless the local file is the older one by more than that tolerance.
        const int64_t peer_time = it->second.mtime + (peer_clock != 0 ? now - peer_clock : 0);
        send = (e.size != it->second.size || std::abs(e.mtime - peer_time) > kMtimeTolerance) &&
               !(e.mtime < peer_time - kMtimeTolerance);
      }
      if (!send) continue;
      bool broken = false;
      // An ordinary failure is counted and the sweep goes on; a broken stream stops all further
      // pushes.
      if (auto err = push_file(s, *pair, e.rel, broken)) {
        ++failed;
        dlog("collabsync: push {} failed: {}", base::go_quote(e.rel), err);
        if (broken) {
          broken_err = err;
          break;
        }
      } else {
        ++pushed;
      }
    }
  }
  if (!broken_err) {
    // A push-only pair with propagate_deletes asks the peer to delete each remote path absent from
    // the local manifest.
    if (pair->push && pair->propagate_deletes && !pair->pull) {
      for (const auto& [rel, e] : remote) {
        if (local_paths.count(rel)) continue;
        SyncCtl del = sync_ctl(kSyncDelete);
        del.root = pair->remote_root;
        del.rel = rel;
        (void)write_json(s, sync_ctl_json(del));
      }
    }
    (void)write_json(s, sync_ctl_json(sync_ctl(kSyncBye)));
    // The responder answers bye only after handling every earlier frame, so waiting for it keeps
    // the close from cutting those frames short.
    base::json reply;
    (void)read_json(s, reply);
  }

  if (failed == 0) {
    emit_status(pair_id, kStateInSync, now);
  } else {
    emit_issue(pair_id,
               fmt::format("Couldn't sync {} file(s) this time; will try again when something changes.", failed),
               "");
    emit_status(pair_id, kStateAttention, now);
  }
  dlog("collabsync: sweep {} done (pushed={} failed={} remote={})", pair_id, pushed, failed, remote.size());
  // Only a broken stream is returned as an error; other failures are reported through the issue
  // and status above.
  return broken_err;
}

Error SyncService::push_one(const base::Context& ctx, const std::string& pair_id, const std::string& rel) {
  auto pair = sync_pair_by_id(pair_id);
  if (!pair) return errUnknownSyncPair;
  // Pairs that are paused or don't push succeed without sending anything.
  if (pair->paused || !pair->push) return Error();
  if (!connected_directly(pair->peer)) return errPeerNotConnected;
  auto opened = open_sync(ctx, pair->peer);
  if (!opened) return opened.error();
  Stream& s = **opened;
  StreamBound bound(ctx, s);
  bool broken = false;
  Error err = push_file(s, *pair, rel, broken);
  // A bye is sent only while the stream is still usable.
  if (!broken) {
    (void)write_json(s, sync_ctl_json(sync_ctl(kSyncBye)));
    base::json reply;
    (void)read_json(s, reply);
  }
  s.close();
  return err;
}

// Update notices.

void SyncService::handle_update(const base::Context&, Stream& s) {
  // Admission has closed an unpaired peer's stream unread. Every failure
  // here is a plain close too, and nothing is ever answered.
  base::json j;
  if (read_json(frame_io(s), j)) {
    s.close();
    return;
  }
  auto n = update_notice_from(j);
  if (!n) {
    s.close();
    return;
  }
  auto cb = callback(on_update_);
  if (cb) (*cb)(*n);
  s.close();
}

Error SyncService::send_update_notice(const base::Context& ctx, const PeerId& p, UpdateNotice n) {
  // The notice is sent using the context and stream options that links_ grants for pairing
  // traffic.
  auto grant = links_.limited_stream_ctx(ctx, p, TrafficClass::pairing, 0);
  if (!grant) return grant.error();
  auto opened = env_.host->open_stream(grant->ctx, p, {std::string(kUpdateProtocol)}, grant->opts);
  if (!opened) return opened.error();
  // The notice is written and the stream closed; no reply is read.
  Error e = write_json(**opened, update_notice_json(n));
  (*opened)->close();
  return e;
}

// Grants.

Error SyncService::send_share_frame(const base::Context& ctx, const PeerId& p, std::string_view kind,
                                    const base::json& payload) {
  auto opened = open_sync(ctx, p);
  if (!opened) return base::wrap("peer unreachable", opened.error());
  Stream& s = **opened;
  StreamBound bound(ctx, s);
  struct Closer {
    Stream& s;
    ~Closer() { s.close(); }
  } closer{s};
  SyncCtl f = sync_ctl(kind);
  f.payload = payload;
  if (auto e = write_json(s, sync_ctl_json(f))) return e;
  base::json j;
  if (auto e = read_json(s, j)) return e;
  auto r = sync_ctl_from(j);
  if (!r) return r.error();
  // Any reply other than the share acknowledgement counts as a failure.
  if (r->type != kShareAck) return base::errorf("unexpected ack {}", base::go_quote(r->type));
  return Error();
}

Error SyncService::send_share_request(const base::Context& ctx, const PeerId& p, const ShareRequest& r) {
  return send_share_frame(ctx, p, kShareRequest, share_request_json(r));
}

Error SyncService::send_share_result(const base::Context& ctx, const PeerId& p, const std::string& pair_id,
                                     bool granted, const std::string& bound_root, const std::string& direction,
                                     const std::string& by_name) {
  return send_share_frame(ctx, p, kShareResult,
                          share_result_json(ShareResult{pair_id, granted, bound_root, direction, by_name}));
}

Error SyncService::handle_share_request_frame(const PeerId& p, const SyncCtl& f) {
  auto r = share_request_from(f.payload);
  if (!r) return r.error();
  if (r->pair_id.empty()) return Error::make("share-request missing pairId");
  auto cb = callback(on_share_request_);
  if (cb) (*cb)(p.to_string(), *r);
  return Error();
}

Error SyncService::handle_share_result_frame(const PeerId& p, const SyncCtl& f) {
  auto r = share_result_from(f.payload);
  if (!r) return r.error();
  if (r->pair_id.empty()) return Error::make("share-result missing pairId");
  auto cb = callback(on_share_result_);
  if (cb) (*cb)(p.to_string(), *r);
  return Error();
}

// Partner locks.

Error SyncService::send_lock(const PeerId& p, const std::string& pair_id, const std::string& rel,
                             const std::string& by, bool acquire) {
  // Uses a background context, so the caller cannot cancel opening the stream.
  auto opened = open_sync(base::Context::background(), p);
  if (!opened) return opened.error();
  Stream& s = **opened;
  SyncCtl f = sync_ctl(acquire ? kLockAcquire : kLockRelease);
  f.payload = lock_msg_json(LockMsg{pair_id, rel, by});
  if (auto e = write_json(s, sync_ctl_json(f))) {
    s.close();
    return e;
  }
  // The answer is not needed, but a silent peer must not hold the caller.
  s.set_read_deadline(std::chrono::steady_clock::now() + kLockReplyWait);
  base::json reply;
  (void)read_json(s, reply);
  s.close();
  return Error();
}

void SyncService::handle_lock_frame(const PeerId& p, const SyncCtl& f, bool acquire) {
  auto m = lock_msg_from(f.payload);
  // Malformed messages are dropped quietly, though the responder still acknowledges them.
  if (!m || m->pair_id.empty() || m->rel.empty()) return;
  auto pair = sync_pair_by_id(m->pair_id);
  // Only the pair's own peer can change that pair's locks.
  if (!pair || pair->peer != p) return;
  const int64_t now = now_unix();
  {
    std::lock_guard lk(mu_);
    auto& locks = locks_[m->pair_id];
    // An acquire stamps this side's current time rather than the sender's, and replaces any
    // earlier entry for the path.
    if (acquire) locks[m->rel] = LockEntry{m->by, now};
    else locks.erase(m->rel);
  }
  // Runs after the guarded block ends, because locked_set takes mu_ itself.
  emit_lock_change(m->pair_id);
}

std::vector<LockView> SyncService::locked_set(const std::string& pair_id) const {
  const int64_t now = now_unix();
  std::vector<LockView> out;
  std::lock_guard lk(mu_);
  auto it = locks_.find(pair_id);
  if (it == locks_.end()) return out;
  for (const auto& [rel, e] : it->second)
    if (now - e.at_unix <= kLockFresh) out.push_back({rel, e.by, e.at_unix});
  return out;
}

}  // namespace tarnel
