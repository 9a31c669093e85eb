// Sending clipboard items between fake hosts: the order of the steps (what
// ends a send before any stream is opened), the size and frame limits at
// their edges, the relay-only cap, each way a receiver can answer and the
// outcome it gives, the progress a send reports, and items of every kind
// taken in by our own receiver.
#include "core/clipboard/send.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/clipboard/service.h"
#include "core/clipboard/shadow.h"
#include "core/env/test_env.h"
#include "core/offers/offers.h"
#include "p2p/core/errors.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;


// How the device's side answers a clipboard stream.
enum class Answer { receipt, close, other_byte, reset_after_frame, reset_halfway, stop_reading };

// Reads the length and the body whole; false when the stream ended first.
bool read_frame(Stream& s, std::string& body) {
  // The reads loop until the count is met, because one read can return fewer bytes than asked.
  uint8_t len[4];
  size_t got = 0;
  while (got < 4) {
    auto r = s.read(base::MutBytesView(len + got, 4 - got));
    if (!r) return false;
    got += *r;
  }
  // Rebuilds the big-endian length: bytes 00 3f ff f0 give 4,194,288.
  body.resize((size_t(len[0]) << 24) | (size_t(len[1]) << 16) | (size_t(len[2]) << 8) | len[3]);
  got = 0;
  while (got < body.size()) {
    auto r = s.read(base::MutBytesView(reinterpret_cast<uint8_t*>(body.data()) + got, body.size() - got));
    if (!r) return false;
    got += *r;
  }
  return true;
}

// Our node (pc, on a clock that moves only when told) and a device (mac).
struct Pair {
  // The fake clock goes only to pc, so the sender's progress pacing sees time stand still during a
  // send.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(std::chrono::system_clock::now());
  // Atomic because the device's handler increments it while the test reads it.
  std::atomic<int> streams{0};  // clipboard streams the device was handed
  std::promise<void> release;   // lets a device that stopped reading go
  // Shared so that every stop_reading handler can wait on the same release.
  std::shared_future<void> released = release.get_future().share();
  std::vector<TransferProgress> progress;
  std::mutex mu;  // guards progress
  TestPeer pc{"pc", clock};
  TestPeer mac{"mac"};
  TransferEvents events;
  OfferService offers{pc.env, pc.links, events};
  ClipSendService send;

  // send is the last member, so the events, offers and pc environment it refers to are built
  // before it.
  explicit Pair(ClipSendOptions o = {}) : send(pc.env, pc.links, offers, events, o) {
    events.set_on_transfer_progress([this](const TransferProgress& p) {
      std::lock_guard lk(mu);
      progress.push_back(p);
    });
  }
  ~Pair() {
    // Set first so that a handler parked in stop_reading returns before the hosts close.
    release.set_value();
    mac.host->close();
    pc.host->close();
  }
  void link_and_pin(bool limited = false) {
    // The link can be marked limited, and only pc pins mac; mac does not pin pc here.
    FakeHost::link(*pc.host, *mac.host, limited);
    pc.trust.pin(mac.id, "Mac");
  }
  void answer(Answer a) {
    mac.host->set_handler(std::string(kClipboardProtocol), [this, a](const base::Context&, Stream& s) {
      ++streams;
      std::string body;
      // Never reads, so the sender's writes back up and stall until the stall deadline fails them.
      if (a == Answer::stop_reading) {
        released.wait();
        return;
      }
      if (a == Answer::reset_halfway) {
        uint8_t buf[65536];
        size_t got = 0;
        // Reads about 1,000,000 bytes, a third of the 3,000,000-byte image used with this answer,
        // then resets while the sender is still writing the body.
        while (got < 1'000'000) {
          auto r = s.read(buf);
          if (!r) return;
          got += *r;
        }
        s.reset();
        return;
      }
      // A frame that ends early is answered with a reset.
      if (!read_frame(s, body)) return s.reset();
      // 0x02 stands for any byte that isn't the receipt, and it is written only for other_byte.
      const uint8_t byte = a == Answer::receipt ? kClipReceipt : 0x02;
      if (a == Answer::receipt || a == Answer::other_byte) (void)s.write(base::BytesView(&byte, 1));
      // Resets after reading the whole frame without replying, so the sender's receipt read fails
      // with the reset.
      if (a == Answer::reset_after_frame) return s.reset();
      // A plain close gives the sender end of stream, which counts as no receipt.
      s.close();
    });
  }
  ClipSendResult send_to_mac(ClipboardItem item) { return send.share_clipboard_to_result_ex(mac.id.to_string(), std::move(item)); }
  std::vector<TransferProgress> events_seen() {
    std::lock_guard lk(mu);
    return progress;
  }
};

