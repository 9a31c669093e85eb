// Capture on the fakes: the fake Windows clipboard, a real node on loopback
// with the paired devices scripted and the sends and offers recorded, a real
// Junk Yard, the poll on fake timers. What is kept, what is sent and what the
// log says for each change, the switches, and copied files at the inline
// limit.
#include "app/clip/capture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <utility>

#include "app/clip/files.h"
#include "app/junk/test_junk.h"
#include "app/model/test_model.h"

namespace tarnel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One log_event call as recorded, compared field by field.
struct Event {
  std::string kind, text, category;
  int64_t files = 0;
  bool operator==(const Event&) const = default;
};

// Puts a real ClipSharing over the model rig and a real Junk Yard. Every seam records into the
// fields below under mu, and sends return fail_with.
struct CaptureRig {
  test::Rig m;
  std::shared_ptr<JunkStore> junk;
  std::mutex clip_mu;
  ClipboardMarks marks;
  std::shared_ptr<ClipSharing> clip;
  bool queue_changes = false;  // the listener's notifications wait in dispatched

  std::mutex mu;  // guards the fields below
  std::vector<PairedDevice> devices;
  std::vector<std::pair<std::string, ClipboardItem>> sent;
  std::vector<std::string> offered;
  std::vector<std::string> file_lines;
  std::vector<Event> events;
  std::vector<std::function<void()>> dispatched;
  base::Error fail_with;
  int pushes = 0;

  // clipboard: the program's clipboard, when not the fake platform's.
  explicit CaptureRig(std::vector<PairedDevice> devs = {}, platform::Clipboard* clipboard = nullptr)
      : devices(std::move(devs)) {
    // The Junk Yard shares the rig's folder, clock and timers, so tick() drives it too.
    junk = JunkStore::open(JunkOptions{m.dir, {}, m.clock, m.timers});
    ClipOptions o;
    o.node = m.node;
    o.model = m.model.get();
    o.junk = junk;
    // A given clipboard wraps the fake platform's clipboard; see NestingClipboard.
    o.clipboard = clipboard ? clipboard : &m.platform.clipboard_;
    o.timers = m.timers;
    o.state_dir = m.dir;
    o.clip_mu = &clip_mu;
    o.marks = &marks;
    o.logf = [this](std::string_view l) {
      std::lock_guard lk(mu);
      file_lines.emplace_back(l);
    };
    o.push_state = [this] {
      std::lock_guard lk(mu);
      ++pushes;
    };
    o.log_event = [this](std::string kind, std::string text, std::string category, int64_t files) {
      std::lock_guard lk(mu);
      events.push_back({kind, text, category, files});
    };
    o.dispatch = [this](std::function<void()> fn) {
      // With queue_changes off the notification runs at once on the caller's thread; with it on,
      // it waits until run_dispatched().
      if (!queue_changes) return fn();
      std::lock_guard lk(mu);
      dispatched.push_back(std::move(fn));
    };
    o.list_paired = [this] {
      std::lock_guard lk(mu);
      return devices;
    };
    // A default-constructed Error means success, so clearing fail_with makes sends succeed again.
    o.share_to = [this](const std::string& peer, ClipboardItem item) {
      std::lock_guard lk(mu);
      sent.emplace_back(peer, std::move(item));
      return fail_with;
    };
    // Records the file name, then offers through the real node, so the offer ids and sizes are
    // real.
    o.offer_file = [this](const fs::path& p) -> base::Result<OfferInfo> {
      {
        std::lock_guard lk(mu);
        offered.push_back(p.filename().string());
      }
      return m.node->offers().offer_file(p);
    };
    clip = ClipSharing::make(std::move(o));
  }
  ~CaptureRig() {
    // The capture is closed first, so its background copies into the Junk Yard end before the Junk
    // Yard closes.
    clip->close();
    junk->close();
  }

