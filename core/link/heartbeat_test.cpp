// The heartbeat: its frame byte for byte, the responder's three answers over
// an in-memory pair, and the service between two fake hosts (what a reply
// records, the awaiting mark and its end, the metadata file, closing with
// exchanges in flight).
#include "core/link/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <optional>

#include "base/gotext.h"
#include "core/env/test_env.h"
#include "core/wire/frame.h"
#include "p2p/core/errors.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;

// Counts events from any thread; wait() gives up after a generous bound so a
// broken exchange fails the test instead of hanging it.
class Signal {
 public:
  void fire() {
    std::lock_guard lk(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool wait(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

std::string bytes_text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Heartbeat, EncodesWithItsOmissions) {
  struct Case {
    Heartbeat h;
    std::string want;
  };
  Heartbeat full{true, "1.4.2", "tarnel-mac", {"clip_receipt", "sync"}, true};
  Heartbeat held;
  held.awaiting_confirm = true;
  Heartbeat version_only;
  version_only.version = "2.0";
  std::vector<Case> cases = {
      {Heartbeat{}, R"({"paused":false})"},
      {full, R"({"paused":true,"version":"1.4.2","product":"tarnel-mac","caps":["clip_receipt","sync"],"awaitingConfirm":true})"},
      {held, R"({"paused":false,"awaitingConfirm":true})"},
      {version_only, R"({"paused":false,"version":"2.0"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::dump_json(to_json(c.h)), c.want);
    auto back = heartbeat_from(to_json(c.h));
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.h) << c.want;
  }

  // On the stream: one frame, the length big-endian before the body.
  auto [a, b] = mem_stream_pair();
  ASSERT_FALSE(write_heartbeat(*a, held));
  a->close();
  base::Bytes got(64);
  size_t n = 0;
  while (true) {
    auto r = b->read(base::MutBytesView(got.data() + n, got.size() - n));
    if (!r) break;
    n += *r;
  }
  got.resize(n);
  std::string body = R"({"paused":false,"awaitingConfirm":true})";
  ASSERT_EQ(got.size(), 4 + body.size());
  EXPECT_EQ((base::Bytes{got.begin(), got.begin() + 4}), (base::Bytes{0, 0, 0, static_cast<uint8_t>(body.size())}));
  EXPECT_EQ(bytes_text(base::Bytes(got.begin() + 4, got.end())), body);
}

TEST(Heartbeat, DecodesAnyKeyCaseAndIgnoresUnknownKeys) {
  struct Case {
    std::string text;
    bool ok;
    Heartbeat want;
  };
  Heartbeat odd{true, "3.1", "p", {"x"}, true};
  std::vector<Case> cases = {
      {R"({"PAUSED":true,"Version":"3.1","pRoDuCt":"p","CAPS":["x"],"awaitingconfirm":true,"extra":{"a":1}})", true,
       odd},
      {R"({"paused":false,"caps":null,"version":null})", true, Heartbeat{}},
      {R"({})", true, Heartbeat{}},
      {"null", true, Heartbeat{}},
      {R"([true])", false, {}},
      {R"({"paused":"yes"})", false, {}},
      {R"({"caps":"clip_receipt"})", false, {}},
  };
  for (const auto& c : cases) {
    auto j = base::parse_json(c.text);
    ASSERT_TRUE(j) << c.text;
    auto h = heartbeat_from(*j);
    EXPECT_EQ(static_cast<bool>(h), c.ok) << c.text;
    if (h && c.ok) {
      EXPECT_EQ(*h, c.want) << c.text;
    }
  }
}

// One side of a pair of test peers with its heartbeat service registered.
struct BeatPeer : TestPeer {
  std::atomic<bool> holding{false};  // its pairing with the other held for confirmation
  HeartbeatService hb{env, links, [this](const p2p::PeerId&) { return holding.load(); }};
  BeatPeer(const std::string& name, std::shared_ptr<base::Clock> c) : BeatPeer(name, c, nullptr) {}
  // With timers: the work's waits run on them (real ones when none).
  BeatPeer(const std::string& name, std::shared_ptr<base::Clock> c, std::shared_ptr<base::Timers> t)
      : TestPeer(name, std::move(c), t ? std::move(t) : std::make_shared<base::SystemTimers>()) {
    register_handler(env, std::string(kHeartbeatProtocol), HeartbeatService::admission(),
                     [this](const base::Context& ctx, Stream& s) { hb.handle_heartbeat(ctx, s); });
  }
  ~BeatPeer() {
    work.close();
    host->close();
  }
};

// The responder over an in-memory pair: a paired device gets our heartbeat
// and is recorded, one held for confirmation gets exactly the held answer,
// anyone else's stream is closed unread.
TEST(HeartbeatService, AnswersByWhoAsks) {
  auto clock = std::make_shared<base::FakeClock>();
  BeatPeer pc("pc", clock);
  pc.state.set_version("0.9.1");
  pc.state.set_product("tarnel-win");
  auto mac_id = p2p::PeerId::from_public_key(p2p::PrivateKey::generate()->public_key());
  Heartbeat macs{true, "1.4.2", "tarnel-mac", {"clip_receipt"}, false};

  struct Case {
    const char* who;
    bool paired, holding;
    std::optional<std::string> reply;  // the body pc writes back; none: nothing
    bool recorded;
  };
  std::string ours = base::dump_json(to_json(pc.hb.own_heartbeat()));
  EXPECT_EQ(ours, R"({"paused":false,"version":"0.9.1","product":"tarnel-win","caps":["clip_receipt"]})");
  std::vector<Case> cases = {
      {"stranger", false, false, std::nullopt, false},
      {"held", false, true, R"({"paused":false,"awaitingConfirm":true})", false},
      {"paired", true, false, ours, true},
  };
  int beats = 0;
  pc.hb.set_on_heartbeat([&](const p2p::PeerId& p) {
    EXPECT_EQ(p, mac_id);
    ++beats;
  });
  for (const auto& c : cases) {
    if (c.paired) pc.trust.pin(mac_id, "mac");
    pc.holding = c.holding;
    auto [a, b] = mem_stream_pair({.a_sees = pc.id, .b_sees = mac_id});
    ASSERT_FALSE(write_heartbeat(*a, macs));
    pc.hb.handle_heartbeat(base::Context::background(), *b);
    base::json j;
    base::Error e = read_json(*a, j);
    if (c.reply) {
      ASSERT_FALSE(e) << c.who << ": " << e.message();
      EXPECT_EQ(base::dump_json(j), *c.reply) << c.who;
    } else {
      EXPECT_TRUE(base::is(e, p2p::errEOF)) << c.who << ": " << e.message();
    }
    EXPECT_EQ(beats, c.recorded ? 1 : 0) << c.who;
    EXPECT_EQ(pc.hb.peer_paused(mac_id), c.recorded) << c.who;
    EXPECT_EQ(pc.hb.beat_of(mac_id).last_beat_unix,
              c.recorded ? std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count()
                         : 0)
        << c.who;
  }
  EXPECT_EQ(pc.trust.peer_version(mac_id), "1.4.2");
  EXPECT_EQ(pc.trust.peer_product(mac_id), "tarnel-mac");
  EXPECT_EQ(pc.trust.peer_caps(mac_id), std::vector<std::string>{"clip_receipt"});

  // A frame that does not decode gets nothing back, also when held.
  pc.trust.forget(mac_id);
  pc.holding = true;
  auto [a, b] = mem_stream_pair({.a_sees = pc.id, .b_sees = mac_id});
  ASSERT_FALSE(write_json(*a, base::json::array()));
  pc.hb.handle_heartbeat(base::Context::background(), *b);
  base::json j;
  EXPECT_TRUE(base::is(read_json(*a, j), p2p::errEOF));
}

struct Pair {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  // pc's waits: FakeTimers moving the clock above.
  std::shared_ptr<base::FakeTimers> timers = std::make_shared<base::FakeTimers>(clock);
  // Before the peers, so they outlive the peers' threads, which fire them
  // (the side that sends records the answer too, after what a test waits for).
  Signal pc_beats, mac_beats;
  BeatPeer pc{"pc", clock, timers}, mac{"mac", clock};
  Pair(bool limited = false) {
    pc.trust.pin(mac.id, "mac");
    mac.trust.pin(pc.id, "pc");
    mac.state.set_version("1.4.2");
    mac.state.set_product("tarnel-mac");
    FakeHost::link(*pc.host, *mac.host, limited,
                   limited ? "/ip4/203.0.113.7/tcp/4001/p2p-circuit" : "/ip4/127.0.0.1/tcp/4001");
    pc.hb.set_on_heartbeat([this](const p2p::PeerId&) { pc_beats.fire(); });
    mac.hb.set_on_heartbeat([this](const p2p::PeerId&) { mac_beats.fire(); });
  }
};

// A round both ways, over a usable link and over a relay-only one: each side
// records the other; the caps write the metadata file when they change only.
TEST(HeartbeatService, RoundsRecordBothSidesAndWriteMetadataOnChange) {
  for (bool limited : {false, true}) {
    Pair t(limited);
    auto meta = t.pc.dir / std::string(kPairedMetaFile);
    std::filesystem::remove(meta);
    t.pc.hb.send_heartbeats();
    ASSERT_TRUE(t.mac_beats.wait(1)) << "limited=" << limited;
    ASSERT_TRUE(t.pc_beats.wait(1)) << "limited=" << limited;
    EXPECT_EQ(t.pc.trust.peer_version(t.mac.id), "1.4.2");
    EXPECT_EQ(t.pc.trust.peer_product(t.mac.id), "tarnel-mac");
    EXPECT_EQ(t.pc.trust.peer_caps(t.mac.id), std::vector<std::string>{"clip_receipt"});
    EXPECT_TRUE(std::filesystem::exists(meta)) << "new caps are written";

    // The same caps again: nothing written. A pause shows in the next beat.
    std::filesystem::remove(meta);
    t.mac.state.pause();
    t.pc.hb.send_heartbeats();
    ASSERT_TRUE(t.pc_beats.wait(2));
    EXPECT_TRUE(t.pc.hb.peer_paused(t.mac.id));
    EXPECT_FALSE(std::filesystem::exists(meta)) << "a repeat writes no file";

    t.mac.state.set_caps({"sync"});
    t.pc.hb.send_heartbeats();
    ASSERT_TRUE(t.pc_beats.wait(3));
    EXPECT_EQ(t.pc.trust.peer_caps(t.mac.id), (std::vector<std::string>{"clip_receipt", "sync"}));
    EXPECT_TRUE(std::filesystem::exists(meta));
  }
}

// A device that holds our pairing for its user's confirmation: the mark and
// its line, then its end by a recorded heartbeat and by 90 s passing.
TEST(HeartbeatService, TheAwaitingMarkAndItsEnds) {
  Pair t;
  Signal lines;
  std::string line;
  std::mutex mu;
  enable_info_logging([&](std::string_view m) {
    if (m.find("hasn't confirmed") == std::string_view::npos) return;
    {
      std::lock_guard lk(mu);
      line = std::string(m);
    }
    lines.fire();
  });
  struct Restore {
    ~Restore() { enable_info_logging({}); }
  } restore;
  t.mac.trust.forget(t.pc.id);
  t.mac.holding = true;

  t.pc.hb.send_heartbeats();
  ASSERT_TRUE(lines.wait(1));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(line, "pair: initiator self=" + log_peer(t.pc.id.to_string()) + " peer=" +
                        log_peer(t.mac.id.to_string()) + " → reached, but it hasn't confirmed the Tunnel Code yet");
  }
  EXPECT_TRUE(t.pc.hb.awaiting_confirm(t.mac.id));
  EXPECT_TRUE(t.pc.hb.beat_of(t.mac.id).awaiting_confirm);
  EXPECT_EQ(t.pc.hb.beat_of(t.mac.id).last_beat_unix, 0) << "nothing recorded";
  t.clock->advance(90s);
  EXPECT_TRUE(t.pc.hb.awaiting_confirm(t.mac.id));
  t.clock->advance(1s);
  EXPECT_FALSE(t.pc.hb.awaiting_confirm(t.mac.id)) << "90 s end it";

  // Marked again, then the Mac's user confirms: its next heartbeat, the one
  // it sends itself, is recorded after the mark and ends it.
  t.pc.hb.send_heartbeats();
  ASSERT_TRUE(lines.wait(2));
  EXPECT_TRUE(t.pc.hb.awaiting_confirm(t.mac.id));
  t.mac.holding = false;
  t.mac.trust.pin(t.pc.id, "pc");
  t.clock->advance(1s);
  t.mac.hb.send_heartbeats();
  ASSERT_TRUE(t.pc_beats.wait(1));
  EXPECT_FALSE(t.pc.hb.awaiting_confirm(t.mac.id));
}

// Closing the work while exchanges wait on a peer that never answers ends
// them: the streams are reset and no job is left running.
TEST(HeartbeatService, ClosingEndsExchangesInFlight) {
  Pair t;
  Signal opened, ended;
  t.mac.host->set_handler(std::string(kHeartbeatProtocol), [&](const base::Context&, Stream& s) {
    opened.fire();
    uint8_t buf[64];
    while (s.read(base::MutBytesView(buf, sizeof buf))) {
    }
    ended.fire();
  });
  t.pc.hb.send_heartbeats();
  t.pc.hb.send_heartbeats();
  ASSERT_TRUE(opened.wait(2));
  t.pc.work.close();
  EXPECT_TRUE(ended.wait(2)) << "both streams were ended";
  EXPECT_FALSE(t.pc.work.post([](const base::Context&) {})) << "closed";
  EXPECT_EQ(t.pc.hb.beat_of(t.mac.id).last_beat_unix, 0);
}

// The loop's round runs the heartbeats and ends with the stuck-link
// diagnostics; start() puts the first round 20 s out on the work, so nothing
// has happened right after it.
TEST(HeartbeatService, TickSendsARound) {
  Pair t;
  std::atomic<int> diags{0};
  t.pc.hb.set_stuck_diagnostics([&] { ++diags; });
  t.pc.hb.start();
  EXPECT_EQ(t.mac.hb.beat_of(t.pc.id).last_beat_unix, 0);
  EXPECT_EQ(diags, 0);
  t.pc.hb.tick();
  EXPECT_EQ(diags, 1);
  ASSERT_TRUE(t.mac_beats.wait(1));
  ASSERT_TRUE(t.pc_beats.wait(1));
}

// The loop on the work's timers: nothing before 20 s, then a round (the
// heartbeat heard, the link summary, the stuck diagnostics) and the next one
// 20 s later, while every thread of the work's pool is held by a job that
// blocks until the work closes.
TEST(HeartbeatService, TheLoopRunsARoundEvery20sWhateverThePoolDoes) {
  Pair t;
  std::mutex mu;
  std::vector<std::string> summaries;
  Signal summary, diags;
  enable_info_logging([&](std::string_view m) {
    if (!m.starts_with("link: peer=")) return;
    {
      std::lock_guard lk(mu);
      summaries.emplace_back(m);
    }
    summary.fire();
  });
  struct Restore {
    ~Restore() { enable_info_logging({}); }
  } restore;
  t.pc.hb.set_stuck_diagnostics([&] { diags.fire(); });
  for (int i = 0; i < 4; ++i) t.pc.work.post([](const base::Context& ctx) { ctx.wait(); });

  t.pc.hb.start();
  EXPECT_EQ(t.timers->waiting(), 1u);
  EXPECT_EQ(t.timers->advance(19s), 0u) << "nothing before 20 s";
  ASSERT_EQ(t.timers->advance(1s), 1u) << "the first round at 20 s";
  ASSERT_TRUE(t.mac_beats.wait(1));
  ASSERT_TRUE(summary.wait(1));
  ASSERT_TRUE(diags.wait(1));

  // The link turns relay-only: the next round's summary tells.
  ASSERT_FALSE(t.pc.host->close_peer(t.mac.id));
  FakeHost::link(*t.pc.host, *t.mac.host, true, "/ip4/203.0.113.7/tcp/4001/p2p-circuit");
  EXPECT_EQ(t.timers->advance(19s), 0u);
  ASSERT_EQ(t.timers->advance(1s), 1u) << "the second round, 20 s after the first";
  ASSERT_TRUE(t.mac_beats.wait(2));
  ASSERT_TRUE(summary.wait(2));
  ASSERT_TRUE(diags.wait(2));
  std::lock_guard lk(mu);
  ASSERT_EQ(summaries.size(), 2u);
  for (const auto& l : summaries) EXPECT_NE(l.find(log_peer(t.mac.id.to_string())), std::string::npos) << l;
  EXPECT_NE(summaries[0], summaries[1]);
}

// Deadlines set on the stream come closer by a factor, so a test sees a 10 s
// wait end without waiting it out; the first read deadline is kept as set.
class ShortDeadlines final : public Stream {
 public:
  ShortDeadlines(Stream& s, int factor) : s_(s), factor_(factor) {}
  base::Result<size_t> read(base::MutBytesView buf) override { return s_.read(buf); }
  base::Error write(base::BytesView buf) override { return s_.write(buf); }
  base::Error close_write() override { return s_.close_write(); }
  void close() override { s_.close(); }
  void reset() override { s_.reset(); }
  void set_read_deadline(base::SteadyTime t) override {
    {
      std::lock_guard lk(mu_);
      if (!read_deadline_) read_deadline_ = t;
    }
    s_.set_read_deadline(shorten(t));
  }
  void set_write_deadline(base::SteadyTime t) override { s_.set_write_deadline(shorten(t)); }
  const p2p::PeerId& remote_peer() const override { return s_.remote_peer(); }
  bool limited() const override { return s_.limited(); }
  uint64_t bind_context(const base::Context& ctx) override { return s_.bind_context(ctx); }
  std::optional<base::SteadyTime> read_deadline() const {
    std::lock_guard lk(mu_);
    return read_deadline_;
  }

 private:
  base::SteadyTime shorten(base::SteadyTime t) const {
    if (t == base::SteadyTime::max()) return t;
    auto now = std::chrono::steady_clock::now();
    return t <= now ? t : now + (t - now) / factor_;
  }
  Stream& s_;
  const int factor_;
  mutable std::mutex mu_;
  std::optional<base::SteadyTime> read_deadline_;
};

// A paired device, and one held for confirmation, that open a heartbeat
// stream and write nothing: the answer waits the exchange's 10 s (the first
// read's deadline), then lets the thread go with nothing recorded.
TEST(HeartbeatService, ASilentStreamHoldsTheResponderForTheExchangesTimeOnly) {
  auto clock = std::make_shared<base::FakeClock>();
  BeatPeer pc("pc", clock);
  auto mac_id = p2p::PeerId::from_public_key(p2p::PrivateKey::generate()->public_key());
  for (bool paired : {true, false}) {
    if (paired) pc.trust.pin(mac_id, "mac");
    else pc.trust.forget(mac_id);
    pc.holding = !paired;
    auto [a, b] = mem_stream_pair({.a_sees = pc.id, .b_sees = mac_id});
    ShortDeadlines s(*b, 200);
    auto before = std::chrono::steady_clock::now();
    auto answer = std::async(std::launch::async, [&] { pc.hb.handle_heartbeat(base::Context::background(), s); });
    bool ended = answer.wait_for(20s) == std::future_status::ready;
    auto after = std::chrono::steady_clock::now();
    if (!ended) {
      a->reset();
      answer.wait();
    }
    ASSERT_TRUE(ended) << "paired=" << paired << ": the responder still waits";
    auto d = s.read_deadline();
    ASSERT_TRUE(d) << "paired=" << paired;
    EXPECT_GE(*d, before + kHeartbeatTimeout) << "paired=" << paired;
    EXPECT_LE(*d, after + kHeartbeatTimeout) << "paired=" << paired;
    base::json j;
    EXPECT_TRUE(read_json(*a, j)) << "paired=" << paired << ": no answer";
  }
  EXPECT_EQ(pc.hb.beat_of(mac_id).last_beat_unix, 0);
}

}  // namespace
}  // namespace tarnel
