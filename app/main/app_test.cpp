/*
 * Tests for App's start-up, lifecycle and dialog helpers, all on a Rig: a fake platform, a seeded
 * state folder and fake timers. A test seeds the state file, builds an App from rig.options() and
 * may first swap hooks such as make_node, close_node, start_sharing or exit. It then calls
 * start(args), which answers nullopt when the App goes on and an exit code when it ends. After
 * that it checks the log, the window, the node, the clipboard marks and the saved state. Lifecycle
 * tests send signals through rig.on_signal from other threads and advance the fake timers past the
 * close wait, using HangingClose and Exits to hold the close and record each end.
 */
#include "app/main/app.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include "app/main/test_rig.h"
#include "base/version.h"
#include "core/pairing/service.h"

namespace tarnel::app {
namespace {

using testing::lines_of;
using testing::Rig;

// A version-1 state with localOnly and openOnLaunch on. extra is merged with json::update, so a
// top-level key in extra replaces the one here whole; passing "settings" would drop both defaults.
base::json local_state(base::json extra = base::json::object()) {
  base::json s = {{"version", 1}, {"settings", {{"localOnly", true}, {"openOnLaunch", true}}}};
  s.update(extra);
  return s;
}

TEST(AppStart, RunsTheStartUpInOrderAndShutsDownKeepingCodeAndFolders) {
  Rig rig;
  auto folder = rig.real / "shared";
  std::filesystem::create_directories(folder);
  rig.seed(local_state({{"code", "abcd-efgh-jkmn"},
                        {"folders", {{{"name", "Shared"}, {"path", folder.string()}, {"rw", true}}}}}));
  // The later check expects these bytes to be read as the text "hi" and recorded as already sent,
  // so start-up's clipboard text is not sent again as new.
  rig.platform.clip_api_.put({{13, "", base::Bytes{'h', 0, 'i', 0, 0, 0}}});
  App app(rig.options());
  ASSERT_EQ(app.start({}), std::nullopt);
  EXPECT_TRUE(rig.exits.empty());

  // The start-up line with the version and build id, then the session header.
  auto lines = lines_of(rig.log());
  // The session header is checked as the line right after this one, so the two must be written in
  // this order.
  auto at = std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("tarnel started — id …") != std::string::npos; });
  ASSERT_NE(at, lines.end()) << rig.log();
  EXPECT_TRUE(at->ends_with("  [4.20.57 build 2d67daa3]")) << *at;
  EXPECT_EQ(base::kBuildId, "2d67daa3");
  ASSERT_NE(at + 1, lines.end());
  EXPECT_NE((at + 1)->find("session: app=4.20.57 peer=" + app.node()->peer_id().to_string()), std::string::npos)
      << *(at + 1);
  EXPECT_TRUE((at + 1)->ends_with(" reason=startup")) << *(at + 1);
  // With no debug request only info lines are on. Shutdown turns info off again, which is checked
  // after shutdown below.
  EXPECT_FALSE(debug_logging_enabled());
  EXPECT_TRUE(info_logging_enabled());

  // The window: one, titled, sized, centred, focused and shown.
  ASSERT_EQ(rig.platform.windows.size(), 1u);
  auto* w = rig.window();
  EXPECT_EQ(w->options().title, "QX Tarnel");
  EXPECT_EQ(w->options().width, 780);
  EXPECT_EQ(w->options().height, 800);
  EXPECT_TRUE(w->options().centred);
  EXPECT_TRUE(w->options().focus);
  EXPECT_TRUE(w->is_visible());

  // The node: the saved code exactly as saved, the version and product, the
  // saved settings applied, the clipboard's text taken as sent.
  auto& n = *app.node();
  // codes_passed gets one entry per node made, so one start leaves exactly one code: the saved
  // one, unchanged.
  ASSERT_EQ(rig.codes_passed, std::vector<std::string>{"abcd-efgh-jkmn"});
  EXPECT_EQ(app.model()->code(), "abcd-efgh-jkmn");
  EXPECT_EQ(n.state().version(), "4.20.57");
  EXPECT_EQ(n.state().product(), "tarnel");
  EXPECT_TRUE(n.state().pairing_open());
  EXPECT_TRUE(n.local_only());
  EXPECT_EQ(app.clipboard_marks().last_text_sent, std::optional<std::string>("hi"));
  // The sequence is recorded at start, so the first capture compares against it rather than
  // against zero.
  EXPECT_EQ(app.clipboard_marks().last_sequence, rig.platform.clipboard_.sequence());

