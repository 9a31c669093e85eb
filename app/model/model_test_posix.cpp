// What the model writes, read back by jq: a new code, the settings, and saves
// from several threads at once.
#include "app/model/model.h"

#include <gtest/gtest.h>

#include <barrier>

#include "app/model/test_jq.h"
#include "app/model/test_model.h"
#include "core/discovery/rendezvous.h"
#include "core/pairing/service.h"

namespace tarnel::app {
namespace {

using test::jq;
using test::Rig;

#define NEEDS_JQ() \
  if (!test::have_jq()) GTEST_SKIP() << "needs jq"

TEST(ModelFile, ANewCodeIsSavedPushedAndTold) {
  NEEDS_JQ();
  AppState loaded;
  loaded.code = "K7M3-Q9TX-2HDA";
  loaded.bytes_in = 100;
  loaded.bytes_out = 7;
  test::RigSetup setup;
  setup.loaded = loaded;
  Rig r(setup);
  ASSERT_FALSE(r.model->rotate_code());
  const std::string code = r.model->code();
  EXPECT_NE(code, "K7M3-Q9TX-2HDA");
  EXPECT_EQ(code, r.node->pairing().code());
  EXPECT_EQ(jq(".code", r.state_file()), "\"" + code + "\"");
  // No traffic in this run: the totals are those of earlier runs.
  EXPECT_EQ(jq("[.version, .bytesIn, .bytesOut, .paused, has(\"clipPaused\")]", r.state_file()),
            "[1,100,7,false,false]");
  auto balloons = r.platform.tray_.balloons();
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].title, "New connecting code");
  EXPECT_EQ(balloons[0].text, "Your new code is on the Home screen. The old one no longer works.");
  EXPECT_EQ(r.push_count(), 1);
  EXPECT_TRUE(r.platform.dialogs_.shown().empty());

  // The clipboard pause is written only while it holds.
  r.node->state().set_clipboard_paused(true);
  r.model->save_state();
  EXPECT_EQ(jq(".clipPaused", r.state_file()), "true");
}

// All eleven settings as given, automatic detection following its switch,
// the hotkey registered again.
TEST(ModelFile, SettingsAreAppliedAsGiven) {
  NEEDS_JQ();
  test::RigSetup setup;
  setup.internet = true;
  Rig r(setup);
  AppSettings s{true, true, false, -5, "light", "Ctrl+Shift+Q", true, true, 90, true, true};
  r.model->apply_settings(s);
  EXPECT_EQ(r.model->settings(), s);
  EXPECT_FALSE(r.node->rendezvous().auto_detect_on());
  EXPECT_EQ(jq(".settings", r.state_file()),
            R"({"captureOff":true,"shareOff":true,"imagesOff":false,"ttlHours":-5,"appearance":"light",)"
            R"("hotkey":"Ctrl+Shift+Q","openOnLaunch":true,"onTopOff":true,"keepConnectedMin":90,)"
            R"("localOnly":true,"autoDetectOff":true})");
  s.auto_detect_off = false;
  r.model->apply_settings(s);
  EXPECT_TRUE(r.node->rendezvous().auto_detect_on());
  EXPECT_EQ(jq(".settings.autoDetectOff", r.state_file()), "false");
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.hotkeys, 2);
  EXPECT_EQ(r.pushes, 2);  // the automatic disconnect's, once per apply
}

// Saves from three threads at once, each after a change of its own, always
// leave a whole file: one writer of the temporary file at a time.
TEST(ModelFile, SavesFromThreeThreadsLeaveAWholeFile) {
  NEEDS_JQ();
  AppState loaded;
  for (int i = 0; i < 800; ++i)
    loaded.folders.push_back({"folder " + std::to_string(i), "/srv/share/" + std::string(40, 'x') + std::to_string(i), i % 2 == 0});
  test::RigSetup setup;
  setup.loaded = loaded;
  Rig r(setup);
  constexpr int kThreads = 3, kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Files of different lengths, so that interleaved writes can't pass
        // for a whole one.
        r.model->set_code(std::string(size_t(1 + (t + round) % kThreads) * 3000, char('A' + t)));
        r.model->save_state();
      });
    for (auto& th : threads) th.join();
    ASSERT_EQ(jq(".folders | length", r.state_file()), "800") << "round " << round;
    // What is on disk is the last state the model kept.
    ASSERT_EQ(jq(".code | length", r.state_file()), std::to_string(r.model->state().code.size())) << "round " << round;
  }
  EXPECT_FALSE(std::filesystem::exists(r.dir / "win-state.json.tmp"));
}

}  // namespace
}  // namespace tarnel::app
