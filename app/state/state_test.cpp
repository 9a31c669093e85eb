/*
 * Tests the state the app hands its page: the snapshot's key order, defaults, device rows and
 * pending pairings, the live object, the connect job's status, the cached script against a fresh
 * encoding, the pusher's coalescing and tray hook, and the live loop's timing while hidden and
 * shown. Each test builds a StateRig, which joins a model rig, an activity history, a fake window
 * and a pusher with inline ticks. The fake timers move only when a test advances them. The tests
 * call run_pending before reading the window's evals, and StateRig::argument parses the JSON out
 * of each pushed script.
 */
#include "app/state/state.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/junk/test_junk.h"
#include "app/state/pusher.h"
#include "app/state/test_state.h"
#include "core/pairing/connect.h"

namespace tarnel::app {
namespace {

using namespace std::chrono_literals;
using base::json;
using test::StateRig;

// Gives the keys in the order items() yields them. The expected lists below are not alphabetical,
// so these checks pass only if base::json keeps insertion order.
std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Sets rate_in to 10 and total_in to 100 so a devRates row has known numbers. The outgoing figures
// keep their defaults, which the later expectation reads as 0.
PairedDevice device(const p2p::PeerId& id, std::string name, bool connected) {
  PairedDevice d;
  d.id = id;
  d.name = std::move(name);
  d.connected = connected;
  d.rate_in = 10;
  d.total_in = 100;
  return d;
}

// A rig with nothing loaded shows each list empty and the display settings at their defaults.
TEST(Snapshot, KeysInOrderEmptyListsAndDisplayDefaults) {
  StateRig r;
  const json st = snapshot(r.sources());
  EXPECT_EQ(keys_of(st), (std::vector<std::string>{"connect", "code", "version", "status", "folders", "devices",
                                                   "activity", "junk", "startup", "settings", "autoDisconnect",
                                                   "beat", "update", "events", "historyStart", "clipPaused",
                                                   "clipState"}));
  // Each list must be an empty array, not null or absent.
  for (const char* list : {"folders", "devices", "junk", "events"}) EXPECT_EQ(st[list], json::array()) << list;
  // With no connect job run, only busy appears; the error key is absent.
  EXPECT_EQ(st["connect"], json({{"busy", false}}));
  EXPECT_EQ(st["update"], json({{"available", false}}));
  EXPECT_EQ(keys_of(st["status"]),
            (std::vector<std::string>{"connected", "pairingOpen", "paused", "tone", "word", "line", "summary"}));
  EXPECT_EQ(keys_of(st["settings"]),
            (std::vector<std::string>{"captureOff", "shareOff", "imagesOff", "ttlHours", "appearance", "hotkey",
                                      "openOnLaunch", "onTopOff", "keepConnectedMin", "localOnly", "autoDetectOff"}));
  // 24 and "auto" are the values a rig without loaded settings gets.
  EXPECT_EQ(st["settings"]["ttlHours"], 24);
  EXPECT_EQ(st["settings"]["appearance"], "auto");
  EXPECT_EQ(st["clipState"], "off");
  EXPECT_EQ(st["historyStart"], 0);

  // The live object: devRates null with no device while devices is [].
  const json live = live_object(r.sources(), {}, {});
  EXPECT_EQ(keys_of(live), (std::vector<std::string>{"activity", "beat", "devRates", "status"}));
  EXPECT_TRUE(live["devRates"].is_null());
  EXPECT_EQ(live["status"], st["status"]);
}

TEST(Snapshot, DevicesClipSwitchesPendingAndStatusAgreeWithTheLiveOne) {
  test::RigSetup setup;
  // Non-default settings and a saved incoming total, so the snapshot can be told apart from the
  // defaults.
  setup.loaded.settings.ttl_hours = 5;
  setup.loaded.settings.appearance = "dark";
  setup.loaded.bytes_in = 1000;
  StateRig r(setup);
  const auto a = test::random_peer(), b = test::random_peer();
  // Clipboard sharing is switched on for b alone, keyed by b's string form; a keeps false.
  r.m.model->set_clip_peer(b.to_string(), true);
  // The third device has no name and is offline. It still counts among the three devices, but the
  // live object's devRates lists only the two connected ones.
  r.set_devices({device(a, "Mac A", true), device(b, "Mac B", true), device(test::random_peer(), "", false)});
  // a's version is empty and is left out of its pending object, while b's "2.0" appears, as the
  // expected JSON below shows.
  r.pending = {{a, "Phone", "123456", ""}, {b, "Pad", "654321", "2.0"}};
  const json st = snapshot(r.sources());
  ASSERT_EQ(st["devices"].size(), 3u);
  EXPECT_EQ(st["devices"][0]["id"], a.to_string());
  EXPECT_EQ(st["devices"][0]["clipShare"], false);
  EXPECT_EQ(st["devices"][1]["clipShare"], true);  // looked up by the base58 id
  EXPECT_EQ(keys_of(st["devices"][0]),
            (std::vector<std::string>{"id", "name", "connected", "overLAN", "relayed", "ip", "transport", "confirm",
                                      "clipShare", "paused", "version", "lastBeat", "rateIn", "rateOut", "totalIn",
                                      "totalOut"}));
  EXPECT_EQ(st["settings"]["ttlHours"], 5);
  EXPECT_EQ(st["settings"]["appearance"], "dark");
  EXPECT_EQ(st["activity"]["totalIn"], 1000);  // this run's traffic on the saved totals
  // "on" because one device has its clipboard switch on and nothing is paused.
  EXPECT_EQ(st["clipState"], "on");
  EXPECT_EQ(st["pending"], json::parse(R"([{"id":")" + a.to_string() +
                                       R"(","name":"Phone","confirm":"123456"},{"id":")" + b.to_string() +
                                       R"(","name":"Pad","confirm":"654321","version":"2.0"}])"));
  // The last connected device with a name is the one the status names.
  EXPECT_EQ(st["status"]["connected"], true);
  // b is listed after a, and both are connected and named, so the status line names b.
  EXPECT_NE(st["status"]["line"].get<std::string>().find("Mac B"), std::string::npos) << st["status"];
  EXPECT_EQ(live_status(r.sources()), st["status"]);
  const json live = live_object(r.sources(), r.devices(), {});
  ASSERT_EQ(live["devRates"].size(), 2u);
  // Row 1 is b. Its rateIn 10.0 and totalIn 100 come from the device helper, and the outgoing
  // figures are 0.
  EXPECT_EQ(live["devRates"][1], json({{"id", b.to_string()}, {"rateIn", 10.0}, {"rateOut", 0.0}, {"totalIn", 100},
                                       {"totalOut", 0}}));
  EXPECT_EQ(live["status"], st["status"]);

