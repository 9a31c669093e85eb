/*
 * Sends one clipboard item to one paired device, or to every connected one, over a stream opened
 * for each device. share_clipboard_to_result_ex and share_clipboard run their checks in a fixed
 * order before any stream is opened: pause, item size, shadowing, peer, connection, then encoded
 * body size. After those checks they hand the opened stream to write_clip_and_await_receipt. That
 * method writes the length-prefixed frame through send_clipboard_frame, then half-closes and reads
 * one byte through await_clip_receipt to pick the ClipDelivery outcome. Progress events go to the
 * shared TransferEvents only for image and files items, and stream deadlines are set before each
 * write and before the read.
 */
#include "core/clipboard/send.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/gotext.h"
#include "core/clipboard/service.h"
#include "core/clipboard/shadow.h"
#include "core/log/corrlog.h"
#include "core/offers/offers.h"
#include "core/trust/trustlist.h"
#include "p2p/core/errors.h"

namespace tarnel {

using base::Error;
using base::Result;
using p2p::PeerId;

// Both the stream layer's deadline and a context's expiry count, and base::is matches either one
// through wrapping, so a write error that wraps p2p::errDeadline is still a deadline.
bool is_deadline(const Error& err) { return base::is(err, p2p::errDeadline) || base::is(err, base::errDeadlineExceeded); }

std::chrono::milliseconds clip_receipt_wait(size_t body_len) {
  // Integer division drops partial steps: 3,000,000 bytes gives 15 s, 4,194,304 gives 16 s, and 64
  // MiB (16 whole steps) gives 31 s.
  const auto w = kClipReceiptBase + std::chrono::seconds(body_len / kClipReceiptStep);
  // The cap wins for large bodies: 1,000,000,000 bytes would be 15 + 238 = 253 s, which is cut to
  // 90 s.
  return std::min<std::chrono::milliseconds>(w, kClipReceiptMax);
}

Result<ClipBody> marshal_clip_frame(const ClipboardItem& item, size_t* encoded_len) {
  ClipBody body(item);
  // The length is reported before the limit check, so callers can log the encoded size of a body
  // that is then refused.
  if (encoded_len) *encoded_len = body.size();
  // The limit is inclusive: a body of exactly kMaxClipBody bytes is returned.
  if (body.size() > kMaxClipBody) return errClipTooBig;
  return body;
}

namespace {

// Only these two kinds emit transfer progress; text and any other kind send without events.
bool reports_progress(const ClipboardItem& item) { return item.kind == "image" || item.kind == "files"; }

base::SteadyTime after(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

}  // namespace

// Writes the 4-byte big-endian length and then the body piece by piece, each write under a fresh
// deadline of fs.stall. It returns the bytes written and, on failure, a wrapped error. On success
// it sends no final progress event, because the caller sends that once the receipt is known.
FrameWritten send_clipboard_frame(Stream& s, const ClipBody& body, const PeerId& peer, const ClipboardItem& item,
                                  const FrameSender& fs, std::string_view from, std::string_view to) {
  const size_t n = body.size();
  const int64_t total = static_cast<int64_t>(n);
  const bool progress = reports_progress(item);
  const std::string label = clip_label(item);
  // Every event carries total as the full body length; the lambda does nothing for items that
  // don't report progress.
  auto emit = [&](int64_t sent, bool done, bool ok) {
    if (progress) fs.progress.emit_progress(peer, label, kDirSend, sent, total, done, ok);
  };
  // Resets the write deadline to no limit on every return path, so the deadline set for the last
  // piece can't cut off later use of the stream.
  struct ClearDeadline {
    Stream& s;
    ~ClearDeadline() { s.set_write_deadline(base::SteadyTime::max()); }
  } clear{s};
  auto fail = [&](size_t sent, const Error& werr) {
    // Wraps errClipStopped when a write ran out of time and errSendInterrupted otherwise, so
    // callers can test the kind with base::is while the message keeps the stream's own text.
    Error e = is_deadline(werr)
                  ? Error::wrapped(fmt::format("{} (nothing moved for {}): {}", errClipStopped.message(),
                                               base::go_duration(kClipStall), werr.message()),
                                   errClipStopped)
                  : Error::wrapped(fmt::format("{}: {}", errSendInterrupted.message(), werr.message()),
                                   errSendInterrupted);
    ilog("clip: send {} from={} to={} → FAILED writing after {}/{} bytes: {}", clip_key(item), from, to, sent, n, e);
    // The failure's final event is done but not ok, and it reports how far the body got.
    emit(static_cast<int64_t>(sent), true, false);
    return FrameWritten{static_cast<int64_t>(sent), e};
  };

  uint8_t len[4];
  // n fits in 32 bits because marshal_clip_frame refuses bodies above 64 MiB; a body of 0x3ffff0
  // bytes goes out as 00 3f ff f0.
  base::put_be32(len, static_cast<uint32_t>(n));
  // Each write gets its own deadline, so a slow but moving transfer never times out as a whole;
  // only a single write taking longer than fs.stall fails.
  s.set_write_deadline(after(fs.stall));
  if (auto e = s.write(base::BytesView(len, 4))) return fail(0, e);
  // The start event (0 of total) is sent only once the length has gone out.
  emit(0, false, false);

  // Image or files items below kClipProgressFrom get only the start and final events, with no
  // in-flight ones.
  const bool paced = progress && n >= kClipProgressFrom;
  std::optional<base::SysTime> last;
  // One buffer of at most one piece is reused for every write; for an empty body it is empty and
  // the loop never runs.
  std::vector<uint8_t> buf(std::min(kClipPiece, n));
  size_t sent = 0;
  while (sent < n) {
    const size_t piece = std::min(kClipPiece, n - sent);
    // The body's bytes are produced per piece at offset sent, so the whole encoding is never held
    // as one block here.
    body.copy(sent, reinterpret_cast<char*>(buf.data()), piece);
    s.set_write_deadline(after(fs.stall));
    if (auto e = s.write(base::BytesView(buf.data(), piece))) return fail(sent, e);
    sent += piece;
    if (!paced) continue;
    const auto now = fs.clock.now();
    // The first piece always reports, then at most one event per kClipProgressEvery of fs.clock,
    // and the last piece always. With a clock standing still, a 3,000,000-byte body reports after
    // 65,536 bytes and at 3,000,000.
    if (!last || now - *last >= kClipProgressEvery || sent == n) {
      last = now;
      emit(static_cast<int64_t>(sent), false, false);
    }
  }
  // sent equals total here; the empty error is what tells the caller to go on and wait for the
  // receipt.
  return FrameWritten{total, Error()};
}

Result<bool> await_clip_receipt(Stream& s, std::chrono::milliseconds wait) {
  // A receiver that reset already shows it on the read below.
  (void)s.close_write();
  // The half-close tells the receiver the frame is complete; the read deadline then bounds how
  // long its reply may take.
  s.set_read_deadline(after(wait));
  uint8_t b = 0;
  auto r = s.read(base::MutBytesView(&b, 1));
  // Any single byte is a reply, but only kClipReceipt counts as the receipt; any other value is
  // treated like no receipt.
  if (r) return b == kClipReceipt;
  // End of stream and a timeout both mean no receipt, which the caller then judges by the peer's
  // capabilities; a reset or other failure falls through as an error.
  if (base::is(r.error(), p2p::errEOF) || is_deadline(r.error())) return false;
  return r.error();
}

ClipSendService::ClipSendService(ServiceEnv env, LinkService& links, OfferService& offers,
                                 const TransferEvents& progress, ClipSendOptions opts)
    : env_(std::move(env)), links_(links), offers_(offers), progress_(progress), opts_(opts) {}

std::chrono::milliseconds ClipSendService::receipt_wait(size_t body_len) const {
  // An override in the options, as tests set it, replaces the size-based wait entirely, and the 90
  // s cap is not applied to it.
  return opts_.receipt_wait ? *opts_.receipt_wait : clip_receipt_wait(body_len);
}

bool ClipSendService::peer_has_cap(const PeerId& p, std::string_view cap) const {
  return env_.trust->peer_has_cap(p, std::string(cap));
}

std::pair<ClipDelivery, Error> ClipSendService::write_clip_and_await_receipt(Stream& s, const ClipBody& body,
                                                                            const PeerId& peer,
                                                                            const ClipboardItem& item) {
  const std::string from = log_peer(env_.self().to_string()), to = log_peer(peer.to_string());
  const std::string key = clip_key(item), label = clip_label(item);
  const bool progress = reports_progress(item);
  FrameSender fs{progress_, *env_.clock, opts_.stall};
  auto w = send_clipboard_frame(s, body, peer, item, fs, from, to);
  // send_clipboard_frame's failure path already emitted the final progress event, so this path
  // resets and returns without another.
  if (w.err) {
    // Reset aborts the stream instead of ending it cleanly after a partial frame.
    s.reset();
    return {ClipDelivery::written, w.err};
  }
  auto final_event = [&](bool ok) {
    // The final event reports the written byte count as both sent and total, so it reads as
    // complete even when ok is false.
    if (progress) progress_.emit_progress(peer, label, kDirSend, w.sent, w.sent, true, ok);
  };
  // The wait is sized from the encoded body's length, not from the item's size.
  const auto wait = receipt_wait(body.size());
  auto receipt = await_clip_receipt(s, wait);
  // Only a failure other than end of stream or timeout lands here, such as the receiver resetting
  // after the frame.
  if (!receipt) {
    s.reset();
    ilog("clip: send {} from={} to={} → REFUSED by the receiver after {} bytes: {}", key, from, to, w.sent,
         receipt.error());
    final_event(false);
    return {ClipDelivery::written,
            Error::wrapped(fmt::format("{}: {}", errClipNotAccepted.message(), receipt.error().message()),
                           errClipNotAccepted)};
  }
  // The stream is closed cleanly once the reply is settled, whether or not a receipt came.
  s.close();
  // A missing receipt is an error only when the device announced clip_receipt; receivers that
  // never send one fall through to written with no error.
  if (!*receipt && peer_has_cap(peer, kClipReceiptCap)) {
    ilog("clip: send {} from={} to={} → UNCONFIRMED (written in full; the other device sends receipts and sent none "
         "in {})",
         key, from, to, base::go_duration(wait));
    final_event(false);
    return {ClipDelivery::unconfirmed, errClipUnconfirmed};
  }
  // Both remaining cases report the transfer as a success to progress listeners.
  final_event(true);
  if (*receipt) {
    ilog("clip: send {} from={} to={} → DELIVERED", key, from, to);
    return {ClipDelivery::delivered, Error()};
  }
  ilog("clip: send {} from={} to={} → WRITTEN (no receipt — the other device's Tarnel predates it)", key, from, to);
  return {ClipDelivery::written, Error()};
}

namespace {

// Go's names of a peer's connectedness, from its live connections.
std::string_view connectedness(const std::vector<ConnView>& conns) {
  // Any one unlimited connection makes the peer Connected, and only limited ones give Limited; the
  // result is used only in the debug line.
  if (conns.empty()) return "NotConnected";
  for (const auto& c : conns)
    if (!c.limited) return "Connected";
  return "Limited";
}

}  // namespace

ClipSendResult ClipSendService::share_clipboard_to_result_ex(const std::string& peer_text, ClipboardItem item) {
  // The correlation id is fixed first, so every log line of this send, skips included, carries the
  // same key.
  item.ensure_corr_id();
  const std::string self = env_.self().to_string();
  const std::string from = log_peer(self);
  // The clipboard pause is checked before the peer text is parsed, so even a peer string that
  // doesn't parse gets a quiet skip.
  if (env_.state->clipboard_paused()) {
    ilog("clip: send {} from={} to={} → SKIPPED reason=paused (clipboard sharing paused on this device)",
         clip_key(item), from, log_peer_string(peer_text));
    return {ClipDelivery::skipped, false, Error()};
  }
  // The limit is inclusive: an item of exactly kMaxClipItemSize passes.
  if (item.size() > kMaxClipItemSize) {
    ilog("clip: send {} to={} → REFUSED too large (max {})", clip_key(item), log_peer_string(peer_text),
         kMaxClipItemSize);
    return {ClipDelivery::written, false,
            Error::make(fmt::format("clipboard item too large ({} bytes; max {})", item.size(), kMaxClipItemSize))};
  }
  // An image or files item that is too big may be replaced here by a shadow offer. From this point
  // every result carries the shadowed flag, even when a later check skips or fails the send.
  auto sh = shadow_if_too_big(std::move(item), env_.state_dir, offers_, env_.now(), self);
  item = std::move(sh.item);
  const bool shadowed = sh.shadowed;

  auto parsed = PeerId::parse(peer_text);
  if (!parsed) return {ClipDelivery::written, shadowed, parsed.error()};
  const PeerId peer = *parsed;
  const std::string to = log_peer(peer_text), shortp = short_peer(peer);
  const std::string key = clip_key(item), label = clip_label(item);

  // A pause for this device is a skip with no error, and it comes after any shadow has already
  // been made.
  if (env_.state->paused_for(peer)) {
    dlog("clip: send {} to {} → SKIPPED (paused)", label, shortp);
    ilog("clip: send {} from={} to={} → SKIPPED (paused)", key, from, to);
    return {ClipDelivery::skipped, shadowed, Error()};
  }
  const bool pinned = env_.trust->is_pinned(peer);
  const auto conns = env_.host->conns(peer);
  // The device must be pinned in the trust list and also have at least one live connection. A
  // linked but unpinned device and a pinned but unlinked one both get errDeviceNotConnected.
  if (!pinned || conns.empty()) {
    dlog("clip: send {} to {} → FAILED device not connected (pinned={} connectedness={})", label, shortp, pinned,
         connectedness(conns));
    ilog("clip: send {} from={} to={} → FAILED not connected (paired={})", key, from, to, pinned);
    return {ClipDelivery::written, shadowed, errDeviceNotConnected};
  }
  // An empty sender name is filled from this node's name before encoding, so it counts toward the
  // body's size.
  if (item.from.empty()) item.from = env_.state->name();

  size_t encoded = 0;
  auto body = marshal_clip_frame(item, &encoded);
  if (!body) {
    // The log uses integer division: a body of 67,108,865 bytes shows as 64 MB encoded against 64
    // MB accepted.
    if (base::is(body.error(), errClipTooBig))
      ilog("clip: send {} from={} → REFUSED too big for the receiver ({} MB encoded; it accepts {} MB) — no stream "
           "opened",
           key, from, encoded / 1'048'576, kMaxClipBody / 1'048'576);
    return {ClipDelivery::written, shadowed, body.error()};
  }

  // The timeout bounds getting the stream grant and opening the stream; the Release guard calls
  // cancel on every return below.
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), kClipOpenTimeout);
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{cancel};
  // The grant is sized by the encoded body, and on a relay-only link a body above its cap is
  // refused here. Every grant error is logged as that refusal.
  auto grant = links_.limited_stream_ctx(ctx, peer, TrafficClass::clipboard, static_cast<int64_t>(body->size()));
  if (!grant) {
    ilog("clip: send {} from={} to={} → REFUSED relay-only link", key, from, to);
    return {ClipDelivery::written, shadowed, grant.error()};
  }
  auto s = env_.host->open_stream(grant->ctx, peer, {std::string(kClipboardProtocol)}, grant->opts);
  if (!s) {
    dlog("clip: send {} to {} → FAILED opening stream: {}", label, shortp, s.error());
    ilog("clip: send {} from={} to={} → FAILED opening stream: {}", key, from, to, s.error());
    return {ClipDelivery::written, shadowed, s.error()};
  }
  // The remote address is read before the send, which closes or resets the stream.
  const std::string via = (*s)->remote_addr();
  auto [delivery, err] = write_clip_and_await_receipt(**s, *body, peer, item);
  if (err) {
    dlog("clip: send {} to {} → FAILED writing: {} (via {})", label, shortp, err, via);
    return {delivery, shadowed, err};
  }
  // The OK line logs the item's size, not the encoded body's.
  dlog("clip: send {} to {} → OK ({} bytes via {})", label, shortp, item.size(), via);
  return {delivery, shadowed, Error()};
}