  // One change handled, and the background work it started finished.
  void change() {
    clip->on_clipboard_changed();
    settle();
  }
  // Waits until no background task of the capture is running.
  void settle() { EXPECT_TRUE(test::eventually([&] { return clip->running() == 0; })); }
  // Leaves a single PNG entry on the fake clipboard.
  void put_png(const base::Bytes& png) { m.platform.clip_api_.put({{0, "PNG", png}}); }

  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::ifstream f(m.dir / "tarnel-win.log");
    // Reads the file ClipSharing::line appends to in the rig's folder, each line cut to what
    // follows its first 26 characters.
    for (std::string l; std::getline(f, l);) out.push_back(l.size() > 26 ? l.substr(26) : l);
    return out;
  }
  size_t count_lines(std::string_view head) {
    size_t n = 0;
    for (const auto& l : log_lines()) n += l.starts_with(head);
    return n;
  }
  bool logged(std::string_view line) {
    for (const auto& l : log_lines())
      if (l == line) return true;
    return false;
  }
  size_t sends() {
    std::lock_guard lk(mu);
    return sent.size();
  }
  std::vector<std::pair<std::string, ClipboardItem>> sent_items() {
    std::lock_guard lk(mu);
    return sent;
  }
  std::vector<Event> recorded() {
    std::lock_guard lk(mu);
    return events;
  }
  int push_count() {
    std::lock_guard lk(mu);
    return pushes;
  }
  // The queue is swapped out under mu and run outside it, because the handling calls list_paired,
  // which takes mu.
  void run_dispatched() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lk(mu);
      fns.swap(dispatched);
    }
    for (auto& f : fns) f();
  }
  // One tick of the poll, once the poll is waiting for it.
  void tick() {
    // Example: with polls at n, armed reaches n + 1 once the loop waits on its timer; only then
    // does advancing the fake timers fire it, and polls goes past n once the tick is handled.
    const uint64_t n = clip->polls();
    ASSERT_TRUE(test::eventually([&] { return clip->polls_armed() > n; }));
    m.timers->advance(kClipPollPeriod);
    ASSERT_TRUE(test::eventually([&] { return clip->polls() > n; }));
    settle();
  }
};

// Each device gets a random id unless one is given.
PairedDevice dev(const std::string& seed_name, bool connected, p2p::PeerId id = test::random_peer()) {
  PairedDevice d = test::device(std::move(id), connected);
  d.name = seed_name;
  return d;
}

// Every change that reaches handle_change logs a line starting with this, so counting these lines
// counts handled changes.
constexpr const char* kHandled = "clip change: capture=";

// The fake platform's clipboard whose next text read first runs some of the
// window thread's other work, as GTK's reads do in the nested main loop they
// wait for the other program in.
struct NestingClipboard final : platform::Clipboard {
  // Every call goes to inner; inner is set after the rig is built.
  platform::Clipboard* inner = nullptr;
  std::function<void()> during_next_text;
  std::optional<std::string> text() override {
    // The hook is cleared before it runs, so the nested change's own text read does not run it
    // again.
    if (auto fn = std::exchange(during_next_text, nullptr)) fn();
    return inner->text();
  }
  bool set_text(const std::string& t) override { return inner->set_text(t); }
  std::optional<std::vector<std::string>> files() override { return inner->files(); }
  bool set_files(const std::vector<std::string>& p) override { return inner->set_files(p); }
  std::optional<base::Bytes> image_png() override { return inner->image_png(); }
  bool set_image_png(base::BytesView png) override { return inner->set_image_png(png); }
  uint32_t sequence() override { return inner->sequence(); }
  void set_on_change(std::function<void()> fn) override { inner->set_on_change(std::move(fn)); }
  void set_log(std::function<void(const std::string&)> fn) override { inner->set_log(std::move(fn)); }
};

// During the read of one change, the page copies (taking the clipboard lock)
// and another program's copy is handled: the read holds no lock the window
// thread takes, and the older change gives way to the newer one.
TEST(ClipCapture, AReadHoldsNoLockAndAChangeHandledDuringItWins) {
  auto mac = dev("Mac", true);
  NestingClipboard nesting;
  CaptureRig r({mac}, &nesting);
  nesting.inner = &r.m.platform.clipboard_;
  r.m.model->set_clip_peer(mac.id.to_string(), true);
  bool lock_free = false;
  nesting.during_next_text = [&] {
    // The same thread: a lock held by the read fails here instead of hanging.
    if (!r.clip_mu.try_lock()) return;
    // The lock was free during the read; it is released again at once so the nested handling below
    // can take it.
    r.clip_mu.unlock();
    lock_free = true;
    ASSERT_TRUE(r.m.platform.clipboard_.set_text("second"));
    // "second" moves the sequence on, so this nested change is handled in full while the outer
    // read is still waiting.
    r.clip->on_clipboard_changed();
  };
  ASSERT_TRUE(r.m.platform.clipboard_.set_text("first"));
  r.change();
  EXPECT_TRUE(lock_free);
  std::vector<std::string> texts;
  for (const auto& [peer, item] : r.sent_items()) texts.push_back(item.text);
  // The outer change finds the sequence moved on after its read and drops "first", so only
  // "second" is sent.
  EXPECT_EQ(texts, std::vector<std::string>{"second"});
  // One handled line: the outer change never reaches handle_change.
  EXPECT_EQ(r.count_lines(kHandled), 1u);
}

