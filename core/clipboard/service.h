// The clipboard stream, receiving side. The side that opens the stream
// writes exactly one frame and half-closes:
//
//   00 00 00 11  {"kind":"text","text":"hello"}   (4 bytes big-endian N, N bytes of JSON)
//
// and waits for the one-byte receipt 0x01, which this side writes once the
// application's callback has taken the item; a refusal resets the stream, and
// with no callback registered the stream is closed without a receipt.
// Frames up to 64 MiB are read; from 2 MiB on they report progress as they
// arrive.
//
// The clipboard/ room: ClipboardItem and ClipFile with their JSON (clipitem.*:
// keys written in order, the empty ones left out, read case-blind; byte strings
// decoded straight into the item, so a 64 MiB frame is not copied on the way),
// the size measures (size, encoded_size_bound, fits_inline at 63 MiB),
// clip_label and the log key clip_key; ClipboardService (service.*: the
// receiving side of "/orvane/tarnel/1.0.0/clipboard": any peer on any link
// comes in and the handler's gates refuse in order, each with a reset, a debug
// line and an info line muted 30 s per key (clipboard paused for a paired peer,
// sharing paused for the peer or not paired, 30 items per peer in a sliding 60
// s on the node's clock, refusals not counted); recv_clipboard_frame refuses a
// length above 64 MiB before reading on and makes the reader only after that
// check, reads in 64 KiB pieces and reports "incoming file" progress from 2 MiB
// on at most every 250 ms, then the labelled end for large, image and files
// items; the callback gets the item on the stream's thread and the receipt 0x01
// is written after it returns (5 s write deadline), none without a callback).
// The frame's body is made while it is written (ClipBody in clipframe.*: its
// exact length first, then each 64 KiB piece from the item, byte for byte the
// document's dump: strings that need an escape go through the JSON library,
// byte strings base64-encoded by base/base64.h as their piece is made) and
// read while it arrives (ClipFrameReader: the plain form below decoded piece
// by piece straight into the item, any other body rebuilt and given whole to
// the reader below once its last byte is in; the answer, and a frame that
// ends early, are those of reading the whole body); a frame in that plain form (no
// white space, keys as written and each once, ASCII strings without escapes,
// integers that fit) is read straight from the body (decode_plain_clip_item,
// the same item and the same first error as the library's reading; its files
// list counted first, then read into a list of that size), anything else from
// the parser's events (decode_clip_item/decode_clip_body: only the item is
// built, unknown members and values of the wrong type passed over unbuilt,
// members matched and checked as the document would give them). A files list of
// more entries than one per 24 bytes of the frame (at least 1,024 always) is
// refused (errClipTooManyFiles), so an item read stays within a few times its
// frame; after a frame of 2 MiB or more the allocator's free memory goes back
// to the system (os::release_free_memory). Sending (send.*: ClipSendService,
// built by the node over links and offers with ClipSendOptions from
// NodeOptions::clip_stall/clip_receipt_wait): share_clipboard_to_result_ex in
// its fixed order (correlation id; clipboard paused: skipped before anything
// else; size above 128 MiB refused; the shadow step; the peer id; the device
// paused: skipped; not paired or no live connection: errDeviceNotConnected; the
// name as "from"; marshal_clip_frame refuses a body above 64 MiB before any
// stream; the relay-only policy with the body's length within 15 s; the
// stream), send_clipboard_frame (the length and 64 KiB pieces, each write under
// the stall deadline; progress for image and files items, paced from 2 MiB on
// the node's clock), await_clip_receipt (half-close, one byte within 15 s + 1 s
// per whole 4 MiB, at most 90 s: 0x01 a receipt; another byte, the end or the
// deadline none; a reset the error), the outcome as a ClipDelivery (no receipt
// from a device that announced "clip_receipt" is unconfirmed), the error
// sentinels with their texts (the stalled error always names the production
// 1m0s); share_clipboard to every connected, unpaused paired device. Shadows
// (shadow.*): shadow_if_too_big (an encoded bound above 63 MiB),
// shadow_fallback (images and files only; a prune first;
// "clip-outbox/<cid>/<n>/<name>" with one numbered folder per entry, so
// same-named entries never replace each other; each written file offered;
// references already in the item kept in order), prune_clip_outbox (entries
// last modified over 24 h ago; run at node start and before each shadow).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "core/clipboard/clipitem.h"
#include "core/env/admission.h"
#include "core/env/env.h"
#include "core/env/progress.h"
#include "core/wire/frame.h"
#include "core/wire/stream.h"

namespace tarnel {

inline constexpr std::string_view kClipboardProtocol = "/orvane/tarnel/1.0.0/clipboard";
inline constexpr size_t kMaxClipFrame = 67'108'864;        // the largest frame taken in
inline constexpr size_t kClipProgressFrom = 2'097'152;     // frames from here on report as they move
inline constexpr size_t kClipPiece = 65'536;               // frames are read in pieces of this
inline constexpr std::chrono::milliseconds kClipProgressEvery{250};
inline constexpr std::chrono::seconds kClipReceiptWait{5};  // write deadline of the receipt
inline constexpr uint8_t kClipReceipt = 0x01;
inline constexpr int kClipIngestMax = 30;  // items taken per peer in a sliding window of
inline constexpr std::chrono::seconds kClipIngestWindow{60};
inline constexpr std::chrono::seconds kClipRefusalMute{30};
inline constexpr std::string_view kIncomingFile = "incoming file";

inline const base::Error errClipFrameTooLarge = base::Error::sentinel("clipboard frame too large");

// Reads and decodes one frame of at most max_len bytes, reporting its
// progress as received from peer: nothing past the length is read when it is
// too long, and the buffer is made only after that check.
base::Result<ClipboardItem> recv_clipboard_frame(const FrameIO& io, size_t max_len, const p2p::PeerId& peer,
                                                 const TransferEvents& progress, const base::Clock& clock);

using ClipboardFn = std::function<void(ClipboardItem)>;

class ClipboardService {
 public:
  ClipboardService(ServiceEnv env, const TransferEvents& progress);

  // Any peer's stream comes in, on any link: the handler's own gates refuse,
  // each with its lines.
  static Admission admission();
  void handle_clipboard(const base::Context& ctx, Stream& s);

  // Each accepted item goes to the callback, on the stream's task; the
  // receipt is written after it returns. Replaces the previous one.
  void set_on_clipboard(ClipboardFn fn);

  // At most 30 items of a peer in any 60 s; a refused attempt is not counted.
  bool allow_clip_ingest(const p2p::PeerId& p);

 private:
  ServiceEnv env_;
  const TransferEvents& progress_;

  std::mutex mu_;  // guards clip_times_ and on_clipboard_; held for no I/O or call out
  // Arrival times of accepted items, per peer; trimmed when the peer sends.
  std::map<p2p::PeerId, std::deque<base::SysTime>> clip_times_;
  std::shared_ptr<const ClipboardFn> on_clipboard_;
};

}  // namespace tarnel
