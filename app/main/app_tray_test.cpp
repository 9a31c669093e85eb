// The tray as the program wires it: the menu acts on the real model and node,
// the window's events and the page's hide share one balloon a run, the hotkey
// follows the settings, and the status icon follows the state's pushes.
#include <gtest/gtest.h>

#include "app/main/app.h"
#include "app/main/test_rig.h"
#include "app/model/test_model.h"

namespace tarnel::app {
namespace {

using namespace std::chrono_literals;
using testing::Rig;

base::json tray_state(std::string hotkey) {
  return {{"version", 1}, {"settings", {{"localOnly", true}, {"hotkey", std::move(hotkey)}}}};
}

std::string menu_text(const platform::FakeTray& t, int id) {
  for (const auto& m : t.menu())
    if (m.id == id && !m.separator) return m.text;
  return "(none)";
}

TEST(AppTray, MenuActsOnTheModelAndTheNode) {
  Rig rig;
  rig.seed(tray_state(""));
  App app(rig.options());
  ASSERT_EQ(app.start({}), std::nullopt);
  auto& tray = rig.platform.tray_;
  auto* w = rig.window();
  ASSERT_TRUE(tray.installed());
  EXPECT_EQ(tray.tooltip(), "QX Tarnel");
  ASSERT_EQ(tray.menu().size(), 10u);
  EXPECT_EQ(menu_text(tray, kMenuPause), "Pause sharing");

  ASSERT_TRUE(tray.choose(kMenuPause));
  EXPECT_TRUE(app.node()->state().paused());
  EXPECT_EQ(rig.saved()["paused"], true);
  EXPECT_EQ(menu_text(tray, kMenuPause), "Resume sharing");
  ASSERT_TRUE(tray.choose(kMenuPause));
  EXPECT_FALSE(app.node()->state().paused());

  // The clipboard item: no device has its switch on, so sharing reads off and
  // the item turns it on; the pause of clipboard sharing reads paused.
  EXPECT_EQ(app.clip()->clip_state(), "off");
  EXPECT_TRUE(tray.menu()[3].checked);
  app.clip()->set_clip_paused(true);
  w->run_pending();
  EXPECT_EQ(menu_text(tray, kMenuClip), "\xF0\x9F\x94\xB4 Clipboard sharing paused \xE2\x80\x94 click to turn on");

  const std::string old_code = app.model()->code();
  ASSERT_TRUE(tray.choose(kMenuNewCode));
  EXPECT_NE(app.model()->code(), old_code);
  EXPECT_EQ(rig.saved()["code"], app.model()->code());
  ASSERT_FALSE(tray.balloons().empty());
  EXPECT_EQ(tray.balloons().back().title, "New connecting code");

  ASSERT_TRUE(tray.choose(kMenuStartup));
  EXPECT_TRUE(rig.platform.autostart_.enabled());
  EXPECT_TRUE(tray.menu()[6].checked);

  // About: the window shown and the page's box opened; the page's own
  // function does the same.
  w->hide();
  ASSERT_TRUE(tray.choose(kMenuAbout));
  EXPECT_TRUE(w->is_visible());
  w->hide();
  ASSERT_TRUE(w->call("goShowAbout").ok());
  EXPECT_TRUE(w->is_visible());
  w->run_pending();
  const auto evals = w->evals();
  EXPECT_EQ(std::count(evals.begin(), evals.end(), std::string(kShowAboutScript)), 2);

  ASSERT_TRUE(tray.choose(kMenuExit));
  EXPECT_TRUE(app.model()->really_quit());
  EXPECT_FALSE(tray.installed());
  app.shutdown();
  EXPECT_EQ(rig.saved()["code"], app.model()->code());
}

TEST(AppTray, CloseMinimiseAndHideShareOneBalloonARun) {
  for (int run = 0; run < 2; ++run) {
    Rig rig;
    rig.seed(tray_state(""));
    App app(rig.options());
    ASSERT_EQ(app.start({}), std::nullopt);
    auto* w = rig.window();
    auto titles = [&] {
      int n = 0;
      for (const auto& b : rig.platform.tray_.balloons()) n += b.title == "Still running in the tray";
      return n;
    };
    // First the window's close (run 0) or the page's hide (run 1), then the other.
    if (run == 0) w->user_close();
    else ASSERT_TRUE(w->call("goHide").ok());
    EXPECT_FALSE(w->is_visible());
    EXPECT_EQ(titles(), 1);
    w->show();
    if (run == 0) ASSERT_TRUE(w->call("goHide").ok());
    else w->user_close();
    w->show();
    w->user_close();
    EXPECT_FALSE(w->is_visible());
    EXPECT_FALSE(w->destroyed());
    EXPECT_EQ(titles(), 1) << run;
    // A click on the tray icon brings it back.
    ASSERT_TRUE(rig.platform.tray_.left_click());
    EXPECT_TRUE(w->is_visible());
  }
}

TEST(AppTray, HotkeyFromTheSettingsAndGoneWhenCleared) {
  Rig rig;
  rig.seed(tray_state("Ctrl+Shift+S"));
  App app(rig.options());
  ASSERT_EQ(app.start({}), std::nullopt);
  auto* w = rig.window();
  auto& hk = rig.platform.hotkey_;
  EXPECT_EQ(hk.registered(), std::make_pair(uint32_t(platform::kModControl | platform::kModShift), uint32_t('S')));
  ASSERT_TRUE(hk.press(0x6, 'S'));
  EXPECT_FALSE(w->is_visible());
  ASSERT_TRUE(hk.press(0x6, 'S'));
  EXPECT_TRUE(w->is_visible());

  AppSettings s = app.model()->settings();
  s.hotkey = "";
  app.model()->apply_settings(s);
  EXPECT_EQ(hk.registered(), std::nullopt);
  s.hotkey = "Ctrl+Alt+B";
  app.model()->apply_settings(s);
  EXPECT_EQ(hk.registered(), std::make_pair(uint32_t(platform::kModControl | platform::kModAlt), uint32_t('B')));
  app.shutdown();
  EXPECT_EQ(hk.registered(), std::nullopt);
}

TEST(AppTray, StatusIconFollowsTheStateAndTheClipboardListenerIsTheTrays) {
  Rig rig;
  rig.seed(tray_state(""));
  App app(rig.options());
  ASSERT_EQ(app.start({}), std::nullopt);
  auto* w = rig.window();
  auto& tray = rig.platform.tray_;
  EXPECT_EQ(tray.icon().width, 256);  // the program's icon until the first status

  rig.timers->advance(1s);  // a live tick, on the loop's own thread
  ASSERT_TRUE(test::eventually([&] {
    w->run_pending();
    return tray.icon().width == 32;
  }));
  EXPECT_TRUE(tray.tooltip().starts_with("QX Tarnel\n")) << tray.tooltip();
  EXPECT_EQ(tray.icon_changes(), 1);
  EXPECT_EQ(app.tray()->icons_drawn(), 1);
  // The same tone and tip again: nothing redrawn (the menu's refresh still
  // comes, and shows the tick has run).
  rig.timers->advance(1s);
  ASSERT_TRUE(test::eventually([&] { return w->run_pending() > 0; }));
  EXPECT_EQ(tray.icon_changes(), 1);

  // One listener: a clipboard change is handled once, on the window thread,
  // by way of the tray's listener.
  const uint64_t polls = app.clip()->polls();
  ASSERT_TRUE(rig.platform.clipboard_.set_text("copied at the PC"));
  EXPECT_GE(w->run_pending(), 1u);
  EXPECT_EQ(app.clip()->polls(), polls);
  {
    std::lock_guard lk(app.clip_mu());
    EXPECT_EQ(app.clipboard_marks().last_sequence, rig.platform.clipboard_.sequence());
  }
  app.shutdown();
  EXPECT_FALSE(tray.installed());
}

}  // namespace
}  // namespace tarnel::app
