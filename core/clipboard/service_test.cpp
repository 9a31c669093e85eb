// Receiving clipboard frames: the length limit and what it leaves unread, the
// progress each size of frame reports, and the handler between fake hosts
// (its gates and their lines on an injected clock, the rate limit, the
// receipt after the callback, no receipt without one).
#include "core/clipboard/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <optional>

#include "core/env/test_env.h"
#include "core/log/corrlog.h"
#include "p2p/core/errors.h"
#include "p2p/peer/test_util.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;

using p2p::test_util::new_peer;

// Prefixes the body with a four-byte big-endian length; len lets a case declare a length other
// than the body's, as frame("{}", 50) declares 50 but carries 2.
std::string frame(std::string_view body, std::optional<uint32_t> len = {}) {
  uint32_t n = len.value_or(static_cast<uint32_t>(body.size()));
  std::string f{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return f.append(body);
}

// The data is data_len bytes of 0xa5, so a test picks a body size by choosing the payload length.
std::string item_body(std::string kind, size_t data_len, std::string text = {}) {
  ClipboardItem item;
  item.kind = std::move(kind);
  item.text = std::move(text);
  item.data.assign(data_len, 0xa5);
  return encode_clip_item(item);
}

// A stream of given bytes that hands out exactly what each read asks for,
// then fails with fail (the end of the stream by default).
struct Script {
  std::string data;
  base::Error fail = p2p::errEOF;
  size_t pos = 0;
  FrameIO io() {
    // Copies the lesser of the request and what remains, then returns fail once everything is
    // consumed. Because the receiver asks for exact amounts, pos shows how many bytes it took.
    return {[this](base::MutBytesView b) -> base::Result<size_t> {
              if (pos == data.size()) return fail;
              size_t n = std::min(b.size(), data.size() - pos);
              std::memcpy(b.data(), data.data() + pos, n);
              pos += n;
              return n;
            },
            [](base::BytesView) { return base::Error(); }};
  }
};

// Each reading of the time moves it on by step.
class TickingClock final : public base::Clock {
 public:
  explicit TickingClock(std::chrono::milliseconds step) : step_(step) {}
  // With 100 ms steps and one reading per read, a 250 ms pacing lets roughly every third read
  // report: readings at +100, +200, +300 and +400 give gaps of 100, 200 and 300 from the first.
  base::SysTime now() const override {
    std::lock_guard lk(mu_);
    return t_ += step_;
  }
  base::SteadyTime steady_now() const override {
    std::lock_guard lk(mu_);
    return steady_ += step_;
  }
  // Reads the time without moving it, so recording an event does not disturb the pacing under
  // test.
  base::SysTime peek() const {
    std::lock_guard lk(mu_);
    return t_;
  }

 private:
  mutable std::mutex mu_;
  mutable base::SysTime t_{std::chrono::seconds(1'700'000'000)};
  mutable base::SteadyTime steady_{std::chrono::hours(1)};
  std::chrono::milliseconds step_;
};

struct Recorded {
  std::vector<TransferProgress> events;
  std::vector<base::SysTime> at;
};

Recorded receive(Script& sc, base::Result<ClipboardItem>& out, size_t max_len = kMaxClipFrame) {
  TransferEvents ev;
  TickingClock clock(100ms);
  Recorded rec;
  ev.set_on_transfer_progress([&](const TransferProgress& p) {
    rec.events.push_back(p);
    // Each event's time is stored beside it so the test can check the gaps between in-flight
    // reports.
    rec.at.push_back(clock.peek());
  });
  out = recv_clipboard_frame(sc.io(), max_len, p2p::PeerId(), ev, clock);
  return rec;
}

TEST(ClipFrame, LengthLimitLeavesThePayloadUnread) {
  const std::string body = item_body("text", 0, "hello");
  std::string many_files = R"({"kind":"files","files":[{})";
  // kClipFilesAlways + 1 entries; the frame then declares five more bytes than it carries, so the
  // case expects a short read rather than a files-count error.
  for (size_t i = 1; i <= kClipFilesAlways; ++i) many_files += ",{}";
  struct Case {
    const char* what;
    std::string bytes;
    size_t max_len;
    base::Error want;  // empty: read, unless a decoding error is wanted
    size_t left;       // bytes not taken from the stream
    bool bad_json = false;
  };
  std::vector<Case> cases = {
      {"over 64 MiB", frame(body, kMaxClipFrame + 1), kMaxClipFrame, errClipFrameTooLarge, body.size()},
      {"a byte over the limit", frame(body), body.size() - 1, errClipFrameTooLarge, body.size()},
      {"exactly the limit", frame(body) + "next", body.size(), base::Error(), 4},
      {"nothing", "", kMaxClipFrame, p2p::errEOF, 0},
      {"half a length", std::string(2, '\0'), kMaxClipFrame, errUnexpectedEOF, 0},
      {"a body cut short", frame(body).substr(0, 10), kMaxClipFrame, errUnexpectedEOF, 0},
      // Read as it arrives, a body is still answered as a whole: one that
      // ends early is a short read whatever its first bytes were.
      {"a bad body cut short", frame(R"({"kind":7,"data":"!!)", 40), kMaxClipFrame, errUnexpectedEOF, 0},
      {"too many files cut short", frame(many_files, static_cast<uint32_t>(many_files.size() + 5)), kMaxClipFrame,
       errUnexpectedEOF, 0},
      {"length 0", frame(""), kMaxClipFrame, base::Error(), 0, true},
  };
  for (const auto& c : cases) {
    Script sc{c.bytes};
    // Seeded with an error so a call that never assigned the result fails the checks.
    base::Result<ClipboardItem> got = base::Error::make("not yet read");
    receive(sc, got, c.max_len);
    // For refused lengths the whole body remains; in the exact-limit case only the trailing "next"
    // stays unread.
    EXPECT_EQ(sc.data.size() - sc.pos, c.left) << c.what;
    // A zero-length body reaches the decoder and fails as invalid JSON rather than as a short
    // read.
    if (c.bad_json) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_NE(got.error().message().find("invalid JSON"), std::string::npos) << got.error().message();
    } else if (!c.want) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_EQ(got->text, "hello");
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(base::is(got.error(), c.want)) << c.what << ": " << got.error().message();
    }
  }
  EXPECT_EQ(errClipFrameTooLarge.message(), "clipboard frame too large");
}

TEST(ClipFrame, ProgressBySizeAndKind) {
  auto final_only = [](const Recorded& r, const std::string& label, int64_t n) {
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0], (TransferProgress{p2p::PeerId(), label, "receive", n, n, true, true}));
  };
  base::Result<ClipboardItem> got = base::Error::make("not yet read");

  // A small text says nothing; a small image or files item only its end.
  Script text{frame(item_body("text", 0, std::string(1000, 'x')))};
  // A 1,000-character text is far below 2 MiB and gets no events at all.
  EXPECT_TRUE(receive(text, got).events.empty());
  ASSERT_TRUE(got);
  const std::string image_body = item_body("image", 100'000);
  Script image{frame(image_body)};
  // A 100,000-byte image is below the threshold but still reports its labelled end.
  final_only(receive(image, got), "an image", static_cast<int64_t>(image_body.size()));
  ClipboardItem files;
  files.kind = "files";
  files.files = {ClipFile{"notes.txt", false, {1, 2, 3}, "", 0}};
  const std::string files_body = encode_clip_item(files);
  Script fs{frame(files_body)};
  // A files item is labelled by its file name.
  final_only(receive(fs, got), "notes.txt", static_cast<int64_t>(files_body.size()));

  // 3 MB: a start, in-flight events at least 250 ms apart ending with the
  // full frame, then the labelled end.
  const std::string big = item_body("text", 0, std::string(3'000'000, 'y'));
  const auto n = static_cast<int64_t>(big.size());
  Script large{frame(big)};
  Recorded r = receive(large, got);
  ASSERT_TRUE(got);
  ASSERT_GE(r.events.size(), 4u);
  EXPECT_EQ(r.events.front(), (TransferProgress{p2p::PeerId(), "incoming file", "receive", 0, n, false, false}));
  EXPECT_EQ(r.events.back(), (TransferProgress{p2p::PeerId(), "text", "receive", n, n, true, true}));
  // Ceiling division gives the number of 64 KiB reads the body takes.
  const size_t reads = (big.size() + kClipPiece - 1) / kClipPiece;
  const size_t flight = r.events.size() - 2;
  // With the ticking clock, only about one read in three reports.
  EXPECT_LT(flight, reads) << "paced, not one per read";
  // The first read always reports, carrying exactly one piece.
  EXPECT_EQ(r.events[1].sent, static_cast<int64_t>(kClipPiece)) << "the first read reports";
  EXPECT_EQ(r.events[flight].sent, n) << "the full frame reports";
  for (size_t i = 1; i <= flight; ++i) {
    EXPECT_EQ(r.events[i].name, "incoming file");
    EXPECT_FALSE(r.events[i].done);
    if (i > 1) {
      EXPECT_GT(r.events[i].sent, r.events[i - 1].sent);
    }
    // The last in-flight event is exempt from the gap check, because the completing read reports
    // however soon it follows.
    if (i > 1 && i < flight) {
      EXPECT_GE(r.at[i] - r.at[i - 1], 250ms);
    }
  }
}

TEST(ClipFrame, LargeFrameThatFailsEndsWithAFailedEvent) {
  const std::string big = item_body("image", 2'400'000);
  struct Case {
    const char* what;
    std::string bytes;
    base::Error fail;
    int64_t sent;
  };
  std::vector<Case> cases = {
      {"reset halfway", frame(big).substr(0, 4 + 1'000'000), p2p::errStreamReset, 1'000'000},
      {"ends halfway", frame(big).substr(0, 4 + 1'000'000), p2p::errEOF, 1'000'000},
      {"not JSON", frame(std::string(big.size(), '{')), p2p::errEOF, static_cast<int64_t>(big.size())},
  };
  for (const auto& c : cases) {
    Script sc{c.bytes, c.fail};
    base::Result<ClipboardItem> got = base::Error::make("not yet read");
    Recorded r = receive(sc, got);
    ASSERT_FALSE(got) << c.what;
    if (base::is(c.fail, p2p::errStreamReset)) {
      EXPECT_TRUE(base::is(got.error(), p2p::errStreamReset));
    }
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back(), (TransferProgress{p2p::PeerId(), "incoming file", "receive", c.sent,
                                                 static_cast<int64_t>(big.size()), true, false}))
        << c.what;
    // Only the last event may be marked done.
    for (size_t i = 0; i + 1 < r.events.size(); ++i) EXPECT_FALSE(r.events[i].done) << c.what;
  }
}