TEST(ClipCapture, AnEqualSequenceNumberIsHandledOnceAndZeroEveryTime) {
  auto mac = dev("Mac", true);
  CaptureRig r({mac});
  r.m.model->set_clip_peer(mac.id.to_string(), true);
  ASSERT_TRUE(r.m.platform.clipboard_.set_text("one"));
  r.change();
  // The same sequence number returns before any log line or read.
  r.change();
  EXPECT_EQ(r.count_lines(kHandled), 1u);
  EXPECT_EQ(r.sends(), 1u);
  // A clipboard that can't tell its number answers 0: never taken as seen.
  r.m.platform.clip_api_.set_sequence(0);
  // With the sequence at 0, both changes are handled, but the text equals the last one sent, so
  // neither is sent.
  r.change();
  r.change();
  EXPECT_EQ(r.count_lines(kHandled), 3u);
  EXPECT_EQ(r.count_lines("clip: text NOT sent (share=true, same-as-last=true)"), 2u);
  EXPECT_EQ(r.sends(), 1u);
}

TEST(ClipCapture, AChangeSeenByTheListenerAndThePollIsHandledOnce) {
  auto mac = dev("Mac", true);
  CaptureRig r({mac});
  r.m.model->set_clip_peer(mac.id.to_string(), true);
  // Listener notifications now queue up, so the test decides whether the listener or the poll goes
  // first.
  r.queue_changes = true;
  r.clip->start();

  // The poll first, the listener's notification after it.
  ASSERT_TRUE(r.m.platform.clipboard_.set_text("first"));
  // The poll handles "first"; the queued notification then finds the same sequence and does
  // nothing.
  r.tick();
  EXPECT_EQ(r.count_lines(kHandled), 1u);
  r.run_dispatched();
  r.settle();
  EXPECT_EQ(r.count_lines(kHandled), 1u);
  // The listener first, the poll after it.
  ASSERT_TRUE(r.m.platform.clipboard_.set_text("second"));
  r.run_dispatched();
  r.settle();
  // The listener handles "second"; the tick that follows finds nothing new.
  EXPECT_EQ(r.count_lines(kHandled), 2u);
  r.tick();
  EXPECT_EQ(r.count_lines(kHandled), 2u);
  EXPECT_EQ(r.sends(), 2u);

  // The poll ends at its first tick after the program starts quitting.
  r.m.model->set_really_quit(true);
  // After really_quit the loop returns at its next tick, so armed stays the same however far the
  // timers move on.
  const uint64_t armed = r.clip->polls_armed();
  r.m.timers->advance(kClipPollPeriod);
  r.m.timers->advance(kClipPollPeriod);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.clip->polls_armed(), armed);
  // stop() removes the listener: a later write reaches nobody.
  r.clip->stop();
  ASSERT_TRUE(r.m.platform.clipboard_.set_text("third"));
  // stop() removed the listener, so the write queued nothing.
  EXPECT_TRUE(r.dispatched.empty());
}

