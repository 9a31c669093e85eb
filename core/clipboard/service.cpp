/*
 * Receives one clipboard item per incoming stream. recv_clipboard_frame reads a four-byte
 * big-endian length and refuses it if it is over the limit. It then reads the body in pieces into
 * a ClipFrameReader, reporting paced progress for large frames. handle_clipboard runs its gates in
 * order (clipboard paused for a pinned peer, peer paused or not pinned, rate limit), and each
 * refusal resets the stream. It then reads the frame, stamps the sender's id and passes the item
 * to the registered callback before writing the one-byte receipt. mu_ is shared by the rate-limit
 * deques and the callback pointer, and is released before any stream I/O or callback runs.
 */
#include "core/clipboard/service.h"

#include <algorithm>
#include <optional>

#include "base/gotext.h"
#include "core/clipboard/clipframe.h"
#include "core/log/corrlog.h"
#include "core/trust/trustlist.h"
#include "os/os.h"
#include "p2p/core/errors.h"

namespace tarnel {

using base::Error;
using base::Result;
using p2p::PeerId;

Result<ClipboardItem> recv_clipboard_frame(const FrameIO& io, size_t max_len, const PeerId& peer,
                                           const TransferEvents& progress, const base::Clock& clock) {
  uint8_t len[4];
  if (auto e = read_full(io, base::MutBytesView(len, 4))) return e;
  const uint32_t n = base::get_be32(len);
  // Checked before the reader or buffer exists, so an oversized length costs only the four bytes
  // already read and the body stays on the stream.
  if (n > max_len) return errClipFrameTooLarge;
  // For example, a 2,097,152-byte frame reports as it arrives, while a 1 MB frame emits no start
  // or in-flight events.
  const bool large = n >= kClipProgressFrom;
  const int64_t total = n;
  auto incoming = [&](int64_t sent, bool done, bool ok) {
    progress.emit_progress(peer, kIncomingFile, kDirReceive, sent, total, done, ok);
  };
  if (large) incoming(0, false, false);

  // The body is read in pieces into one buffer and decoded as it comes
  // (ClipFrameReader), so reading and decoding overlap and the item is the
  // only large thing made; the answer is the whole body's, known once every
  // byte is in, so a frame that ends early fails as a short read whatever
  // came before.
  ClipFrameReader reader(n);
  // At most one piece; a 20-byte frame gets a 20-byte buffer rather than 64 KiB.
  std::vector<uint8_t> buf(std::min(kClipPiece, static_cast<size_t>(n)));
  size_t got = 0;
  std::optional<base::SysTime> last;  // of the last in-flight event
  while (got < n) {
    // Asks only for what this frame still owes, capped at a piece, so bytes after the frame are
    // never consumed; a 100,000-byte body is read as 65,536 then 34,464.
    auto r = io.read(base::MutBytesView(buf.data(), std::min(kClipPiece, n - got)));
    if (!r) {
      if (large) incoming(static_cast<int64_t>(got), true, false);
      // Running out of stream before n bytes is reported as errUnexpectedEOF, while other errors
      // such as a reset pass through unchanged.
      return base::is(r.error(), p2p::errEOF) ? errUnexpectedEOF : r.error();
    }
    reader.feed(std::string_view(reinterpret_cast<const char*>(buf.data()), *r));
    got += *r;
    if (!large) continue;
    const auto now = clock.now();
    // The first read always reports, later ones only once kClipProgressEvery has passed on the
    // injected clock, and the read that completes the body reports regardless of pacing.
    if (!last || now - *last >= kClipProgressEvery || got == n) {
      last = now;
      incoming(static_cast<int64_t>(got), false, false);
    }
  }

  Result<ClipboardItem> item = reader.finish();
  // What a large frame took is given back to the system now, not when the
  // allocator next gets round to it.
  if (large) os::release_free_memory();
  if (!item) {
    if (large) incoming(total, true, false);
    return item.error();
  }
  // Small text items end silently; small images and files still get one labelled end event.
  if (large || item->kind == "image" || item->kind == "files")
    progress.emit_progress(peer, clip_label(*item), kDirReceive, total, total, true, true);
  return item;
}

ClipboardService::ClipboardService(ServiceEnv env, const TransferEvents& progress)
    : env_(std::move(env)), progress_(progress) {}

Admission ClipboardService::admission() {
  return Admission{
      .paired = false, .pause = PauseRule::none, .limited_ok = true, .kind = TrafficClass::clipboard, .reset = true};
}

void ClipboardService::set_on_clipboard(ClipboardFn fn) {
  // An empty function is stored as null, so the handler treats it as no callback at all.
  auto p = fn ? std::make_shared<const ClipboardFn>(std::move(fn)) : nullptr;
  std::lock_guard lk(mu_);
  on_clipboard_ = std::move(p);
}

bool ClipboardService::allow_clip_ingest(const PeerId& p) {
  const auto now = env_.now();
  std::lock_guard lk(mu_);
  auto& times = clip_times_[p];
  while (!times.empty() && !(times.front() > now - kClipIngestWindow)) times.pop_front();
  // Returns before recording, so refused attempts never take a slot in the window.
  if (times.size() >= static_cast<size_t>(kClipIngestMax)) return false;
  times.push_back(now);
  return true;
}

void ClipboardService::handle_clipboard(const base::Context&, Stream& s) {
  const PeerId peer = s.remote_peer();
  const std::string id = peer.to_string();
  const std::string from = log_peer(id), to = log_peer(env_.self().to_string());
  const bool pinned = env_.trust->is_pinned(peer);
  // True when the throttle refuses this reason-plus-peer key, so each reason's info line appears
  // at most once per 30 s per peer; debug lines are never muted.
  auto muted = [&](std::string_view area) { return !env_.corr->throttle(std::string(area) + id, kClipRefusalMute); };

  // Applies only to pinned peers; an unpinned peer with the clipboard paused falls through and is
  // refused as not-paired.
  if (env_.state->clipboard_paused() && pinned) {
    dlog("clip: receive from {} → REFUSED (clipboard sharing paused on this device)", short_peer(peer));
    if (!muted("clip-cpause|"))
      ilog("clip: recv REFUSED from={} to={} reason=paused (clipboard sharing paused on this device)", from, to);
    s.reset();
    return;
  }
  const bool paused = env_.state->paused_for(peer);
  if (paused || !pinned) {
    dlog("clip: receive from {} → REFUSED (paused={} pinned={})", short_peer(peer), paused, pinned);
    if (!muted("clip-refuse|"))
      ilog("clip: recv REFUSED from={} to={} reason={}", from, to, paused ? "paused" : "not-paired");
    s.reset();
    return;
  }
  // Checked after the trust gates, so refused peers never fill the window.
  if (!allow_clip_ingest(peer)) {
    dlog("clip: receive from {} → REFUSED (rate limit)", short_peer(peer));
    if (!muted("clip-rate|"))
      ilog("clip: recv REFUSED from={} to={} reason=rate-limit (further refusals muted {})", from, to,
           base::go_duration(kClipRefusalMute));
    s.reset();
    return;
  }

  auto item = recv_clipboard_frame(frame_io(s), kMaxClipFrame, peer, progress_, *env_.clock);
  if (!item) {
    dlog("clip: receive from {} → FAILED reading: {}", short_peer(peer), item.error());
    ilog("clip: recv FAILED from={} to={}: {}", from, to, item.error());
    s.reset();
    return;
  }
  item->from_peer = id;
  ilog("clip: recv {} from={} to={}", clip_key(*item), from, to);

  // The pointer is copied under the lock and called outside it, so the callback may call
  // set_on_clipboard without deadlock and a replacement cannot destroy the function while it runs.
  std::shared_ptr<const ClipboardFn> cb;
  {
    std::lock_guard lk(mu_);
    cb = on_clipboard_;
  }
  if (cb) {
    (*cb)(std::move(*item));
    // The receipt goes out only after the callback has returned; a failed write is ignored and the
    // stream is closed either way.
    s.set_write_deadline(std::chrono::steady_clock::now() + kClipReceiptWait);
    const uint8_t receipt = kClipReceipt;
    (void)s.write(base::BytesView(&receipt, 1));
  }
  // With no callback there is no receipt, so the sender reads the end of the stream.
  s.close();
}

}  // namespace tarnel