// ---- the handler between fake hosts


enum class Outcome { receipt, closed, reset, other };

struct Receiver {
  // Shared with the receiving peer, so tests can advance the time seen by the rate limit and
  // refusal mutes.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  TestPeer pc{"pc", clock};
  TransferEvents events;
  ClipboardService svc{pc.env, events};
  Receiver() {
    register_handler(pc.env, std::string(kClipboardProtocol), ClipboardService::admission(),
                     [this](const base::Context& ctx, Stream& s) { svc.handle_clipboard(ctx, s); });
  }
  ~Receiver() { pc.host->close(); }  // joins the handlers before the service goes
};

struct Sender : TestPeer {
  explicit Sender(const std::string& name, Receiver& r) : TestPeer(name) { FakeHost::link(*r.pc.host, *host); }

  // One frame on a stream of its own, half-closed, then the one-byte answer.
  Outcome send(Receiver& r, const std::string& bytes, std::function<void(Stream&)> before_read = {}) {
    // Sends one frame on its own stream, half-closes, then reads one byte: 0x01 is a receipt, end
    // of stream is closed, and a reset is reset.
    auto s = host->open_stream(base::Context::background(), r.pc.id, {std::string(kClipboardProtocol)});
    if (!s) return Outcome::other;
    (void)(*s)->write(base::as_bytes(bytes));
    (void)(*s)->close_write();
    // Lets a test take hold of the sender's stream before its answer is read.
    if (before_read) before_read(**s);
    uint8_t b = 0;
    auto got = (*s)->read(base::MutBytesView(&b, 1));
    if (got) return b == kClipReceipt ? Outcome::receipt : Outcome::other;
    if (base::is(got.error(), p2p::errEOF)) return Outcome::closed;
    return base::is(got.error(), p2p::errStreamReset) ? Outcome::reset : Outcome::other;
  }
};