TEST(ClipCapture, SettingsAndPausesDecideWhatIsKeptAndWhatIsSent) {
  struct Case {
    const char* what;
    bool image;
    std::function<void(CaptureRig&)> set;
    size_t kept, sent;
  };
  // Builds a setter that edits a copy of the settings and applies it to the model.
  auto settings = [](auto fn) {
    return [fn](CaptureRig& r) {
      AppSettings s = r.m.model->settings();
      fn(s);
      r.m.model->apply_settings(s);
    };
  };
  // kept counts Junk Yard items and sent counts share_to calls. A node-wide pause stops
  // begin_change, so nothing is kept; a clipboard pause only makes sharing inactive, so the text
  // is kept and not sent.
  const Case cases[] = {
      {"text", false, [](CaptureRig&) {}, 1, 1},
      {"image", true, [](CaptureRig&) {}, 1, 1},
      {"imagesOff, image: sent, not kept", true, settings([](AppSettings& s) { s.images_off = true; }), 0, 1},
      {"imagesOff, text", false, settings([](AppSettings& s) { s.images_off = true; }), 1, 1},
      {"captureOff, text", false, settings([](AppSettings& s) { s.capture_off = true; }), 0, 1},
      {"captureOff, image", true, settings([](AppSettings& s) { s.capture_off = true; }), 0, 1},
      {"shareOff, text", false, settings([](AppSettings& s) { s.share_off = true; }), 1, 0},
      {"shareOff, image", true, settings([](AppSettings& s) { s.share_off = true; }), 1, 0},
      {"clipboard sharing paused", false, [](CaptureRig& r) { r.m.node->state().set_clipboard_paused(true); }, 1, 0},
      {"sharing paused", false, [](CaptureRig& r) { r.m.node->state().pause(); }, 0, 0},
      {"no device connected", false,
       [](CaptureRig& r) {
         // The only device goes offline, so begin_change gives up before reading, and nothing is
         // kept either.
         std::lock_guard lk(r.mu);
         r.devices[0].connected = false;
       },
       0, 0},
  };
  const base::Bytes png = test::test_png(4, 3);
  for (const auto& c : cases) {
    auto mac = dev("Mac", true);
    CaptureRig r({mac});
    r.m.model->set_clip_peer(mac.id.to_string(), true);
    c.set(r);
    if (c.image) r.put_png(png);
    else ASSERT_TRUE(r.m.platform.clipboard_.set_text("words"));
    r.change();
    EXPECT_EQ(r.junk->items().size(), c.kept) << c.what;
    ASSERT_EQ(r.sends(), c.sent) << c.what;
    if (c.sent) {
      const auto item = r.sent_items()[0].second;
      EXPECT_EQ(r.sent_items()[0].first, mac.id.to_string());
      EXPECT_EQ(item.kind, c.image ? "image" : "text") << c.what;
      if (c.image) {
        EXPECT_EQ(item.data, png);
      } else {
        EXPECT_EQ(item.text, "words");
      }
      EXPECT_TRUE(item.from.empty() && item.corr_id.empty()) << "the node fills them in";
      // One event per change, recorded before the send, with the category matching the kind.
      EXPECT_EQ(r.recorded(), (std::vector<Event>{{"sent", c.image ? "Sent an image" : "Sent “words”", c.image ? "image" : "text", 0}}));
    }
    if (c.kept) {
      EXPECT_EQ(r.junk->items()[0].origin, "This PC") << c.what;
    }
  }
}

TEST(ClipCapture, SwitchesOnlyForDisconnectedDevicesSayOnButSendNothing) {
  auto here = dev("Here", true), away = dev("Away", false);
  CaptureRig r({here, away});
  r.m.model->set_clip_peer(away.id.to_string(), true);
  // clip_state counts Away's switch even though Away is disconnected, while share_active needs a
  // connected device.
  EXPECT_EQ(r.clip->clip_state(), "on");
  EXPECT_FALSE(r.clip->share_active());
  ASSERT_TRUE(r.m.platform.clipboard_.set_text("words"));
  r.change();
  EXPECT_EQ(r.sends(), 0u);
  // The text is still kept because capture is on.
  EXPECT_TRUE(r.logged("clip change: capture=true share=false"));
  EXPECT_TRUE(r.logged("clip: text NOT sent (share=false, same-as-last=false)"));
  EXPECT_EQ(r.junk->items().size(), 1u);
  // Sent anyway, the item reaches nobody and the log file says why.
  ClipboardItem item;
  item.kind = "text";
  item.text = "words";
  // Called directly, share_clip finds no targets, returns false and writes one line naming the
  // count of paired devices.
  EXPECT_FALSE(r.clip->share_clip(item));
  EXPECT_EQ(r.file_lines, std::vector<std::string>{"clipboard: captured text but sent to nobody — no paired device has "
                                                   "\"Share my clipboard\" switched on (2 paired)"});
}