  // Clipboard paused on this PC wins over the switches.
  r.m.node->state().set_clipboard_paused(true);
  // Pausing the clipboard here changes clipState to "paused" even though b's switch stays on.
  EXPECT_EQ(snapshot(r.sources())["clipState"], "paused");
}

// The job blocks on a shared future so its busy state can be seen. Once released, it returns an
// error, and the snapshot then carries busy false together with that message.
TEST(Snapshot, ARunningConnectShowsBusyAFailedOneItsError) {
  StateRig r;
  std::promise<void> go;
  auto wait = go.get_future().share();
  ASSERT_TRUE(r.m.node->connect_job().start([wait](const base::Context&) {
    wait.wait();
    return base::Error::make("no device answered that code");
  }));
  EXPECT_EQ(snapshot(r.sources())["connect"], json({{"busy", true}}));
  go.set_value();
  // The job runs on its own thread, so the test polls until busy turns false instead of checking
  // at once.
  ASSERT_TRUE(test::eventually([&] { return !r.m.node->connect_job().busy(); }));
  EXPECT_EQ(snapshot(r.sources())["connect"], json({{"busy", false}, {"error", "no device answered that code"}}));
}

// The kept rows' texts give the very script a fresh encoding gives, through
// rows that come, change, repeat and go.
TEST(Snapshot, TheCachedScriptIsTheFreshOneThroughChanges) {
  StateRig rig;
  test::JunkRig junk;
  StateSources src = rig.sources();
  // The snapshot and the cache both read the junk rig's store, so every change below reaches both.
  src.junk = junk.store.get();
  StateScriptCache cache;
  const std::string sep("\xE2\x80\xA8", 3);  // U+2028, escaped in a script
  // The picture goes in before the loop, so the first step, whose change does nothing, already has
  // a row to encode.
  const std::string pic = junk.store->add_image_png("Ana's Mac", test::test_png(300, 200), 24);
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  std::string text_id, shadow_id;
  // The steps apply in order, each on top of the last, and one cache serves them all. A change the
  // cache fails to notice shows up as a mismatch with the fresh snapshot.
  const Step steps[] = {
      {"a picture", [] {}},
      {"a text and an event", [&] {
         text_id = junk.store->add_text("Ana's Mac", "a line" + sep + "and \"quoted\"", 0);
         rig.activity->log_event("received", "", "Ana's Mac", "Received a text");
       }},
      {"nothing changed", [] {}},
      {"the same event twice more", [&] {
         rig.activity->log_event("received", "", "Ana's Mac", "Received a text");
         rig.activity->log_event("received", "", "Ana's Mac", "Received a text");
       }},
      {"a shadow, then its mark", [&] {
         // A large shadow entry, added with the same 24-hour lifetime as the picture.
         shadow_id = junk.store->add_shadow("Ana's Mac", "peer", "offer-1", "big.iso", 1 << 30, false, 24);
       }},
      {"the shadow fetching", [&] { junk.store->set_shadow_state(shadow_id, "sending"); }},
      {"a row removed", [&] { junk.store->remove(text_id); }},
      {"an event with a separator", [&] { rig.activity->log_event("sent", "", "x" + sep, "Sent" + sep); }},
      {"the picture expired", [&] { junk.advance(25h); }},
      {"all cleared", [&] { junk.store->clear(); }},
      {"a picture again", [&] { junk.store->add_image_png("Ana's Mac", test::test_png(40, 50), 24); }},
  };
  ASSERT_FALSE(pic.empty());
  for (const auto& step : steps) {
    step.change();
    // The cached build must succeed at every step before its parts are compared.
    auto built = cache.build(src);
    ASSERT_TRUE(built) << step.what;
    const json fresh = snapshot(src);
    // The cached script must match, byte for byte, the script encoded from a fresh snapshot.
    EXPECT_EQ(built->script, *state_script(fresh)) << step.what;
    EXPECT_EQ(built->status, fresh["status"]) << step.what;
    EXPECT_EQ(built->activity, fresh["activity"]) << step.what;
  }
}