const std::string kText = frame(item_body("text", 0, "hi"));

TEST(ClipService, GatesRefuseWithTheirReasons) {
  struct Case {
    const char* what;
    bool clip_paused, peer_paused, pinned;
    Outcome want;
    const char* info;   // the refusal's info line ends so
    const char* debug;
  };
  // The first case shows that a paused clipboard does not shield an unpaired peer from the
  // not-paired reason.
  std::vector<Case> cases = {
      {"clipboard paused, unpaired", true, false, false, Outcome::reset, "reason=not-paired",
       "→ REFUSED (paused=false pinned=false)"},
      {"clipboard paused, paired", true, false, true, Outcome::reset,
       "reason=paused (clipboard sharing paused on this device)",
       "→ REFUSED (clipboard sharing paused on this device)"},
      {"sharing paused for the peer", false, true, true, Outcome::reset, "reason=paused",
       "→ REFUSED (paused=true pinned=true)"},
      {"unpaired", false, false, false, Outcome::reset, "reason=not-paired", "→ REFUSED (paused=false pinned=false)"},
      {"paired", false, false, true, Outcome::receipt, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    LogLines lines;
    Receiver r;
    Sender mac("mac", r);
    // A no-op callback is set so the paired case ends with a receipt rather than a plain close.
    r.svc.set_on_clipboard([](ClipboardItem) {});
    r.pc.state.set_clipboard_paused(c.clip_paused);
    r.pc.state.set_peer_paused(mac.id, c.peer_paused);
    if (c.pinned) r.pc.trust.pin(mac.id, "Mac");
    EXPECT_EQ(mac.send(r, kText), c.want) << c.what;
    const std::string from = log_peer(mac.id.to_string()), to = log_peer(r.pc.id.to_string());
    if (c.info) {
      EXPECT_EQ(lines.info_count(fmt::format("clip: recv REFUSED from={} to={} {}", from, to, c.info)), 1u)
          << c.what << "\n" << lines.all();
      EXPECT_EQ(lines.debug_count(fmt::format("clip: receive from {} {}", short_peer(mac.id), c.debug)), 1u)
          << c.what << "\n" << lines.all();
    } else {
      EXPECT_EQ(lines.info_count("REFUSED"), 0u) << lines.all();
      // With no correlation id the log key shows "-" for id and a size bucket instead of the text.
      EXPECT_EQ(lines.info_count(fmt::format("clip: recv kind=text size=<1K id=- from={} to={}", from, to)), 1u)
          << lines.all();
    }
  }
}

TEST(ClipService, RefusalInfoLinesMutedPerKeyForThirtySeconds) {
  LogLines lines;
  Receiver r;
  Sender mac("mac", r), other("other", r);
  // Three refusals from one peer and one from another give two info lines, one per key.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mac.send(r, kText), Outcome::reset);
  EXPECT_EQ(other.send(r, kText), Outcome::reset);
  EXPECT_EQ(lines.info_count("reason=not-paired"), 2u) << "once per peer\n" << lines.all();
  EXPECT_EQ(lines.debug_count("REFUSED (paused=false pinned=false)"), 4u) << "debug lines every time";
  // At 29 s the first line's mute still holds; at 30 s it has lapsed.
  r.clock->advance(29s);
  EXPECT_EQ(mac.send(r, kText), Outcome::reset);
  EXPECT_EQ(lines.info_count("reason=not-paired"), 2u);
  r.clock->advance(1s);
  EXPECT_EQ(mac.send(r, kText), Outcome::reset);
  EXPECT_EQ(lines.info_count("reason=not-paired"), 3u) << "30 s on";
  // Another reason of the same peer has its own key.
  r.pc.trust.pin(mac.id, "Mac");
  r.pc.state.set_clipboard_paused(true);
  EXPECT_EQ(mac.send(r, kText), Outcome::reset);
  EXPECT_EQ(lines.info_count("reason=paused (clipboard sharing paused"), 1u);
}

TEST(ClipService, RateLimitSlidesAndCountsPeersApart) {
  Receiver r;
  const auto a = new_peer(), b = new_peer();
  // Accepts at t through t+29, one second apart, filling the 30 slots.
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(r.svc.allow_clip_ingest(a)) << i;
    r.clock->advance(1s);
  }
  // Now 30 s after the first; refusals until it is 60 s old are not counted.
  for (int i = 0; i < 29; ++i) {
    EXPECT_FALSE(r.svc.allow_clip_ingest(a)) << "refused at +" << 30 + i << " s";
    r.clock->advance(1s);
  }
  EXPECT_TRUE(r.svc.allow_clip_ingest(b)) << "another peer counts apart";
  EXPECT_FALSE(r.svc.allow_clip_ingest(a)) << "at +59 s the first is still in the window";
  r.clock->advance(1s);
  // At t+60 the entry from t is dropped, since one exactly 60 s old leaves the window; the new
  // entry refills the 30th slot.
  EXPECT_TRUE(r.svc.allow_clip_ingest(a)) << "at +60 s the first has left it";
  EXPECT_FALSE(r.svc.allow_clip_ingest(a)) << "and its place is taken";

  // Over the stream: the 31st is reset with its line.
  LogLines lines;
  Sender mac("mac", r);
  r.pc.trust.pin(mac.id, "Mac");
  r.svc.set_on_clipboard([](ClipboardItem) {});
  // Sent peer mac has its own deque, so the earlier peer's window does not count; the fake clock
  // stands still, so the 31st lands in the same window.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(mac.send(r, kText), Outcome::receipt) << i;
  EXPECT_EQ(mac.send(r, kText), Outcome::reset);
  EXPECT_EQ(lines.info_count("reason=rate-limit (further refusals muted 30s)"), 1u) << lines.all();
  EXPECT_EQ(lines.debug_count("→ REFUSED (rate limit)"), 1u);
}