  // quit ends the loop; run returns; shutdown saves and takes it all down.
  ASSERT_TRUE(rig.platform.tray_.install({}, "t", {}).ok());
  app.quit();
  EXPECT_TRUE(app.model()->really_quit());
  EXPECT_FALSE(rig.platform.tray_.installed());
  app.run();
  app.shutdown();
  EXPECT_EQ(app.window(), nullptr);  // taken down (and freed) by shutdown
  EXPECT_FALSE(info_logging_enabled());
  auto saved = rig.saved();
  EXPECT_EQ(saved["code"], "abcd-efgh-jkmn");
  ASSERT_EQ(saved["folders"].size(), 1u);
  EXPECT_EQ(saved["folders"][0]["path"], folder.string());
  EXPECT_EQ(saved["folders"][0]["rw"], true);
}

TEST(AppStart, TheSavedCodeReachesTheCoreOnlyWhenWhole) {
  struct Case {
    std::string saved, passed;
  } cases[] = {
      {"abcd-efgh-jkmn", "abcd-efgh-jkmn"},
      {" ab cd\tefgh-jkmn ", " ab cd\tefgh-jkmn "},  // 12 once separators go: exactly as saved
      {"abcd-efgh-jkm", ""},                        // 11: a new code
      {"", ""},
  };
  // Each case gets a fresh Rig, so codes_passed holds only that start's code.
  for (const auto& c : cases) {
    Rig rig;
    rig.seed(local_state({{"code", c.saved}}));
    App app(rig.options());
    ASSERT_EQ(app.start({}), std::nullopt) << c.saved;
    ASSERT_EQ(rig.codes_passed, std::vector<std::string>{c.passed}) << c.saved;
    // An empty passed code means the core got none and the model holds a newly made code. That
    // code must be 12 characters once normalised and differ from the rejected saved one.
    if (c.passed.empty()) {
      EXPECT_EQ(normalize_connecting_code(app.model()->code()).size(), 12u) << app.model()->code();
      EXPECT_NE(app.model()->code(), c.saved);
    } else {
      EXPECT_EQ(app.model()->code(), c.passed);
    }
  }
}

// Trace: " /Photos: " loses its spaces, slash and colon and becomes "Photos". An empty name for
// "D:\" becomes "D drive". The second "Docs" becomes "Docs (2)". Order and rw flags carry over to
// both the model and the shares passed to sharing.
TEST(AppStart, SavedFoldersAreRebuiltWithCleanUniqueNames) {
  Rig rig;
  rig.seed(local_state({{"folders",
                         {{{"name", " /Photos: "}, {"path", "/home/u/Pictures"}, {"rw", false}},
                          {{"name", ""}, {"path", "D:\\"}, {"rw", true}},
                          {{"name", "Docs"}, {"path", "/home/u/a"}, {"rw", false}},
                          {{"name", "Docs"}, {"path", "/home/u/b"}, {"rw", true}}}}}));
  App app(rig.options());
  ASSERT_EQ(app.start({}), std::nullopt);
  struct Want {
    std::string name, path;
    bool rw;
  } want[] = {{"Photos", "/home/u/Pictures", false},
              {"D drive", "D:\\", true},
              {"Docs", "/home/u/a", false},
              {"Docs (2)", "/home/u/b", true}};
  auto folders = app.model()->folders();
  ASSERT_EQ(folders.size(), 4u);
  ASSERT_EQ(rig.shares_passed.size(), 4u);
  std::set<std::string> ids;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(folders[i].name, want[i].name);
    EXPECT_EQ(folders[i].path, want[i].path);
    EXPECT_EQ(folders[i].rw, want[i].rw);
    EXPECT_EQ(rig.shares_passed[i].name, want[i].name);
    EXPECT_EQ(rig.shares_passed[i].path, want[i].path);
    EXPECT_EQ(rig.shares_passed[i].read_write, want[i].rw);
    ids.insert(folders[i].id);
  }
  // Four distinct ids: every rebuilt folder gets its own id, even when names repeat.
  EXPECT_EQ(ids.size(), 4u);
}