// With no window, pushes run no script and count no state push, yet the tray tooltip is still
// written.
TEST(Pushes, WithoutAWindowNoScriptButTheTray) {
  StateRig r;
  r.pusher->set_window(nullptr);
  r.pusher->push_state();
  r.pusher->on_transfer_progress({test::random_peer(), "x", "send", 1, 2, false, false});
  EXPECT_TRUE(r.window->evals().empty());
  EXPECT_EQ(r.window->run_pending(), 0u);
  // The tooltip begins with the program's title followed by a newline.
  EXPECT_TRUE(r.m.platform.tray_.tooltip().starts_with("QX Tarnel\n")) << r.m.platform.tray_.tooltip();
  EXPECT_EQ(r.pusher->state_pushes_run(), 0u);
}

// This pusher is built with a tray_status hook, so tone and tooltip go to the hook and not to the
// platform's tray.
TEST(Pushes, TheTrayHookGetsTheToneWithTheTooltipFromPushesAndTicks) {
  StateRig r;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  PusherOptions po;
  po.sources = r.sources();
  po.timers = r.m.timers;
  po.inline_ticks = true;
  // The hook is guarded by a mutex because ticks call it from the timer's thread.
  po.tray_status = [&](const std::string& tone, const std::string& tip) {
    std::lock_guard lk(mu);
    got.emplace_back(tone, tip);
  };
  auto pusher = std::make_shared<StatePusher>(std::move(po));
  pusher->set_window(r.window);
  // Taken before any push, to show later that the hook took the platform tray's place.
  const std::string tip_before = r.m.platform.tray_.tooltip();
  auto last = [&] {
    std::lock_guard lk(mu);
    return got.empty() ? std::pair<std::string, std::string>{} : got.back();
  };

  pusher->push_state();
  r.window->run_pending();
  const json st = snapshot(r.sources());
  // After a push, the hook holds the snapshot's tone and the tooltip tray_tooltip makes from the
  // status and activity.
  EXPECT_EQ(last(), std::make_pair(st["status"]["tone"].get<std::string>(),
                                   tray_tooltip(st["status"], st["activity"])));
  EXPECT_FALSE(last().first.empty());

  // A tick tells the hook on its own thread: nothing waits for the window.
  r.m.node->state().pause();
  // With the state paused, one second of ticks must reach the hook with the paused tone and text.
  pusher->start_live_loop();
  r.m.timers->advance(1s);
  const json live = live_status(r.sources());
  EXPECT_EQ(last().first, live["tone"].get<std::string>());
  EXPECT_NE(last().second.find("Sharing paused"), std::string::npos) << last().second;
  // The platform's tray is left to the hook's owner.
  r.window->run_pending();
  EXPECT_EQ(r.m.platform.tray_.tooltip(), tip_before);
  pusher->close();
}