TEST(ClipCapture, TheSameItemIsSentOnceUnlessNobodyAcceptedIt) {
  auto a = dev("A", true), b = dev("B", true);
  CaptureRig r({a, b});
  r.m.model->set_clip_peer(a.id.to_string(), true);
  r.m.model->set_clip_peer(b.id.to_string(), true);
  auto& clip = r.m.platform.clipboard_;
  {
    std::lock_guard lk(r.mu);
    // Every send now fails.
    r.fail_with = base::Error::make("the other device didn't accept it");
  }
  ASSERT_TRUE(clip.set_text("secret words ünï"));
  r.change();
  EXPECT_EQ(r.sends(), 2u) << "both devices tried, one after the other";
  // 16 is clip_char_count of the text, whose UTF-8 form is 18 bytes; the line carries only the
  // count.
  EXPECT_TRUE(r.logged("clip: sending text to Mac (16 chars)"));
  // No device accepted the text, so the forget step cleared last_text_sent.
  EXPECT_TRUE(r.logged("clip: text not accepted by any device — will send again if copied again"));
  EXPECT_EQ(r.file_lines, (std::vector<std::string>{
                              "clipboard: send to " + a.id.to_string() + " failed: the other device didn't accept it",
                              "clipboard: send to " + b.id.to_string() + " failed: the other device didn't accept it"}));
  {
    std::lock_guard lk(r.mu);
    r.fail_with = {};
  }
  // Nobody took it: copying it again sends it again; then no more.
  ASSERT_TRUE(clip.set_text("secret words ünï"));
  r.change();
  // 4 is the 2 failed sends plus 2 successful ones; the third copy of the same text is not sent.
  EXPECT_EQ(r.sends(), 4u);
  ASSERT_TRUE(clip.set_text("secret words ünï"));
  r.change();
  EXPECT_EQ(r.sends(), 4u);
  EXPECT_TRUE(r.logged("clip: text NOT sent (share=true, same-as-last=true)"));
  // One device of two accepting is enough.
  {
    std::lock_guard lk(r.mu);
    // B goes offline, so only A is targeted: the first image adds one send (5), and the same image
    // again has the same key and is not sent.
    r.devices[1].connected = false;
  }
  const base::Bytes png = test::test_png(5, 5);
  r.put_png(png);
  r.change();
  r.put_png(png);
  r.change();
  EXPECT_EQ(r.sends(), 5u);
  EXPECT_TRUE(r.logged(fmt::format("clip: sending image to Mac ({} bytes)", png.size())));
  EXPECT_TRUE(r.logged("clip: image NOT sent (same-as-last=true)"));
  // A accepted the image, so no forget step ran.
  EXPECT_EQ(r.count_lines("clip: image not accepted"), 0u);
  // The log file's clipboard lines never carry what was copied.
  for (const auto& l : r.log_lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST(ClipCapture, TheProgramsOwnWriteIsDroppedOnceAndTheNextChangeHandled) {
  auto mac = dev("Mac", true);
  CaptureRig r({mac});
  r.m.model->set_clip_peer(mac.id.to_string(), true);
  {
    std::lock_guard lk(r.clip_mu);
    // The mark is set under clip_mu, as the program sets it before writing the clipboard itself.
    r.marks.suppress_next_clip = true;
  }
  ASSERT_TRUE(r.m.platform.clipboard_.set_text("the code"));
  r.change();
  // The suppressed change logs only its own line and never reaches handle_change.
  EXPECT_EQ(r.log_lines(), std::vector<std::string>{"clip change: suppressed (just copied a received scrap)"});
  EXPECT_EQ(r.sends(), 0u);
  EXPECT_TRUE(r.junk->items().empty());
  ASSERT_TRUE(r.m.platform.clipboard_.set_text("the user's"));
  r.change();
  EXPECT_EQ(r.sends(), 1u);
  EXPECT_EQ(r.count_lines("clip change: suppressed"), 1u);
}

TEST(ClipSwitches, TheSingleSwitchAndThePause) {
  struct Case {
    const char* what;
    std::vector<bool> connected;
    std::vector<bool> on_before;
    bool paused_before;
    bool on;
    std::vector<bool> on_after;
    bool paused_after;
  };
  // Example, first case: no switch on and no device connected, so every device is switched on, and
  // the pause before is lifted.
  const Case cases[] = {
      {"none on, none connected: all on", {false, false}, {false, false}, true, true, {true, true}, false},
      {"none on, one connected: that one", {false, true}, {false, false}, false, true, {false, true}, false},
      {"one on already: none more, only resumed", {true, false}, {false, true}, true, true, {false, true}, false},
      {"off: only paused", {true, true}, {true, false}, false, false, {true, false}, true},
      {"no devices", {}, {}, true, true, {}, false},
  };
  for (const auto& c : cases) {
    std::vector<PairedDevice> devs;
    for (bool conn : c.connected) devs.push_back(dev("D", conn));
    CaptureRig r(devs);
    for (size_t i = 0; i < devs.size(); ++i)
      if (c.on_before[i]) r.m.model->set_clip_peer(devs[i].id.to_string(), true);
    r.m.node->state().set_clipboard_paused(c.paused_before);
    r.clip->set_clip_on(c.on);
    for (size_t i = 0; i < devs.size(); ++i)
      EXPECT_EQ(r.m.model->clip_peer_on(devs[i].id.to_string()), c.on_after[i]) << c.what << " #" << i;
    EXPECT_EQ(r.m.node->state().clipboard_paused(), c.paused_after) << c.what;
    // set_clip_on pushes only through set_clip_paused, so there is exactly one push in every case.
    EXPECT_EQ(r.push_count(), 1) << c.what;
    // Saved: the switches and the pause as they are now.
    auto saved = base::parse_json(test::slurp(r.m.state_file()));
    ASSERT_TRUE(saved.ok()) << c.what;
    size_t on = 0;
    for (bool b : c.on_after) on += b;
    // clipPeers holds one entry per switch that is on; the "off" case keeps its switches and only
    // adds the pause.
    EXPECT_EQ(saved->value("clipPeers", base::json()).size(), on) << c.what;
    EXPECT_EQ(saved->value("clipPaused", false), c.paused_after) << c.what;
  }
}

TEST(ClipSwitches, PausingRecordsAChangeOnlyAndAlwaysPushes) {
  auto mac = dev("Mac", true);
  CaptureRig r({mac});
  // It is already unpaused, so there is no event and no save, but there is still a push.
  r.clip->set_clip_paused(false);
  EXPECT_TRUE(r.recorded().empty());
  EXPECT_EQ(r.push_count(), 1);
  EXPECT_FALSE(fs::exists(r.m.state_file())) << "nothing changed, nothing saved";
  r.clip->set_clip_paused(true);
  r.clip->set_clip_paused(true);
  r.clip->set_clip_paused(false);
  EXPECT_EQ(r.recorded(),
            (std::vector<Event>{{"paused", "Paused clipboard sharing — nothing is sent or accepted until you resume", "", 0},
                                {"resumed", "Resumed clipboard sharing", "", 0}}));
  // Each set_clip_paused call pushes, changed or not: 1 + 3 = 4.
  EXPECT_EQ(r.push_count(), 4);
  // No switch is on, so the state is "off".
  EXPECT_EQ(r.clip->clip_state(), "off");

  // The per-device switch: on, then off removes it.
  r.clip->set_clip_share(mac.id.to_string(), true);
  EXPECT_EQ(r.clip->clip_state(), "on");
  r.clip->set_clip_share(mac.id.to_string(), false);
  // Turning a switch off leaves no entry in the model's map.
  EXPECT_TRUE(r.m.model->clip_peers().empty());
  // Each set_clip_share call pushes: 4 + 2 = 6.
  EXPECT_EQ(r.push_count(), 6);
  r.clip->set_clip_paused(true);
  r.clip->set_clip_share(mac.id.to_string(), true);
  // The pause beats a switch that is on.
  EXPECT_EQ(r.clip->clip_state(), "paused");
}

TEST(ClipSwitches, CountStateAndTargetsArePureFunctions) {
  const std::vector<ClipDevice> devs = {{"a", true}, {"b", false}, {"c", true}};
  struct Case {
    std::map<std::string, bool> switches;
    size_t count;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {{}, 0, {"a", "c"}},
      {{{"b", true}}, 1, {}},
      {{{"a", false}, {"zz", true}}, 0, {"a", "c"}},  // a stale entry of a device gone is no device
      {{{"a", true}, {"c", true}}, 2, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clip_sharing_count(devs, c.switches), c.count);
    EXPECT_EQ(clip_turn_on_targets(devs, c.switches), c.targets);
  }
  // With none connected, every device is a target.
  EXPECT_EQ(clip_turn_on_targets({{"a", false}, {"b", false}}, {}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(clip_effective_state(true, 3), "paused");
  EXPECT_EQ(clip_effective_state(false, 0), "off");
  EXPECT_EQ(clip_effective_state(false, 1), "on");
}

struct FilesRig : CaptureRig {
  fs::path src = *os::make_temp_dir("clip-src-");
  PairedDevice mac = dev("Mac", true);
  FilesRig() : CaptureRig() {
    // The base rig starts with no devices; list_paired reads this field, so it sees mac from here
    // on.
    devices = {mac};
    m.model->set_clip_peer(mac.id.to_string(), true);
  }
  ~FilesRig() {
    std::error_code ec;
    fs::remove_all(src, ec);
  }
  std::string sparse(const std::string& name, int64_t size) const {
    const fs::path p = src / name;
    // Writes one byte, then resize_file extends the file with zero bytes to the given size without
    // writing them out.
    std::ofstream(p, std::ios::binary).put('x');
    fs::resize_file(p, static_cast<uintmax_t>(size));
    return p.string();
  }
  std::vector<fs::path> local_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(junk->dir()))
      if (e.path().filename().string().starts_with("local-")) out.push_back(e.path());
    return out;
  }
};

TEST(ClipFilesSend, AtTheInlineLimitInlineAndKeptOneByteOverOfferedAndNotKept) {
  struct Case {
    const char* what;
    std::vector<int64_t> sizes;
    bool inline_;
  };
  // The limit test is strictly greater, so a total equal to kClipInlineLimit goes inline and one
  // byte more is offered; 60 << 20 is 60 MiB.
  const Case cases[] = {
      {"47 MiB in all", {kClipInlineLimit - 10, 10}, true},
      {"one byte over", {kClipInlineLimit - 10, 11}, false},
      {"60 MiB", {60 << 20}, false},
  };
  for (const auto& c : cases) {
    FilesRig r;
    std::vector<std::string> paths;
    for (size_t i = 0; i < c.sizes.size(); ++i) paths.push_back(r.sparse("part" + std::to_string(i) + ".bin", c.sizes[i]));
    ASSERT_TRUE(r.m.platform.clipboard_.set_files(paths));
    r.change();
    EXPECT_TRUE(r.logged(fmt::format("clip: {} file(s) — capture=true share=true", c.sizes.size()))) << c.what;
    ASSERT_EQ(r.sends(), 1u) << c.what;
    const ClipboardItem item = r.sent_items()[0].second;
    ASSERT_EQ(item.kind, "files");
    ASSERT_EQ(item.files.size(), c.sizes.size()) << c.what;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const auto& f = item.files[i];
      EXPECT_EQ(f.name, "part" + std::to_string(i) + ".bin");
      if (c.inline_) {
        // An inline file carries its whole contents and no offer id.
        EXPECT_EQ(static_cast<int64_t>(f.data.size()), c.sizes[i]) << c.what;
        EXPECT_TRUE(f.offer_id.empty());
      } else {
        EXPECT_TRUE(f.data.empty()) << c.what;
        EXPECT_FALSE(f.offer_id.empty()) << c.what;
        // An offered file carries its size and offer id but no data.
        EXPECT_EQ(f.size, c.sizes[i]) << c.what;
      }
    }
    const std::string desc = c.sizes.size() == 1 ? "part0.bin" : "part0.bin, part1.bin";
    EXPECT_EQ(r.recorded(), (std::vector<Event>{{"sent",
                                                  c.inline_ ? "Sent " + desc : "Offered " + desc + " (large — sent on demand)",
                                                  "files", static_cast<int64_t>(c.sizes.size())}}))
        << c.what;
    // Kept in the Junk Yard only when it could travel inline: a large
    // selection is never copied here (it is still offered above).
    if (c.inline_) {
      ASSERT_EQ(r.junk->items().size(), 1u) << c.what;
      const JunkItem kept = r.junk->items()[0];
      EXPECT_EQ(kept.kind, "files");
      EXPECT_EQ(kept.origin, "This PC");
      EXPECT_EQ(kept.names, (std::vector<std::string>{"part0.bin", "part1.bin"}));
      // The kept copy of part1.bin has its full 10 bytes.
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(os::path_of_utf8(kept.path) / "part1.bin")), 10);
    } else {
      EXPECT_TRUE(r.junk->items().empty()) << c.what;
      // The capture returns before making its folder when the selection is too large, so no local-
      // folder exists.
      EXPECT_TRUE(r.local_folders().empty()) << c.what;
    }
  }
}