TEST(ClipService, ReceiptOnlyAfterTheCallbackReturns) {
  LogLines lines;
  Receiver r;
  Sender mac("mac", r);
  r.pc.trust.pin(mac.id, "Mac");

  // The sender's stream, read from inside the callback; the sender reads
  // its answer only once that check is done.
  std::mutex mu;
  std::condition_variable cv;
  Stream* sender = nullptr;
  bool checked = false;
  std::optional<ClipboardItem> got;
  bool early_answer = true;
  r.svc.set_on_clipboard([&](ClipboardItem item) {
    std::unique_lock lk(mu);
    // Waits until the sender has handed over its stream before probing it.
    cv.wait(lk, [&] { return sender != nullptr; });
    // A 50 ms real-time read deadline: a deadline error proves no byte had arrived while the
    // callback was still running.
    sender->set_read_deadline(std::chrono::steady_clock::now() + 50ms);
    uint8_t b;
    auto early = sender->read(base::MutBytesView(&b, 1));
    early_answer = early.ok() || !base::is(early.error(), p2p::errDeadline);
    // Lifts the deadline so the sender's later read of the receipt can wait.
    sender->set_read_deadline(base::SteadyTime::max());
    got = std::move(item);
    checked = true;
    cv.notify_all();
  });
  ClipboardItem item;
  item.kind = "text";
  item.text = "secret";
  item.unix_time = 1765890000;
  item.corr_id = "c0ffee";
  Outcome o = mac.send(r, frame(encode_clip_item(item)), [&](Stream& s) {
    std::unique_lock lk(mu);
    sender = &s;
    cv.notify_all();
    // The sender reads its answer only after the callback's check has run.
    cv.wait(lk, [&] { return checked; });
  });
  EXPECT_EQ(o, Outcome::receipt);
  EXPECT_FALSE(early_answer) << "an answer came back while the callback ran";
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "secret");
  EXPECT_EQ(got->unix_time, 1765890000);
  EXPECT_EQ(got->from_peer, mac.id.to_string());
  EXPECT_EQ(lines.info_count("clip: recv kind=text size=<1K id=c0ffee from="), 1u) << lines.all();
  // The clipboard text must not appear in any info line.
  EXPECT_EQ(lines.info_count("secret"), 0u) << "no clipboard text in the log";

  // Without a callback the item is logged and the stream closed, no receipt.
  r.svc.set_on_clipboard(nullptr);
  EXPECT_EQ(mac.send(r, kText), Outcome::closed);
  EXPECT_EQ(lines.info_count("clip: recv kind=text size=<1K id=- from="), 1u) << lines.all();
}