TEST(AppStart, WhateverIsOnTheClipboardAtStartIsMarkedSeen) {
  // An image (or anything without text) leaves the sequence number at the
  // current one, so the first capture never takes it as new.
  base::Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0};
  Rig rig;
  rig.seed(local_state());
  rig.platform.clip_api_.put({{0, "PNG", png}});
  // The sequence is set to 41 so the check can tell the current value from a default.
  rig.platform.clip_api_.set_sequence(41);
  App app(rig.options());
  ASSERT_EQ(app.start({}), std::nullopt);
  EXPECT_EQ(app.clipboard_marks().last_sequence, 41u);
  EXPECT_EQ(app.clipboard_marks().last_text_sent, std::nullopt);
}

// A hidden start needs an argument equal to "--tray" or "--startup" exactly, anywhere in the list.
// A case change or an "=1" suffix shows the window.
TEST(AppStart, OnlyExactlyTrayOrStartupStartsHidden) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  } cases[] = {
      {{"--tray"}, true}, {{"x", "--startup"}, true}, {{"--TRAY"}, false}, {{"--startup=1"}, false}, {{}, false}};
  for (const auto& c : cases) {
    Rig rig;
    rig.seed(local_state());
    App app(rig.options());
    ASSERT_EQ(app.start(c.args), std::nullopt);
    EXPECT_EQ(app.start_hidden(), c.hidden) << ::testing::PrintToString(c.args);
    EXPECT_EQ(rig.window()->is_visible(), !c.hidden) << ::testing::PrintToString(c.args);
  }
}

TEST(AppStart, ASecondCopyEndsAtOnceAndTheFirstShowsItself) {
  // Both copies share one seat, so the second sees the instance already held by the first.
  auto seat = std::make_shared<platform::FakeInstanceSeat>();
  Rig first(seat);
  first.seed(local_state());
  App one(first.options());
  ASSERT_EQ(one.start({"--tray"}), std::nullopt);
  // The state is written before the snapshot, so any later write by the second copy would change
  // it.
  one.model()->save_state();
  auto before = first.log() + testing::read_file(first.real / "win-state.json");
  std::vector<std::string> listing;
  for (auto& e : std::filesystem::directory_iterator(first.real)) listing.push_back(e.path().string());

  platform::FakePlatform second_platform(seat);
  // The second copy reuses the first's state folder and log. Only its platform, exit and make_node
  // differ.
  AppOptions o = first.options();
  o.platform = &second_platform;
  std::vector<int> exits;
  o.exit = [&](int s) { exits.push_back(s); };
  bool made = false;
  // make_node fails and records the call, so a second copy that reached node creation would fail
  // the test.
  o.make_node = [&](const std::filesystem::path&, bool, NodeOptions) -> base::Result<std::shared_ptr<Node>> {
    made = true;
    return base::Error::make("no");
  };
  {
    // The scope destroys the second App before the checks, so its destructor can't write anything
    // either.
    App two(std::move(o));
    EXPECT_EQ(two.start({}), std::optional<int>(0));
  }
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_FALSE(made);
  EXPECT_TRUE(second_platform.windows.empty());
  EXPECT_TRUE(second_platform.dialogs_.shown().empty());
  // Log and state file byte for byte unchanged, and no file added: the second copy left the shared
  // folder alone.
  EXPECT_EQ(first.log() + testing::read_file(first.real / "win-state.json"), before);
  std::vector<std::string> after;
  for (auto& e : std::filesystem::directory_iterator(first.real)) after.push_back(e.path().string());
  EXPECT_EQ(after.size(), listing.size());

  // The holder's window comes forward, on its own thread.
  auto* w = first.window();
  EXPECT_FALSE(w->is_visible());
  EXPECT_EQ(w->restores(), 0);
  // The restore is queued to the window's thread and runs only when pending work is run there.
  w->run_pending();
  EXPECT_EQ(w->restores(), 1);
  EXPECT_TRUE(w->is_visible());
}

