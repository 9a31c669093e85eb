// The clipboard stream, sending side: one item to one paired device over a
// stream of its own. The frame (4-byte big-endian length, the item's JSON)
// is written in 64 KiB pieces, each within the stall time of its start; then
// the write side is closed and one byte read for the receipt:
//
//   us → device   00 3f ff f0 {"kind":"image","data":"iVBOR…","from":"PC","cid":"…"}   (close write)
//   device → us   01                                                                  (receipt), or
//                 the end of the stream, another byte, nothing in time  (no receipt), or
//                 a reset                                               (not accepted)
//
// An item above 134,217,728 bytes is refused; an image or files item whose
// encoded bound is above 63 MiB first goes to the outbox as a shadow
// (shadow.h); a body above 64 MiB is refused before any stream is opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/clipboard/clipframe.h"
#include "core/env/env.h"
#include "core/env/progress.h"
#include "core/link/links.h"
#include "core/wire/stream.h"

namespace tarnel {

class OfferService;

// The outcome of one send.
enum class ClipDelivery : int {
  written = 0,      // written in full; the device sends no receipts (also with most errors)
  delivered = 1,    // the receipt came back
  skipped = 2,      // clipboard sharing, or sharing with the device, is paused here
  unconfirmed = 3,  // written in full; the device sends receipts and sent none in time
};

inline constexpr int64_t kMaxClipItemSize = 134'217'728;  // largest size() sent at all
inline constexpr size_t kMaxClipBody = 67'108'864;        // largest body sent
inline constexpr std::chrono::seconds kClipOpenTimeout{15};
inline constexpr std::chrono::seconds kClipStall{60};  // each write must end within this of its start
inline constexpr size_t kClipReceiptStep = 4'194'304;  // the receipt wait grows 1 s per this much body
inline constexpr std::chrono::seconds kClipReceiptBase{15};
inline constexpr std::chrono::seconds kClipReceiptMax{90};
inline constexpr std::string_view kClipReceiptCap = "clip_receipt";

inline const base::Error errDeviceNotConnected = base::Error::sentinel("device not connected");
inline const base::Error errClipTooBig = base::Error::sentinel(
    "too big to send in one go — the other device accepts up to 64 MB at a time");
inline const base::Error errClipStopped = base::Error::sentinel("the other device stopped receiving");
inline const base::Error errSendInterrupted = base::Error::sentinel("the connection was interrupted while sending");
inline const base::Error errClipNotAccepted = base::Error::sentinel("the other device didn't accept it");
inline const base::Error errClipUnconfirmed = base::Error::sentinel("the other device didn't confirm it arrived");
inline const base::Error errNoClipTarget = base::Error::sentinel("no connected device to share the clipboard with");

// True when err is, or wraps, a deadline's expiry (the host's "i/o deadline
// reached" or a context's deadline).
bool is_deadline(const base::Error& err);

// 15 s and 1 s for each whole 4 MiB of the body, at most 90 s.
std::chrono::milliseconds clip_receipt_wait(size_t body_len);

// The item's JSON, made while it is written (the item must outlive it); a
// body above 64 MiB fails with errClipTooBig. The body's length goes to
// encoded_len either way.
base::Result<ClipBody> marshal_clip_frame(const ClipboardItem& item, size_t* encoded_len = nullptr);

// What a send reports to the progress callback, and when it gives up.
struct FrameSender {
  const TransferEvents& progress;
  const base::Clock& clock;                       // paces the in-flight events
  std::chrono::milliseconds stall = kClipStall;   // each write's deadline
};

struct FrameWritten {
  int64_t sent = 0;  // body bytes written
  base::Error err;   // the stalled or the interrupted error
};

// Writes the frame; image and files items report progress (the start, and
// from 2 MiB on paced in-flight events; a failure's final event). Each 64 KiB
// piece of the body is made just before it is written. Lines name from and to
// by their log forms.
FrameWritten send_clipboard_frame(Stream& s, const ClipBody& body, const p2p::PeerId& peer,
                                  const ClipboardItem& item, const FrameSender& fs, std::string_view from,
                                  std::string_view to);

// Half-closes and reads one byte within wait: true for the receipt, false for
// another byte, the end of the stream or the wait running out; a reset (or any
// other failure) is the error.
base::Result<bool> await_clip_receipt(Stream& s, std::chrono::milliseconds wait);

struct ClipSendOptions {
  std::chrono::milliseconds stall = kClipStall;
  // Instead of clip_receipt_wait (tests).
  std::optional<std::chrono::milliseconds> receipt_wait;
};

struct ClipSendResult {
  ClipDelivery delivery = ClipDelivery::written;
  bool shadowed = false;
  base::Error err;
};

class ClipSendService {
 public:
  ClipSendService(ServiceEnv env, LinkService& links, OfferService& offers, const TransferEvents& progress,
                  ClipSendOptions opts = {});

  // The whole send to one device (peer as base58 text).
  ClipSendResult share_clipboard_to_result_ex(const std::string& peer, ClipboardItem item);
  // The same, the outcome and the error only; the error only. A skipped send
  // and one to a device without receipts are no error.
  std::pair<ClipDelivery, base::Error> share_clipboard_to_result(const std::string& peer, ClipboardItem item);
  base::Error share_clipboard_to(const std::string& peer, ClipboardItem item);
  // To every connected, unpaused paired device; the first error met.
  base::Error share_clipboard(ClipboardItem item);

  // Writes the frame, waits for the receipt and tells the outcome; the
  // stream is closed, or reset on an error.
  std::pair<ClipDelivery, base::Error> write_clip_and_await_receipt(Stream& s, const ClipBody& body,
                                                                     const p2p::PeerId& peer,
                                                                     const ClipboardItem& item);

  // Whether the device announced the capability.
  bool peer_has_cap(const p2p::PeerId& p, std::string_view cap) const;

 private:
  std::chrono::milliseconds receipt_wait(size_t body_len) const;

  ServiceEnv env_;
  LinkService& links_;
  OfferService& offers_;
  const TransferEvents& progress_;
  const ClipSendOptions opts_;  // no state of its own: a send reads the node's as it goes
};

}  // namespace tarnel
