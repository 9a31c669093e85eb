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