TEST(ClipService, UnreadableFramesAreResetWithTheirLines) {
  Receiver r;
  Sender mac("mac", r);
  r.pc.trust.pin(mac.id, "Mac");
  bool called = false;
  r.svc.set_on_clipboard([&](ClipboardItem) { called = true; });
  const std::string from = log_peer(mac.id.to_string()), to = log_peer(r.pc.id.to_string());
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  std::vector<Case> cases = {
      {"length 0", frame(""), "invalid JSON"},
      {"broken JSON", frame(R"({"kind":"te)"), "invalid JSON"},
      {"bad base64", frame(R"({"kind":"image","data":"@@@@"})"), "json: field data: illegal base64 data"},
      {"too long", frame("x", kMaxClipFrame + 1), "clipboard frame too large"},
      {"cut short", frame("{}", 50), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    LogLines lines;
    EXPECT_EQ(mac.send(r, c.bytes), Outcome::reset) << c.what;
    EXPECT_EQ(lines.info_count(fmt::format("clip: recv FAILED from={} to={}: {}", from, to, c.error)), 1u)
        << c.what << "\n" << lines.all();
    EXPECT_EQ(lines.debug_count(fmt::format("clip: receive from {} → FAILED reading: {}", short_peer(mac.id), c.error)),
              1u)
        << c.what;
  }
  // No unreadable frame ever reaches the callback.
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tarnel