ClipboardItem text_item(size_t n) {
  ClipboardItem item;
  item.kind = "text";
  item.text.assign(n, 'a');
  item.corr_id = "0a1b2c3d4e5f";
  return item;
}

ClipboardItem image_item(size_t n) {
  ClipboardItem item;
  item.kind = "image";
  item.data.assign(n, 0x5a);
  item.corr_id = "0a1b2c3d4e5f";
  return item;
}

// A text item whose body, as the send writes it (with the pc's name as
// "from"), is exactly n bytes.
ClipboardItem text_with_body(size_t n) {
  // A one-character text measures the encoding's fixed overhead, using the same from name the send
  // will fill in.
  auto probe = text_item(1);
  probe.from = "pc";
  // Say the probe's body is 60 bytes: the overhead is 59, so n = 100 asks for a 41-character text.
  return text_item(n - (encode_clip_item(probe).size() - 1));
}

TEST(ClipSend, ReceiptWaitGrowsWithTheBody) {
  struct Case {
    size_t body;
    std::chrono::milliseconds want;
  } cases[] = {{3'000'000, 15s}, {4'194'303, 15s}, {4'194'304, 16s}, {64 << 20, 31s}, {1'000'000'000, 90s}};
  for (const auto& c : cases) EXPECT_EQ(clip_receipt_wait(c.body), c.want) << c.body;
}

TEST(ClipSend, DeadlinesAreToldFromOtherFailures) {
  EXPECT_TRUE(is_deadline(p2p::errDeadline));
  EXPECT_TRUE(is_deadline(base::wrap("write", p2p::errDeadline)));
  EXPECT_TRUE(is_deadline(base::errDeadlineExceeded));
  EXPECT_FALSE(is_deadline(p2p::errStreamReset));
  EXPECT_FALSE(is_deadline(p2p::errEOF));
}

TEST(ClipSend, PausedClipboardSkipsBeforeAnythingElse) {
  LogLines lines;
  Pair t;
  t.answer(Answer::receipt);
  t.pc.state.set_clipboard_paused(true);
  // Not paired, not linked, not even a peer id: still a quiet skip.
  for (std::string peer : {t.mac.id.to_string(), std::string("not-a-peer")}) {
    auto r = t.send.share_clipboard_to_result_ex(peer, text_item(10));
    EXPECT_EQ(r.delivery, ClipDelivery::skipped);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_FALSE(r.shadowed);
  }
  EXPECT_EQ(t.streams, 0);
  EXPECT_EQ(lines.count("→ SKIPPED reason=paused (clipboard sharing paused on this device)"), 2u) << lines.all();
}

TEST(ClipSend, SizeLimitThenShadowThenPauseForTheDevice) {
  LogLines lines;
  Pair t;
  t.link_and_pin();
  t.answer(Answer::receipt);
  t.pc.state.set_peer_paused(t.mac.id, true);

  // The largest size passes the size test and reaches the device's pause.
  auto r = t.send_to_mac(text_item(kMaxClipItemSize));
  EXPECT_EQ(r.delivery, ClipDelivery::skipped);
  EXPECT_FALSE(r.err) << r.err.message();
  // One byte over the limit is refused before any later check, with both sizes in the message.
  r = t.send_to_mac(text_item(kMaxClipItemSize + 1));
  EXPECT_EQ(r.err.message(), "clipboard item too large (134217729 bytes; max 134217728)");
  EXPECT_EQ(lines.count("→ REFUSED too large (max 134217728)"), 1u) << lines.all();

  // An oversized image is shadowed before the skip: its outbox folder is there.
  auto img = image_item(50'000'000);
  img.corr_id = "aaaabbbbcccc";
  r = t.send_to_mac(std::move(img));
  EXPECT_EQ(r.delivery, ClipDelivery::skipped);
  EXPECT_TRUE(r.shadowed);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(fs::is_directory(t.pc.dir / "clip-outbox" / "aaaabbbbcccc"));
  EXPECT_EQ(t.offers.offers().size(), 1u);
  EXPECT_EQ(lines.count("→ too big to send inline (63 MB encoded bound) — offered as a shadow instead (1 item(s))"), 1u)
      << lines.all();
  EXPECT_EQ(lines.count("→ SKIPPED (paused)"), 2u + 2u) << lines.all();  // a debug and an info line each
  EXPECT_EQ(t.streams, 0);
}

TEST(ClipSend, DeviceMustBePairedAndConnected) {
  LogLines lines;
  struct Case {
    const char* what;
    bool link, pin;
    const char* debug;
  } cases[] = {{"paired, no link", false, true, "(pinned=true connectedness=NotConnected)"},
               {"linked, not paired", true, false, "(pinned=false connectedness=Connected)"}};
  for (const auto& c : cases) {
    Pair t;
    t.answer(Answer::receipt);
    if (c.link) FakeHost::link(*t.pc.host, *t.mac.host);
    if (c.pin) t.pc.trust.pin(t.mac.id, "Mac");
    auto r = t.send_to_mac(text_item(10));
    EXPECT_TRUE(base::is(r.err, errDeviceNotConnected)) << c.what << ": " << r.err.message();
    EXPECT_EQ(r.err.message(), "device not connected");
    EXPECT_EQ(lines.count(c.debug), 1u) << c.what << "\n" << lines.all();
    EXPECT_EQ(t.streams, 0);
  }
  // With no pause set, a peer text that doesn't parse is reported as an error rather than a skip.
  auto r = Pair().send.share_clipboard_to_result_ex("not-a-peer", text_item(10));
  EXPECT_TRUE(r.err) << "a peer id that doesn't parse";
}

TEST(ClipSend, FrameLimitIsCheckedBeforeAnyStream) {
  LogLines lines;
  Pair t;
  t.link_and_pin();
  t.answer(Answer::receipt);
  // A body of exactly kMaxClipBody bytes is delivered and uses the single stream counted.
  auto r = t.send_to_mac(text_with_body(kMaxClipBody));
  EXPECT_EQ(r.delivery, ClipDelivery::delivered) << r.err.message();
  EXPECT_EQ(t.streams, 1);
  // Too big to go inline, and a text can't be a shadow: the frame limit refuses it.
  r = t.send_to_mac(text_with_body(kMaxClipBody + 1));
  EXPECT_TRUE(base::is(r.err, errClipTooBig));
  EXPECT_EQ(r.err.message(), "too big to send in one go — the other device accepts up to 64 MB at a time");
  EXPECT_EQ(t.streams, 1);
  // Both texts log that no shadow could be made, which is why this line counts twice.
  EXPECT_EQ(lines.count("and no shadow could be made: only images and files can be offered as a shadow"), 2u)
      << lines.all();
  EXPECT_EQ(lines.count("→ REFUSED too big for the receiver (64 MB encoded; it accepts 64 MB) — no stream opened"),
            1u)
      << lines.all();
}

TEST(ClipSend, RelayOnlyLinkCarriesUpToItsCap) {
  Pair t;
  t.link_and_pin(true);
  t.answer(Answer::receipt);
  // On a limited link the grant admits a body of exactly kLimitedItemMax; one byte more is refused
  // with errRelayOnly before a stream is opened.
  auto r = t.send_to_mac(text_with_body(kLimitedItemMax));
  EXPECT_EQ(r.delivery, ClipDelivery::delivered) << r.err.message();
  r = t.send_to_mac(text_with_body(kLimitedItemMax + 1));
  EXPECT_TRUE(base::is(r.err, errRelayOnly)) << r.err.message();
  EXPECT_EQ(r.err.message(), refusal_sentence("Mac", TrafficClass::clipboard));
  EXPECT_EQ(t.streams, 1);
}

TEST(ClipSend, EachAnswerOfTheDeviceHasItsOutcome) {
  struct Case {
    const char* what;
    Answer answer;
    bool announces;
    size_t image;  // bytes of the image sent
    ClipDelivery want;
    std::string error;  // how the error's text begins; empty: none
    const base::Error* is = nullptr;
  };
  const std::vector<Case> cases = {
      {"receipt", Answer::receipt, true, 1000, ClipDelivery::delivered, ""},
      {"closed, no receipts announced", Answer::close, false, 1000, ClipDelivery::written, ""},
      {"closed, receipts announced", Answer::close, true, 1000, ClipDelivery::unconfirmed,
       "the other device didn't confirm it arrived", &errClipUnconfirmed},
      {"another byte", Answer::other_byte, false, 1000, ClipDelivery::written, ""},
      {"reset after the frame", Answer::reset_after_frame, false, 1000, ClipDelivery::written,
       "the other device didn't accept it: stream reset", &errClipNotAccepted},
      {"reset halfway", Answer::reset_halfway, false, 3'000'000, ClipDelivery::written,
       "the connection was interrupted while sending: stream reset", &errSendInterrupted},
      {"stopped reading", Answer::stop_reading, false, 3'000'000, ClipDelivery::written,
       "the other device stopped receiving (nothing moved for 1m0s): i/o deadline reached", &errClipStopped},
  };
  for (const auto& c : cases) {
    LogLines lines;
    // A 200 ms stall and a 300 ms receipt wait keep the timing-out cases short; the stopped
    // message still reads 1m0s because fail formats kClipStall.
    Pair t(ClipSendOptions{200ms, 300ms});
    t.link_and_pin();
    if (c.announces) t.pc.trust.set_peer_caps(t.mac.id, {"clip_receipt"});
    t.answer(c.answer);
    // Images are used so that every case emits progress and ends with a final event.
    auto r = t.send_to_mac(image_item(c.image));
    EXPECT_EQ(r.delivery, c.want) << c.what;
    if (c.error.empty()) {
      EXPECT_FALSE(r.err) << c.what << ": " << r.err.message();
    } else {
      EXPECT_EQ(r.err.message(), c.error) << c.what;
      EXPECT_TRUE(base::is(r.err, *c.is)) << c.what;
    }
    // The last event tells how it went.
    auto ev = t.events_seen();
    ASSERT_FALSE(ev.empty()) << c.what;
    EXPECT_TRUE(ev.back().done) << c.what;
    // The last event is ok exactly when the send returned no error; for unconfirmed the final
    // event is not ok.
    EXPECT_EQ(ev.back().ok, c.error.empty()) << c.what;
    EXPECT_EQ(ev.back().dir, "send");
  }
}

TEST(ClipSend, ProgressOnlyForImagesAndFilesPacedFromTwoMiB) {
  struct Case {
    const char* what;
    ClipboardItem item;
    size_t in_flight;  // events with some of the body sent and not done
  };
  ClipboardItem files;
  files.kind = "files";
  files.files.push_back({"big.bin", false, base::Bytes(3'000'000, 1), "", 0});
  const std::vector<Case> cases = {
      {"text", text_item(3'000'000), 0}, {"small image", image_item(100'000), 0}, {"3 MB files", files, 2}};
  for (const auto& c : cases) {
    Pair t;
    t.link_and_pin();
    t.answer(Answer::receipt);
    auto r = t.send_to_mac(c.item);
    ASSERT_EQ(r.delivery, ClipDelivery::delivered) << c.what << ": " << r.err.message();
    auto ev = t.events_seen();
    if (c.item.kind == "text") {
      EXPECT_TRUE(ev.empty()) << c.what;
      continue;
    }
    // The start and final events plus the in-flight ones.
    ASSERT_EQ(ev.size(), 2 + c.in_flight) << c.what;
    // The final event's total is the bytes written, meaning the encoded body length rather than
    // the item's size.
    const int64_t n = ev.back().total;
    const std::string label = clip_label(c.item);
    EXPECT_EQ(ev.front(), (TransferProgress{t.mac.id, label, "send", 0, n, false, false})) << c.what;
    EXPECT_EQ(ev.back(), (TransferProgress{t.mac.id, label, "send", n, n, true, true})) << c.what;
    // The clock stands still: the first piece, then the whole body.
    if (c.in_flight == 2) {
      EXPECT_EQ(ev[1].sent, 65536);
      EXPECT_EQ(ev[2].sent, n);
    }
  }
}

TEST(ClipSend, OursToOursRoundTripsEveryKind) {
  Pair t;
  t.link_and_pin();
  // mac pins pc so that its receiver admits the stream.
  t.mac.trust.pin(t.pc.id, "PC");
  // With receipts announced, a missing receipt would come out unconfirmed, so delivered shows the
  // receiver really replied.
  t.pc.trust.set_peer_caps(t.mac.id, {"clip_receipt"});
  TransferEvents mac_events;
  ClipboardService recv(t.mac.env, mac_events);
  std::vector<ClipboardItem> got;
  std::mutex mu;
  recv.set_on_clipboard([&](ClipboardItem item) {
    std::lock_guard lk(mu);
    got.push_back(std::move(item));
  });
  // The real receiver is registered with its admission rule in place of a scripted answer.
  register_handler(t.mac.env, std::string(kClipboardProtocol), ClipboardService::admission(),
                   [&recv](const base::Context& ctx, Stream& s) { recv.handle_clipboard(ctx, s); });

  ClipboardItem text = text_item(0);
  // Non-ASCII text, quotes, a tab and a control byte, plus a negative time, check that the
  // encoding round-trips exactly.
  text.text = "héllo\n\"quoted\"\t\x01";
  text.unix_time = -7;
  ClipboardItem image = image_item(70'000);
  image.from = "Desk PC";
  ClipboardItem files;
  files.kind = "files";
  files.corr_id = "ffffeeeedddd";
  files.files = {{"a.txt", false, base::Bytes{'h', 'i'}, "", 0},
                 {"folder", true, base::Bytes(500, 0x50), "", 0},
                 {"big.iso", false, {}, "3f2a00112233", 734003200}};
  const std::vector<ClipboardItem> items = {text, image, files};
  for (auto item : items) {
    auto r = t.send_to_mac(item);
    ASSERT_EQ(r.delivery, ClipDelivery::delivered) << item.kind << ": " << r.err.message();
  }
  // The device's host is closed before got is read, after all three sends have come back
  // delivered.
  t.mac.host->close();
  ASSERT_EQ(got.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    ClipboardItem want = items[i];
    // The sender fills from with pc's name when it is empty, and the receiver is expected to add
    // from_peer.
    if (want.from.empty()) want.from = "pc";
    want.from_peer = t.pc.id.to_string();
    EXPECT_EQ(got[i], want) << want.kind;
  }
}

}  // namespace
}  // namespace tarnel