// Each failure ends start with 1 and shows exactly one ownerless error dialog titled with the
// product name. Its content holds the error's text, or the runtime message when the window can't
// open. Info logging is off again afterwards.
TEST(AppStart, FailuresShowTheirDialogAndEndWithOne) {
  struct Case {
    std::string name;
    std::function<void(Rig&, AppOptions&)> set;
    std::string instruction, content;  // content: a part of it
  } cases[] = {
      {"the node can't be made",
       [](Rig&, AppOptions& o) {
         o.make_node = [](const std::filesystem::path&, bool, NodeOptions) -> base::Result<std::shared_ptr<Node>> {
           return base::Error::make("state dir: mkdir: not a directory");
         };
       },
       "Couldn't start QX Tarnel", "state dir"},
      {"sharing fails",
       [](Rig&, AppOptions& o) {
         o.start_sharing = [](Node&, std::vector<SharedFolder>, std::string) -> base::Result<std::string> {
           return base::Error::make("share: no way");
         };
       },
       "Couldn't start sharing", "share: no way"},
      {"no window",
       [](Rig& r, AppOptions&) { r.platform.window_error = base::Error::make("no display"); },
       "Couldn't open the window", kRuntimeMessage},
  };
  for (auto& c : cases) {
    Rig rig;
    rig.seed(local_state());
    AppOptions o = rig.options();
    // Each case changes its own Rig or options before the App is built, so the failures don't mix.
    c.set(rig, o);
    {
      App app(std::move(o));
      EXPECT_EQ(app.start({}), std::optional<int>(1)) << c.name;
    }
    auto shown = rig.platform.dialogs_.shown();
    ASSERT_EQ(shown.size(), 1u) << c.name;
    EXPECT_EQ(shown[0].kind, "error");
    EXPECT_EQ(shown[0].owner, nullptr);
    EXPECT_EQ(shown[0].title, "QX Tarnel");
    EXPECT_EQ(shown[0].instruction, c.instruction);
    EXPECT_NE(shown[0].content.find(c.content), std::string::npos) << shown[0].content;
    EXPECT_FALSE(info_logging_enabled()) << c.name;
  }
  EXPECT_TRUE(std::string(kRuntimeMessage)
                  .starts_with("QX Tarnel needs the Microsoft Edge WebView2 runtime, which is included with "
                               "Windows 11 and current Windows 10. "));
}

// Sets TARNEL_DEBUG, or removes it for null.
void set_debug_env(const char* value) {
#ifdef _WIN32
  // Setting an empty value through _putenv_s removes the variable, the Windows way to unset it.
  _putenv_s("TARNEL_DEBUG", value ? value : "");
#else
  if (value) ::setenv("TARNEL_DEBUG", value, 1);
  else ::unsetenv("TARNEL_DEBUG");
#endif
}

// Only the exact value "1" turns debug on. Surrounding spaces or "true" do not, and an unset
// variable leaves it off.
TEST(AppStart, DebugLinesOnlyForTarnelDebugExactlyOne) {
  struct Case {
    const char* value;  // null: unset
    bool debug;
  } cases[] = {{"1", true}, {"1 ", false}, {"true", false}, {" 1", false}, {nullptr, false}};
  for (const auto& c : cases) {
    set_debug_env(c.value);
    Rig rig;
    AppOptions o = rig.options();
    // debug starts opposite to the expected value, so a make_node that never ran fails the check
    // instead of passing by default.
    bool debug = !c.debug, info = false;
    // The hooks are in place by the time the node is made.
    o.make_node = [&](const std::filesystem::path&, bool, NodeOptions) -> base::Result<std::shared_ptr<Node>> {
      debug = debug_logging_enabled();
      info = info_logging_enabled();
      return base::Error::make("stop here");
    };
    App app(std::move(o));
    EXPECT_EQ(app.start({}), std::optional<int>(1));
    EXPECT_EQ(debug, c.debug) << (c.value ? c.value : "unset");
    EXPECT_TRUE(info);
  }
  // The variable is removed so later tests start without it.
  set_debug_env(nullptr);
}