TEST(ClipFilesSend, FoldersZippedPathsThatFailLeftOutAndNothingKeptWhenNothingCopied) {
  FilesRig r;
  // The Junk Yard's change comes from the thread that kept the files.
  auto keeper = std::make_shared<std::optional<std::thread::id>>();
  auto keeper_mu = std::make_shared<std::mutex>();
  r.junk->set_on_change([keeper, keeper_mu] {
    std::lock_guard lk(*keeper_mu);
    *keeper = std::this_thread::get_id();
  });
  test::write_file(r.src / "Docs" / "one.txt", "one");
  test::write_file(r.src / "a.txt", "alpha");
  ASSERT_TRUE(r.m.platform.clipboard_.set_files({(r.src / "a.txt").string(), (r.src / "Docs").string(),
                                                 (r.src / "gone.txt").string()}));
  r.change();
  ASSERT_EQ(r.sends(), 1u);
  const auto item = r.sent_items()[0].second;
  ASSERT_EQ(item.files.size(), 2u);
  // The folder travels as Docs.zip marked as a directory, while the kept copy keeps it as the
  // folder Docs.
  EXPECT_EQ(item.files[1].name, "Docs.zip");
  EXPECT_TRUE(item.files[1].is_dir);
  EXPECT_EQ(r.recorded().at(0).text, "Sent a.txt, Docs.zip");
  ASSERT_EQ(r.junk->items().size(), 1u);
  const JunkItem kept = r.junk->items()[0];
  EXPECT_EQ(kept.names, (std::vector<std::string>{"a.txt", "Docs"}));
  EXPECT_EQ(test::slurp(os::path_of_utf8(kept.path) / "Docs" / "one.txt"), "one");
  // The kept folder has the 0755 mode set by capture_local_files.
  EXPECT_EQ(fs::status(os::path_of_utf8(kept.path)).permissions() & fs::perms::all, fs::perms(0755));
  {
    std::lock_guard lk(*keeper_mu);
    ASSERT_TRUE(keeper->has_value());
    // The files were kept from a background task, not from the thread that handled the change.
    EXPECT_NE(**keeper, std::this_thread::get_id()) << "copied on the thread that handled the change";
  }

  // Nothing could be copied: the payload folder goes again, no scrap; and
  // nothing to send is no send.
  FilesRig none;
  // The only path is missing, so nothing is copied and the empty payload folder is removed again.
  none.clip->capture_local_files({(none.src / "missing").string()}, 24);
  EXPECT_TRUE(none.junk->items().empty());
  EXPECT_TRUE(none.local_folders().empty());
  // build_clip_files finds nothing, so no event is recorded and nothing is sent.
  none.clip->send_files({(none.src / "missing").string()});
  EXPECT_EQ(none.sends(), 0u);
  EXPECT_TRUE(none.recorded().empty());
}