std::pair<ClipDelivery, Error> ClipSendService::share_clipboard_to_result(const std::string& peer,
                                                                         ClipboardItem item) {
  // Drops the shadowed flag; share_clipboard_to below keeps only the error.
  auto r = share_clipboard_to_result_ex(peer, std::move(item));
  return {r.delivery, r.err};
}

Error ClipSendService::share_clipboard_to(const std::string& peer, ClipboardItem item) {
  return share_clipboard_to_result_ex(peer, std::move(item)).err;
}

Error ClipSendService::share_clipboard(ClipboardItem item) {
  item.ensure_corr_id();
  const std::string self = env_.self().to_string();
  const std::string from = log_peer(self);
  // A global pause and a clipboard pause both return no error and send nothing.
  if (env_.state->paused()) {
    ilog("clip: send {} from={} to=all → SKIPPED (all sharing paused)", clip_key(item), from);
    return Error();
  }
  if (env_.state->clipboard_paused()) {
    ilog("clip: send {} from={} to=all → SKIPPED reason=paused (clipboard sharing paused on this device)",
         clip_key(item), from);
    return Error();
  }
  if (item.size() > kMaxClipItemSize) {
    ilog("clip: send {} to=all → REFUSED too large (max {})", clip_key(item), kMaxClipItemSize);
    return Error::make(fmt::format("clipboard item too large ({} bytes; max {})", item.size(), kMaxClipItemSize));
  }
  // This broadcast form doesn't report the shadowed flag; it keeps only the possibly replaced
  // item.
  item = shadow_if_too_big(std::move(item), env_.state_dir, offers_, env_.now(), self).item;

  std::vector<PeerId> targets;
  // Targets are pinned devices that aren't paused and have a live connection; unconnected pinned
  // devices are left out rather than counted as failures.
  for (const auto& p : env_.trust->pinned())
    if (!env_.state->paused_for(p) && !env_.host->conns(p).empty()) targets.push_back(p);
  if (item.from.empty()) item.from = env_.state->name();
  const std::string key = clip_key(item);
  if (targets.empty()) {
    ilog("clip: send {} from={} to=all → FAILED no connected device", key, from);
    return errNoClipTarget;
  }
  size_t encoded = 0;
  // The body is encoded once, and the same ClipBody is written to every target in turn.
  auto body = marshal_clip_frame(item, &encoded);
  if (!body) {
    if (base::is(body.error(), errClipTooBig))
      ilog("clip: send {} from={} → REFUSED too big for the receiver ({} MB encoded; it accepts {} MB) — no stream "
           "opened",
           key, from, encoded / 1'048'576, kMaxClipBody / 1'048'576);
    return body.error();
  }
  // One context with a single 15 s budget covers the grants and stream opens for all targets, so
  // later devices get only whatever time is left.
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), kClipOpenTimeout);
  Error first;
  for (const auto& p : targets) {
    const std::string to = log_peer(p.to_string());
    // The grant here is sized by the item's encoded-size bound rather than by the body already
    // built.
    auto grant = links_.limited_stream_ctx(ctx, p, TrafficClass::clipboard, item.encoded_size_bound());
    if (!grant) {
      ilog("clip: send {} from={} to={} → REFUSED relay-only link", key, from, to);
      if (!first) first = grant.error();
      continue;
    }
    auto s = env_.host->open_stream(grant->ctx, p, {std::string(kClipboardProtocol)}, grant->opts);
    if (!s) {
      ilog("clip: send {} from={} to={} → FAILED opening stream: {}", key, from, to, s.error());
      if (!first) first = s.error();
      continue;
    }
    // Sends run one after another, and the delivery outcome is dropped; an unconfirmed send counts
    // only through its error.
    auto [delivery, err] = write_clip_and_await_receipt(**s, *body, p, item);
    // Only the first error is returned; later ones show up only in each send's own log lines.
    if (err && !first) first = err;
  }
  // Released explicitly because no guard covers this context; no return sits between its creation
  // and this call.
  cancel();
  return first;
}

}  // namespace tarnel