TEST(AppStart, BadFilesInTheStateFolderDoNotStopTheStart) {
  // A damaged state file is kept aside and said so in the log.
  {
    Rig rig;
    // The file is cut off mid-string, so it is not valid JSON.
    std::ofstream(rig.real / "win-state.json") << "{\"code\": \"abcd";
    App app(rig.options());
    ASSERT_EQ(app.start({}), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(rig.real / "win-state.json.damaged"));
    EXPECT_EQ(testing::read_file(rig.real / "win-state.json.damaged"), "{\"code\": \"abcd");
    EXPECT_NE(rig.log().find("win-state.json.damaged"), std::string::npos) << rig.log();
    // With the damaged state set aside, the core gets an empty code and a new one is made.
    EXPECT_EQ(rig.codes_passed, std::vector<std::string>{""});
  }
  // The log file a folder: no log, the rest as ever.
  {
    Rig rig;
    rig.seed(local_state());
    // A directory where the log file goes means the log can't be opened. Start-up still succeeds
    // and shows the window.
    std::filesystem::create_directories(rig.real / "tarnel-win.log");
    App app(rig.options());
    ASSERT_EQ(app.start({}), std::nullopt);
    EXPECT_TRUE(rig.window()->is_visible());
    EXPECT_EQ(rig.codes_passed.size(), 1u);
  }
}

TEST(AppLifecycle, RestartThatCannotRelaunchStaysAndHoldsTheInstance) {
  auto seat = std::make_shared<platform::FakeInstanceSeat>();
  Rig rig(seat);
  rig.seed(local_state());
  // relaunch_error makes the shell's relaunch fail with this message.
  rig.platform.shell_.relaunch_error = base::Error::make("exec format error");
  App app(rig.options());
  ASSERT_EQ(app.start({}), std::nullopt);
  ASSERT_TRUE(rig.platform.tray_.install({}, "t", {}).ok());
  // The state file is removed so that its return proves restart_now saved the state before trying
  // to relaunch.
  std::filesystem::remove(rig.real / "win-state.json");
  app.restart_now();
  EXPECT_EQ(rig.platform.shell_.relaunches(), 0);
  EXPECT_TRUE(rig.exits.empty());
  EXPECT_TRUE(std::filesystem::exists(rig.real / "win-state.json"));
  EXPECT_TRUE(rig.platform.tray_.installed());
  EXPECT_NE(rig.log().find("restart: couldn't start a new copy — exec format error (staying open)"),
            std::string::npos)
      << rig.log();
  // A second holder on the same seat can't acquire while this copy stays, and can once it has
  // ended.
  platform::FakeSingleInstance other(seat);
  EXPECT_FALSE(other.acquire());

  // A relaunch that works ends this copy at once, the new one free to take over.
  rig.platform.shell_.relaunch_error = base::Error();
  app.restart_now();
  EXPECT_EQ(rig.platform.shell_.relaunches(), 1);
  EXPECT_EQ(rig.exits, std::vector<int>{0});
  EXPECT_FALSE(rig.platform.tray_.installed());
  EXPECT_TRUE(other.acquire());
  EXPECT_TRUE(std::filesystem::exists(rig.real / "win-state.json"));
}