// Only a connected status adds " · transferring", and only when either rate is above 1024. For
// example, 1025 in gives the suffix, 1024 each way does not, and a disconnected status at 5000
// each way does not.
TEST(Pushes, TrayTooltipTable) {
  const struct {
    bool connected;
    double in, out;
    std::string want;
  } cases[] = {
      {true, 1025, 0, "QX Tarnel\nL · transferring"},
      {true, 0, 1025, "QX Tarnel\nL · transferring"},
      {true, 1024, 1024, "QX Tarnel\nL"},
      {false, 5000, 5000, "QX Tarnel\nL"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tray_tooltip({{"connected", c.connected}, {"line", "L"}}, {{"rateIn", c.in}, {"rateOut", c.out}}),
              c.want);
}

// A burst of changes from another thread while the window thread runs: the
// page sees whole states in order, ending with the last, and a transfer's
// last event always.
TEST(Pushes, BurstsCoalesceEndingWithTheLastStateAndEveryDone) {
  // Ten thousand state and progress updates come from another thread while this thread keeps
  // running the window's queued work.
  StateRig r;
  const auto peer = test::random_peer();
  std::atomic<bool> done{false};
  std::thread burst([&] {
    for (int i = 0; i < 10000; ++i) {
      r.m.model->set_code("code-" + std::to_string(i));
      r.pusher->push_state();
      // Only the last event, at i 9999, has both done and ok set.
      r.pusher->on_transfer_progress({peer, "big.bin", "receive", i, 9999, i == 9999, i == 9999});
      // An extra finished but failed event in mid-burst, which must not be merged away by later
      // progress.
      if (i == 5000) r.pusher->on_transfer_progress({peer, "big.bin", "receive", 0, 1, true, false});
    }
    done = true;
  });
  while (!done) r.window->run_pending();
  burst.join();
  r.window->run_pending();

  auto states = r.scripts(test::kStateHead);
  ASSERT_FALSE(states.empty());
  int last = -1;
  for (const auto& s : states) {
    // The code is "code-" followed by the index, so substr(5) leaves the index.
    const int n = std::stoi(StateRig::argument(s)["code"].get<std::string>().substr(5));
    // States may be skipped but must never go backwards.
    EXPECT_GE(n, last);
    last = n;
  }
  EXPECT_EQ(last, 9999);
  // Each state push that ran left exactly one script, so none ran without reaching the window.
  EXPECT_EQ(r.pusher->state_pushes_run(), states.size());

  auto transfers = r.scripts(test::kTransferHead);
  ASSERT_FALSE(transfers.empty());
  const json final_event = StateRig::argument(transfers.back());
  EXPECT_EQ(final_event, json({{"dir", "receive"}, {"done", true}, {"name", "big.bin"}, {"ok", true},
                               {"peer", peer.to_string()}, {"sent", 9999}, {"total", 9999}}));
  int dones = 0;
  for (const auto& t : transfers) dones += StateRig::argument(t)["done"].get<bool>();
  EXPECT_EQ(dones, 2);  // the failed one in the middle was not replaced
}

// With the window thread held up, a burst leaves one state task and one task
// per transfer waiting.
TEST(Pushes, AtMostOneStatePushWaits) {
  // Nothing runs the window thread until the loop ends, so every push waits in the queue.
  StateRig r;
  const auto peer = test::random_peer();
  for (int i = 0; i < 10000; ++i) {
    r.m.model->set_code("c" + std::to_string(i));
    r.pusher->push_state();
    r.pusher->on_transfer_progress({peer, "f", "send", i, 10000, false, false});
  }
  r.window->run_pending();
  auto states = r.scripts(test::kStateHead);
  // All ten thousand state pushes collapse into one script carrying the last code.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(StateRig::argument(states[0])["code"], "c9999");
  auto transfers = r.scripts(test::kTransferHead);
  // The progress events for this one transfer also collapse to one, holding the last count.
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(StateRig::argument(transfers[0])["sent"], 9999);
}

// For an hour the hidden window gets only the per-second tooltip, and no live script or history
// sample is taken.
TEST(LiveLoop, HiddenForAnHourOnlyTheTrayThenSamplesAtOnceAndEvery30s) {
  StateRig r;
  r.window->hide();
  r.pusher->start_live_loop();
  for (int s = 1; s <= 3600; ++s) {
    // The pause is set just before the 1800th second's tick, so the tooltip shows it at that
    // second and not at 1799.
    if (s == 1800) r.m.node->state().pause();
    r.m.timers->advance(1s);
    ASSERT_EQ(r.window->run_pending(), 1u) << s;  // the tooltip, each second
    if (s == 1799 || s == 1800) {
      EXPECT_EQ(r.m.platform.tray_.tooltip().find("Sharing paused") != std::string::npos, s == 1800);
    }
  }
  EXPECT_TRUE(r.scripts(test::kLiveHead).empty());
  // A history start of 0 means no sample was taken while hidden.
  EXPECT_EQ(r.activity->history_start(), 0);

  r.window->show();
  // Seconds since the epoch at the moment the window is shown. The first sample lands one tick
  // later, at shown + 1.
  const int64_t shown = std::chrono::duration_cast<std::chrono::seconds>(r.m.clock->now().time_since_epoch()).count();
  r.m.timers->advance(1s);
  r.window->run_pending();
  EXPECT_EQ(r.scripts(test::kLiveHead).size(), 1u);
  EXPECT_EQ(r.activity->activity_history("all", 0, INT64_MAX).size(), 1u);
  EXPECT_EQ(r.activity->history_start(), shown + 1);
  EXPECT_TRUE(std::filesystem::exists(r.m.dir / "activity.json"));  // saved as it changed
  // After 29 more seconds there is still one sample, and one more second brings the second, so
  // samples come every 30 seconds.
  r.m.timers->advance(29s);
  EXPECT_EQ(r.activity->activity_history("all", 0, INT64_MAX).size(), 1u);
  r.m.timers->advance(1s);
  r.window->run_pending();
  EXPECT_EQ(r.activity->activity_history("all", 0, INT64_MAX).size(), 2u);
  // One live script per second since showing: 1 + 29 + 1 = 31.
  EXPECT_EQ(r.scripts(test::kLiveHead).size(), 31u);
  const json live = StateRig::argument(r.scripts(test::kLiveHead).back());
  EXPECT_TRUE(live["devRates"].is_null());
  EXPECT_EQ(live["status"], live_status(r.sources()));

  // Really quitting ends it.
  r.m.model->set_really_quit(true);
  r.m.timers->advance(6s);
  EXPECT_EQ(r.window->run_pending(), 0u);
  EXPECT_EQ(r.scripts(test::kLiveHead).size(), 31u);
}

}  // namespace
}  // namespace tarnel::app