// A path ending in ".." names no file of the copy: it is left out, never
// copied beside the copy's folder; two files of one name (in any case) each
// keep theirs, the later ones under a number, listed as saved.
TEST(ClipFilesSend, TheLocalCopyStaysInItsFolderAndKeepsEveryName) {
  FilesRig r;
  test::write_file(r.src / "sub" / "inner.txt", "inner");
  test::write_file(r.src / "a" / "same.txt", "a");
  test::write_file(r.src / "b" / "same.txt", "b");
  test::write_file(r.src / "c" / "SAME.txt", "c");
  // "sub/.." has the filename ".." and "sub/." has the filename ".", so both are skipped and only
  // the three files are copied.
  r.clip->capture_local_files({(r.src / "sub" / "..").string(), (r.src / "sub" / ".").string(),
                               (r.src / "a" / "same.txt").string(), (r.src / "b" / "same.txt").string(),
                               (r.src / "c" / "SAME.txt").string()},
                              24);
  ASSERT_EQ(r.junk->items().size(), 1u);
  const JunkItem kept = r.junk->items()[0];
  // The numbering runs over the whole selection and ignores letter case, so the third file gets
  // (3).
  EXPECT_EQ(kept.names, (std::vector<std::string>{"same.txt", "same (2).txt", "SAME (3).txt"}));
  const fs::path folder = os::path_of_utf8(kept.path);
  EXPECT_EQ(test::slurp(folder / "same.txt"), "a");
  EXPECT_EQ(test::slurp(folder / "same (2).txt"), "b");
  EXPECT_EQ(test::slurp(folder / "SAME (3).txt"), "c");
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(r.junk->dir())) beside.push_back(e.path().filename().string());
  // The Junk Yard's folder holds only this copy; nothing was written beside it.
  EXPECT_EQ(beside, std::vector<std::string>{folder.filename().string()});
  size_t inside = 0;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) ++inside;
  // The copy holds exactly the three files.
  EXPECT_EQ(inside, 3u);
}

}  // namespace
}  // namespace tarnel::app