TEST(AppLifecycle, ASignalSavesAndEndsOnceTheNodeClosesOrAfter800ms) {
  Rig rig;
  rig.seed(local_state({{"code", "abcd-efgh-jkmn"}}));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  AppOptions o = rig.options();
  std::atomic<int> closes{0};
  // close_node counts its calls and then blocks until released, standing in for a node that won't
  // close.
  o.close_node = [&, released](Node& n) {
    ++closes;
    released.wait();
    return n.close();
  };
  std::promise<int> exited;
  std::atomic<int> exits{0};
  o.exit = [&](int s) {
    // A promise can be set only once, so only the first end sets it; later ends just add to the
    // count.
    if (exits++ == 0) exited.set_value(s);
  };
  App app(std::move(o));
  ASSERT_EQ(app.start({}), std::nullopt);
  ASSERT_TRUE(rig.on_signal);
  // Removed so the check after the signal reads only what the signal's save wrote.
  std::filesystem::remove(rig.real / "win-state.json");

  auto fut = exited.get_future();
  // The signal runs on its own thread because its work blocks in the hanging close until the wait
  // times out.
  std::thread watcher([&] { rig.on_signal(15); });
  // The close is under way and hangs; nothing ends before 800 ms have passed.
  for (int i = 0; i < 500 && closes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(closes, 1);
  // One millisecond short of the wait: no end may come. The last millisecond then lets the
  // signal's work end with 0.
  rig.timers->advance(std::chrono::milliseconds(799));
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  rig.timers->advance(std::chrono::milliseconds(1));
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut.get(), 0);
  watcher.join();
  EXPECT_EQ(rig.saved()["code"], "abcd-efgh-jkmn");
  // A second signal ends the process at once, without a second close.
  app.on_signal();
  EXPECT_EQ(exits, 2);
  EXPECT_EQ(closes, 1);
  // Released last so the close still waiting can return before the test's locals go.
  release.set_value();
}

// A close that hangs until released; counts its calls.
struct HangingClose {
  std::promise<void> release;
  // A shared copy is captured by each returned closure, so every call waits on the same release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  CloseNode fn() {
    return [this, r = released](Node& n) {
      // Counted before blocking, so wait_for sees a call that is already hanging.
      ++calls;
      r.wait();
      return n.close();
    };
  }
  void wait_for(int n) {
    // Polls up to 500 times 10 ms, about 5 s, and returns even if fewer calls came.
    for (int i = 0; i < 500 && calls < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
};

// The process's ends, recorded as they come from any thread.
struct Exits {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu; notify_all comes after the lock is released.
  std::vector<int> got;
  std::function<void(int)> fn() {
    return [this](int s) {
      {
        std::lock_guard lk(mu);
        got.push_back(s);
      }
      cv.notify_all();
    };
  }
  // Answers false if fewer than n ends arrive within d.
  bool wait_for(size_t n, std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return got.size() >= n; });
  }
  std::vector<int> all() {
    std::lock_guard lk(mu);
    return got;
  }
};

// First the process is ended while the first signal's work hangs in close, checking the App
// outlives that work. Then an ordinary shutdown hangs in close and a signal ends it.
TEST(AppLifecycle, WhileTheProgramEndsASignalEndsItAtOnceAndTheAppOutlivesTheWatchersWork) {
  using namespace std::chrono_literals;
  {
    // The first signal's work hangs in the node's close: a second signal ends
    // the process at once, and the App is not taken down under the work.
    Rig rig;
    rig.seed(local_state());
    HangingClose close;
    Exits exits;
    AppOptions o = rig.options();
    o.close_node = close.fn();
    o.exit = exits.fn();
    auto app = std::make_unique<App>(std::move(o));
    ASSERT_EQ(app->start({}), std::nullopt);
    // Each signal comes on a thread of its own.
    std::thread first([&] { rig.on_signal(15); });
    close.wait_for(1);
    ASSERT_EQ(close.calls, 1);
    // The second signal comes on the test thread while the first is still in close, and must end
    // the process without waiting.
    rig.on_signal(15);
    ASSERT_TRUE(exits.wait_for(1, 5s));
    EXPECT_EQ(exits.all(), std::vector<int>{0});
    std::atomic<bool> gone{false};
    // The App is destroyed on another thread, since its destruction must wait for the first
    // signal's work.
    std::thread destroy([&] {
      app.reset();
      gone = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(gone) << "the App went while the signal's work used it";
    // Advancing by the whole close wait lets the first signal's work end too, giving the second
    // exit.
    rig.timers->advance(kSignalCloseWait);
    ASSERT_TRUE(exits.wait_for(2, 5s));
    // The close is released only after both ends, then the destroying and first threads are
    // joined.
    close.release.set_value();
    destroy.join();
    first.join();
    EXPECT_EQ(exits.all(), (std::vector<int>{0, 0}));
    // Once the App is gone a signal ends the process and touches nothing.
    rig.on_signal(15);
    EXPECT_EQ(exits.all(), (std::vector<int>{0, 0, 0}));
  }
  {
    // An ordinary shutdown that hangs in the node's close still ends on a signal.
    Rig rig;
    rig.seed(local_state());
    HangingClose close;
    Exits exits;
    AppOptions o = rig.options();
    o.close_node = close.fn();
    o.exit = exits.fn();
    App app(std::move(o));
    ASSERT_EQ(app.start({}), std::nullopt);
    // shutdown runs on a thread because it blocks in the hanging close.
    std::thread shutdown([&] { app.shutdown(); });
    close.wait_for(1);
    ASSERT_EQ(close.calls, 1);
    ASSERT_TRUE(rig.on_signal);
    rig.on_signal(15);
    EXPECT_TRUE(exits.wait_for(1, 5s));
    EXPECT_EQ(exits.all(), std::vector<int>{0});
    close.release.set_value();
    shutdown.join();
    // Still one close: the signal did not start another.
    EXPECT_EQ(close.calls, 1);
  }
}

TEST(AppLifecycle, TheSessionsEndSavesWhatChangedSinceStartAndEndsWithZero) {
  Rig rig;
  rig.seed(local_state({{"code", "abcd-efgh-jkmn"}}));
  Exits exits;
  AppOptions o = rig.options();
  o.exit = exits.fn();
  // Even without a tray icon (the shell not ready) the session's end is heard.
  rig.platform.tray_.install_error = base::Error::make("no shell yet");
  App app(std::move(o));
  ASSERT_EQ(app.start({}), std::nullopt);
  std::filesystem::remove(rig.real / "win-state.json");
  // An event logged after start-up must be in activity.json after the session ends.
  app.activity()->log_event("sent", "", "", "after start-up");
  ASSERT_TRUE(rig.platform.tray_.end_session());
  ASSERT_TRUE(exits.wait_for(1, std::chrono::seconds(10)));
  EXPECT_EQ(exits.all(), std::vector<int>{0});
  EXPECT_EQ(rig.saved()["code"], "abcd-efgh-jkmn");
  EXPECT_NE(testing::read_file(rig.real / "activity.json").find("after start-up"), std::string::npos);
  // What comes after (a second end, a signal) ends the process at once.
  EXPECT_TRUE(rig.platform.tray_.end_session());
  rig.on_signal(15);
  EXPECT_EQ(exits.all(), (std::vector<int>{0, 0, 0}));
}

TEST(AppDialogs, TitledAndPassedThrough) {
  platform::FakePlatform p;
  modern_dialog(p, nullptr, "Instruction", "Content");
  // One true answer is queued. The first confirm uses it and the second gets false.
  p.dialogs_.answer_confirm(true);
  EXPECT_TRUE(confirm_dialog(p, nullptr, "Sure?", "Really."));
  EXPECT_FALSE(confirm_dialog(p, nullptr, "Sure?", "Really."));
  p.dialogs_.answer_folder(std::filesystem::path("/home/u/Docs"));
  EXPECT_EQ(pick_folder(p, nullptr, "Pick"), std::optional<std::filesystem::path>("/home/u/Docs"));
  // No folder answer is left, so the second pick answers nullopt.
  EXPECT_EQ(pick_folder(p, nullptr, "Pick"), std::nullopt);
  // A folder dialog keeps the title passed in; every other dialog takes the product name.
  for (const auto& s : p.dialogs_.shown()) EXPECT_EQ(s.title, s.kind == "folder" ? "Pick" : "QX Tarnel");

  EXPECT_FALSE(startup_enabled(p));
  EXPECT_TRUE(set_startup(p, false).ok());  // already off: success
  EXPECT_TRUE(set_startup(p, true).ok());
  EXPECT_TRUE(startup_enabled(p));
  p.autostart_.fail_with = base::Error::make("denied");
  // A refused change returns the error and leaves start-up on.
  EXPECT_EQ(set_startup(p, false).message(), "denied");
  EXPECT_TRUE(startup_enabled(p));
}

}  // namespace
}  // namespace tarnel::app
