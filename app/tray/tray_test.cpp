/*
 * Checks the tray's pure helpers (hotkey parsing, the menu model, the share-failure texts) with
 * tables of cases, then drives TrayRoom through TrayRig, which builds it over the fake platform, a
 * fake window and a fake clock, with each hook writing into a rig field. Each TrayRoom test calls
 * setup first, then acts through the fakes (menu choices, clicks, hotkey presses, clipboard
 * writes, clock advances) and checks what the fakes recorded. Work handed to the window thread
 * runs only when a test calls run_pending on the fake window, so checks of tooltips, icons,
 * clipboard counts and page scripts come after that call.
 */
#include "app/tray/tray.h"

#include <gtest/gtest.h>

#include "app/platform/fake/backend.h"
#include "app/platform/image_codec.h"

namespace tarnel::app {
namespace {

using platform::FakeWindow;
using platform::MenuItem;
using namespace std::chrono_literals;

// The expected modifier bits follow from the rows: 0x4000 is the no-repeat flag, and alt is 0x1,
// ctrl 0x2, shift 0x4 and win 0x8. For example, Ctrl+Shift+S gives 0x4000 + 0x2 + 0x4 = 0x4006.
TEST(TrayHotkey, SettingsReadAsModifiersAndOneKey) {
  struct Case {
    const char* text;
    HotkeySpec want;
  };
  // An unusable row expects the whole default spec, so even "Ctrl+Shift", which has read two
  // modifiers, must come back with zero modifier bits, not only with usable set to false.
  const Case cases[] = {
      {"Ctrl+Shift+S", {0x4006, 'S', true}},
      {"Ctrl+Alt+B", {0x4003, 'B', true}},
      {"S", {0x4000, 'S', true}},
      {"s", {0x4000, 'S', true}},
      {"win+cmd+1", {0x4008, '1', true}},
      {"META+control+shift+alt+z", {0x400F, 'Z', true}},
      {"A+B", {0x4000, 'B', true}},              // a later key wins
      {"Ctrl++S+", {0x4002, 'S', true}},         // empty pieces dropped
      {"Ctrl+Super+S", {0x4002, 'S', true}},     // a longer unknown piece is ignored
      {"Ctrl+.", {0x4002, '.', true}},           // any one byte is a key
      {"ctrl + s", {}},                          // pieces are not trimmed
      {"Alt+F4", {}},                            // "F4" is two bytes
      {"Ctrl+Shift", {}},
      {"Ctrl+\xC3\xA9", {}},                     // "é" is two bytes
      {"", {}},
      {"+", {}},
  };
  // The input text is streamed after the check so that a failure names its row.
  for (const auto& c : cases) EXPECT_EQ(parse_hotkey(c.text), c.want) << c.text;
}

TEST(TrayMenuModel, ItemsFollowPauseClipboardAndStartup) {
  // The full menu when sharing runs, clipboard sharing is on and start at login is off: ten
  // entries with separators at indices 1, 5 and 8. The cases below address the pause item at index
  // 2, the clipboard item at 3 and the startup item at 6.
  const std::vector<MenuItem> want = {
      MenuItem::item(kMenuOpen, "Open QX Tarnel"),
      MenuItem::line(),
      MenuItem::item(kMenuPause, "Pause sharing"),
      MenuItem::item(kMenuClip, "\xF0\x9F\x9F\xA2 Clipboard sharing on \xE2\x80\x94 click to pause", false),
      MenuItem::item(kMenuNewCode, "New connecting code"),
      MenuItem::line(),
      MenuItem::item(kMenuStartup, "Start with Windows", false),
      MenuItem::item(kMenuAbout, "About\xE2\x80\xA6"),
      MenuItem::line(),
      MenuItem::item(kMenuExit, "Exit"),
  };
  EXPECT_EQ(tray_menu(false, "on", false), want);

  struct Case {
    bool paused;
    const char* clip;
    bool startup;
    const char* pause_text;
    const char* clip_text;
    bool clip_checked;
  };
  const char* kOn = "\xF0\x9F\x9F\xA2 Clipboard sharing on \xE2\x80\x94 click to pause";
  const char* kPaused = "\xF0\x9F\x94\xB4 Clipboard sharing paused \xE2\x80\x94 click to turn on";
  const char* kOff = "\xF0\x9F\x94\xB4 Clipboard sharing off \xE2\x80\x94 click to turn on";
  // The last two rows show that the clipboard state must be exactly the lower-case "on": an empty
  // or upper-case state reads as off, with the off text and a checked mark.
  const Case cases[] = {
      {true, "on", true, "Resume sharing", kOn, false},
      {false, "paused", true, "Pause sharing", kPaused, true},
      {true, "off", false, "Resume sharing", kOff, true},
      {false, "", false, "Pause sharing", kOff, true},
      {false, "ON", false, "Pause sharing", kOff, true},
  };
  for (const auto& c : cases) {
    const auto m = tray_menu(c.paused, c.clip, c.startup);
    ASSERT_EQ(m.size(), want.size());
    // Only the separator flags are compared at every index, which keeps the menu's layout the same
    // in every state while the three varying items are checked one by one.
    for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i].separator, want[i].separator) << i;
    EXPECT_EQ(m[2].text, c.pause_text);
    EXPECT_EQ(m[3].text, c.clip_text);
    EXPECT_EQ(m[3].checked, c.clip_checked) << c.clip;
    EXPECT_EQ(m[6].checked, c.startup);
  }
}

TEST(TrayShareFailure, TextsByReason) {
  const auto full = share_failure_note("Photos", "disk_full");
  EXPECT_EQ(full.title, "Couldn't save into Photos");
  EXPECT_EQ(full.text, "The disk holding Photos is full, so the file wasn't saved.");
  EXPECT_EQ(full.action, "");
  EXPECT_EQ(share_failure_note("Photos", "read_only").text,
            "Photos is shared read-only, so the file wasn't saved. Turn on read & write for it in Shared Folders "
            "to allow changes.");
  const auto blocked = share_failure_note("Docs", "blocked_by_os");
  EXPECT_EQ(blocked.text,
            "Windows blocked Orvane Tarnel from saving into Docs. If this folder is in Pictures, Documents or "
            "OneDrive, allow the Tarnel under Windows Security \xE2\x86\x92 Ransomware protection \xE2\x86\x92 "
            "Controlled folder access. Click to open it.");
  EXPECT_EQ(blocked.action, "windowsdefender://RansomwareProtection");
  // An unknown reason, an empty one and an upper-case known one all get the generic text and no
  // action, so reasons match case-sensitively.
  for (const char* other : {"other", "", "READ_ONLY"}) {
    const auto n = share_failure_note("Docs", other);
    EXPECT_EQ(n.text, "A file couldn't be saved into Docs.") << other;
    EXPECT_EQ(n.action, "") << other;
  }
}

// A tray room over the fakes with every hook recorded.
struct TrayRig {
  platform::FakePlatform p;
  // The window handed to setup; tests show, hide and close it and run its queued window-thread
  // work.
  std::shared_ptr<FakeWindow> win = std::make_shared<FakeWindow>();
  // Drives the share-failure throttle: tests move time with advance instead of waiting.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  // These fields are read by the hooks when TrayRoom asks, so a test changes them to stand for
  // changes made elsewhere in the program.
  bool paused = false;
  std::string clip = "on";
  std::string hotkey = "Ctrl+Shift+S";
  bool noted = false;
  int toggles = 0, rotations = 0, quits = 0, changes = 0;
  std::vector<bool> clip_ons;
  std::vector<std::string> lines;
  std::shared_ptr<TrayRoom> tray;

  // adjust runs after every hook is set, so a test can replace any option, such as the status
  // picture, before the room is made.
  explicit TrayRig(std::function<void(TrayOptions&)> adjust = {}) {
    TrayOptions o;
    o.platform = &p;
    o.clock = clock;
    // The hooks capture this, so a copy of the rig would still feed the original's fields; each
    // test keeps its rig in place.
    o.logf = [this](std::string_view l) { lines.emplace_back(l); };
    o.paused = [this] { return paused; };
    o.clip_state = [this] { return clip; };
    o.toggle_pause = [this] {
      paused = !paused;
      ++toggles;
    };
    o.set_clip_on = [this](bool on) { clip_ons.push_back(on); };
    o.rotate_code = [this] { ++rotations; };
    o.quit = [this] { ++quits; };
    o.on_clipboard_changed = [this] { ++changes; };
    o.hotkey_setting = [this] { return hotkey; };
    // Gives the balloon once per rig, as the option's contract asks; tray is still null while the
    // constructor runs, but the hook is only called on a hide after make has returned.
    o.note_tray_once = [this] {
      if (noted) return;
      noted = true;
      tray->notify(kStillRunningTitle, kStillRunningText);
    };
    if (adjust) adjust(o);
    tray = TrayRoom::make(std::move(o));
  }
  std::vector<std::string> balloon_titles() const {
    std::vector<std::string> out;
    // Titles in the order the fake tray received the balloons.
    for (const auto& b : p.tray_.balloons()) out.push_back(b.title);
    return out;
  }
  // The method and relative path are fixed; the method shows up in the log line as method=PUT.
  ShareWriteFailure failure(std::string share, std::string reason) const {
    ShareWriteFailure f;
    f.share = std::move(share);
    f.reason = std::move(reason);
    f.method = "PUT";
    f.rel = "a.txt";
    return f;
  }
};

TEST(TrayRoom, SetupInstallsTheIconListenerHotkeyAndMenu) {
  TrayRig r;
  r.tray->setup(r.win);
  EXPECT_TRUE(r.p.tray_.installed());
  EXPECT_EQ(r.p.tray_.tooltip(), "QX Tarnel");
  const auto icon = r.p.tray_.icon();
  EXPECT_EQ(icon.width, 256);
  EXPECT_EQ(icon.height, 256);
  EXPECT_EQ(icon.rgba, module_icon().rgba);
  EXPECT_EQ(r.p.tray_.menu(), tray_menu(false, "on", false));
  // The pair the fake records is 0x6, without the 0x4000 no-repeat bit that parse_hotkey adds to
  // Ctrl+Shift+S.
  EXPECT_EQ(r.p.hotkey_.registered(), std::make_pair(uint32_t(0x6), uint32_t('S')));

  // A clipboard change comes on the backend's thread; it is handled on the
  // window thread.
  ASSERT_TRUE(r.p.clipboard_.set_text("copied"));
  EXPECT_EQ(r.changes, 0);
  r.win->run_pending();
  EXPECT_EQ(r.changes, 1);

  // Closing takes it all away: no listener, no hotkey, no icon.
  r.tray->close();
  EXPECT_FALSE(r.p.tray_.installed());
  EXPECT_EQ(r.p.hotkey_.registered(), std::nullopt);
  ASSERT_TRUE(r.p.clipboard_.set_text("later"));
  r.win->run_pending();
  EXPECT_EQ(r.changes, 1);
  // After close, a status change queues nothing: run_pending reports zero tasks run.
  r.tray->set_status("ok", "QX Tarnel\nlater");
  EXPECT_EQ(r.win->run_pending(), 0u);
}

TEST(TrayRoom, MenuChoicesActAndTheMenuFollows) {
  TrayRig r;
  r.tray->setup(r.win);
  // Hidden first so that Open and About later prove they show it.
  r.win->hide();

  ASSERT_TRUE(r.p.tray_.choose(kMenuPause));
  EXPECT_EQ(r.toggles, 1);
  // The menu is handed to the tray again after each choice, so the pause label follows the flipped
  // flag at once.
  EXPECT_EQ(r.p.tray_.menu()[2].text, "Resume sharing");
  ASSERT_TRUE(r.p.tray_.choose(kMenuPause));
  EXPECT_EQ(r.p.tray_.menu()[2].text, "Pause sharing");

  // The clipboard item turns sharing on unless it is on.
  ASSERT_TRUE(r.p.tray_.choose(kMenuClip));
  r.clip = "paused";
  ASSERT_TRUE(r.p.tray_.choose(kMenuClip));
  r.clip = "off";
  ASSERT_TRUE(r.p.tray_.choose(kMenuClip));
  EXPECT_EQ(r.clip_ons, (std::vector<bool>{false, true, true}));
  EXPECT_TRUE(r.p.tray_.menu()[3].checked);

  ASSERT_TRUE(r.p.tray_.choose(kMenuNewCode));
  EXPECT_EQ(r.rotations, 1);

  // Start at login flips, and its mark with it; a failure changes nothing.
  ASSERT_TRUE(r.p.tray_.choose(kMenuStartup));
  EXPECT_TRUE(r.p.autostart_.enabled());
  EXPECT_TRUE(r.p.tray_.menu()[6].checked);
  // While enabling or disabling fails, the state and its check mark stay as they were.
  r.p.autostart_.fail_with = base::Error::make("no autostart folder");
  ASSERT_TRUE(r.p.tray_.choose(kMenuStartup));
  EXPECT_TRUE(r.p.autostart_.enabled());
  r.p.autostart_.fail_with = {};
  ASSERT_TRUE(r.p.tray_.choose(kMenuStartup));
  EXPECT_FALSE(r.p.tray_.menu()[6].checked);

  // Open and About show the window; About then opens the page's box.
  ASSERT_TRUE(r.p.tray_.choose(kMenuOpen));
  EXPECT_TRUE(r.win->is_visible());
  r.win->hide();
  ASSERT_TRUE(r.p.tray_.choose(kMenuAbout));
  EXPECT_TRUE(r.win->is_visible());
  // The About script goes to the page through the window thread, so it appears only after
  // run_pending.
  r.win->run_pending();
  EXPECT_EQ(r.win->evals(), std::vector<std::string>{"window.qxShowAbout && window.qxShowAbout()"});

  ASSERT_TRUE(r.p.tray_.choose(kMenuExit));
  EXPECT_EQ(r.quits, 1);

  // A change from elsewhere (the page paused sharing) reaches the menu with
  // the next status change, which the state's push makes.
  r.paused = true;
  r.tray->set_status("ok", "QX Tarnel\nPaused");
  r.win->run_pending();
  EXPECT_EQ(r.p.tray_.menu()[2].text, "Resume sharing");
}

TEST(TrayRoom, CloseAndMinimiseHideWithOneBalloonARun) {
  TrayRig r;
  r.tray->setup(r.win);
  r.win->show();
  // A user close hides the window instead of destroying it.
  r.win->user_close();
  EXPECT_FALSE(r.win->is_visible());
  EXPECT_FALSE(r.win->destroyed());
  r.win->show();
  r.win->user_close();
  EXPECT_FALSE(r.win->is_visible());
  // Two hides give one balloon because the rig's note_tray_once hook remembers it was shown.
  EXPECT_EQ(r.balloon_titles(), std::vector<std::string>{"Still running in the tray"});
  EXPECT_EQ(r.p.tray_.balloons()[0].text, "Right-click its icon for options, or click to reopen.");

  // The left click and a click on a balloon with no action show it again.
  ASSERT_TRUE(r.p.tray_.left_click());
  EXPECT_TRUE(r.win->is_visible());
  r.win->hide();
  ASSERT_TRUE(r.p.tray_.click_balloon());
  EXPECT_TRUE(r.win->is_visible());
  EXPECT_TRUE(r.p.shell_.opened().empty());
}

TEST(TrayRoom, HotkeyTogglesAndFollowsTheSetting) {
  TrayRig r;
  r.tray->setup(r.win);
  // Presses must use the registered pair (0x6, 'S'); each press toggles visibility.
  ASSERT_TRUE(r.p.hotkey_.press(0x6, 'S'));
  EXPECT_TRUE(r.win->is_visible());
  ASSERT_TRUE(r.p.hotkey_.press(0x6, 'S'));
  EXPECT_FALSE(r.win->is_visible());

  // A setting that can't be used, an empty one, or one another program holds
  // leaves no hotkey, and the old one is gone at once.
  for (const char* setting : {"", "ctrl + s", "Alt+F4"}) {
    r.hotkey = "Ctrl+Alt+B";
    r.tray->register_hotkey();
    ASSERT_TRUE(r.p.hotkey_.registered().has_value());
    r.hotkey = setting;
    r.tray->register_hotkey();
    EXPECT_EQ(r.p.hotkey_.registered(), std::nullopt) << setting;
    // Ctrl+Alt registers as 0x3, so this press would hit the old hotkey if it were still there.
    EXPECT_FALSE(r.p.hotkey_.press(0x3, 'B'));
  }
  // A pair another program holds makes registration fail and leaves no hotkey.
  r.p.hotkey_.taken.insert({0x6, 'S'});
  r.hotkey = "Ctrl+Shift+S";
  r.tray->register_hotkey();
  EXPECT_EQ(r.p.hotkey_.registered(), std::nullopt);
  r.hotkey = "S";
  r.tray->register_hotkey();
  // A bare key is usable and registers with no modifiers.
  EXPECT_EQ(r.p.hotkey_.registered(), std::make_pair(uint32_t(0), uint32_t('S')));
}

TEST(TrayRoom, ShareWriteFailuresOneBalloonAMinuteEachShare) {
  TrayRig r;
  r.tray->setup(r.win);
  // The first Photos failure is at t=0 and the clock advances after each, so the loop ends at t=50
  // with only one Photos balloon and one log line.
  for (int i = 0; i < 10; ++i) {
    r.tray->on_share_write_failure(r.failure("Photos", "read_only"));
    r.clock->advance(5s);
  }
  r.tray->on_share_write_failure(r.failure("Docs", "disk_full"));
  // An empty share name throttles under the display name "a shared folder", so the second unnamed
  // failure is quiet.
  r.tray->on_share_write_failure(r.failure("", "other"));
  r.tray->on_share_write_failure(r.failure("", "other"));
  EXPECT_EQ(r.balloon_titles(), (std::vector<std::string>{"Couldn't save into Photos", "Couldn't save into Docs",
                                                          "Couldn't save into a shared folder"}));
  EXPECT_EQ(r.p.tray_.balloons()[0].text, share_failure_note("Photos", "read_only").text);
  EXPECT_EQ(r.p.tray_.balloons()[2].text, "A file couldn't be saved into a shared folder.");
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "share: write refused share=\"Photos\" reason=read_only method=PUT \xE2\x80\x94 notified",
                         "share: write refused share=\"Docs\" reason=disk_full method=PUT \xE2\x80\x94 notified",
                         "share: write refused share=\"a shared folder\" reason=other method=PUT \xE2\x80\x94 notified",
                     }));
  // Fifty seconds after the first Photos balloon: still quiet; at sixty: again.
  r.tray->on_share_write_failure(r.failure("Photos", "read_only"));
  EXPECT_EQ(r.balloon_titles().size(), 3u);
  // At t=60, exactly kShareFailureQuiet after the first Photos balloon, it shows again: the quiet
  // time ends at sixty seconds, not after it.
  r.clock->advance(10s);
  r.tray->on_share_write_failure(r.failure("Photos", "read_only"));
  EXPECT_EQ(r.balloon_titles().size(), 4u);
  // A share name with a quote is quoted as such in the line.
  r.tray->on_share_write_failure(r.failure("My \"Work\"", "other"));
  // The quote inside the share name is escaped with a backslash within the quoted value.
  EXPECT_EQ(r.lines.back(), "share: write refused share=\"My \\\"Work\\\"\" reason=other method=PUT \xE2\x80\x94 notified");
}

TEST(TrayRoom, BalloonActionOpensOnlyWhileItsBalloonIsTheLast) {
  TrayRig r;
  r.tray->setup(r.win);
  // A blocked_by_os failure carries an action, and a click opens it through the shell and leaves
  // the window hidden.
  r.tray->on_share_write_failure(r.failure("Pictures", "blocked_by_os"));
  ASSERT_TRUE(r.p.tray_.click_balloon());
  EXPECT_EQ(r.p.shell_.opened(), std::vector<std::string>{"windowsdefender://RansomwareProtection"});
  EXPECT_FALSE(r.win->is_visible());
  // Taken by the click: another click of the same balloon would only show the window.
  EXPECT_EQ(r.tray->take_balloon_action(), "");

  r.clock->advance(61s);
  // The new failure sets an action again, but the plain notify after it clears it, so the click
  // shows the window and the shell's list stays at one entry.
  r.tray->on_share_write_failure(r.failure("Pictures", "blocked_by_os"));
  r.tray->notify("Clipboard from Mac", "Some text");
  ASSERT_TRUE(r.p.tray_.click_balloon());
  EXPECT_EQ(r.p.shell_.opened().size(), 1u);
  EXPECT_TRUE(r.win->is_visible());

  // An empty action leaves none.
  r.tray->notify_with_action("t", "x", "");
  EXPECT_EQ(r.tray->take_balloon_action(), "");
  r.tray->notify_with_action("t", "x", "https://example.invalid/");
  // A clear after an action was set leaves nothing to take.
  r.tray->clear_balloon_action();
  EXPECT_EQ(r.tray->take_balloon_action(), "");
}

TEST(TrayRoom, StatusRedrawsTheIconOnlyWhenTheToneChanges) {
  TrayRig r;
  r.tray->set_status("ok", "before the tray");  // nothing before setup
  EXPECT_EQ(r.tray->icons_drawn(), 0);
  r.tray->setup(r.win);
  // Drains the work queued by setup so that the counts below start from the status changes alone.
  r.win->run_pending();

  r.tray->set_status("ok", "QX Tarnel\nOne device");
  r.win->run_pending();
  const auto ok_icon = r.p.tray_.icon();
  EXPECT_EQ(r.p.tray_.tooltip(), "QX Tarnel\nOne device");
  // The status icon is kStatusIconSize wide, unlike the 256-pixel program icon set by setup.
  EXPECT_EQ(ok_icon.width, 32);
  r.tray->set_status("ok", "QX Tarnel\nOne device \xC2\xB7 transferring");
  // Queued before one drain: the tip-only change and the duplicate warn redraw nothing, while ok
  // to warn does.
  r.tray->set_status("warn", "QX Tarnel\nNo devices");
  r.tray->set_status("warn", "QX Tarnel\nNo devices");
  r.win->run_pending();
  EXPECT_EQ(r.p.tray_.tooltip(), "QX Tarnel\nNo devices");
  EXPECT_NE(r.p.tray_.icon().rgba, ok_icon.rgba);
  r.tray->set_status("ok", "QX Tarnel\nOne device");
  r.win->run_pending();
  EXPECT_EQ(r.p.tray_.icon().rgba, ok_icon.rgba);
  // Three icon changes (ok, warn, ok again) from two drawings: the second ok comes from the cached
  // icon.
  EXPECT_EQ(r.p.tray_.icon_changes(), 3);
  EXPECT_EQ(r.tray->icons_drawn(), 2);
}

TEST(TrayRoom, UndecodableStatusPictureKeepsTheIconButNotTheTip) {
  // These bytes don't decode as a picture, so no status icon can be drawn.
  TrayRig r([](TrayOptions& o) { o.status_picture = base::Bytes{'n', 'o', 't', ' ', 'a', ' ', 'P', 'N', 'G'}; });
  r.tray->setup(r.win);
  const auto icon = r.p.tray_.icon();
  r.tray->set_status("ok", "QX Tarnel\nOne device");
  r.tray->set_status("warn", "QX Tarnel\nNo devices");
  r.win->run_pending();
  EXPECT_EQ(r.p.tray_.tooltip(), "QX Tarnel\nNo devices");
  // The program icon from setup stays, while the tooltip still follows each status change.
  EXPECT_EQ(r.p.tray_.icon_changes(), 0);
  EXPECT_EQ(r.p.tray_.icon().rgba, icon.rgba);
  EXPECT_EQ(r.tray->status_icon("ok"), std::nullopt);
}

TEST(TrayRoom, NoTrayIconLeavesTheRestWorkingAndSilent) {
  TrayRig r;
  // The fake tray refuses to install, which setup does not report.
  r.p.tray_.install_error = base::Error::make("no notification area");
  r.tray->setup(r.win);
  EXPECT_FALSE(r.p.tray_.installed());
  r.tray->on_share_write_failure(r.failure("Photos", "read_only"));
  r.win->show();
  r.win->user_close();
  r.tray->set_status("warn", "QX Tarnel\nNo devices");
  r.win->run_pending();
  // With no icon neither the failure balloon nor the hide balloon reaches the tray, yet the close
  // still hides the window.
  EXPECT_TRUE(r.p.tray_.balloons().empty());
  EXPECT_FALSE(r.win->is_visible());
  // The hotkey and the clipboard's listener are still there.
  EXPECT_TRUE(r.p.hotkey_.press(0x6, 'S'));
  EXPECT_TRUE(r.win->is_visible());
  ASSERT_TRUE(r.p.clipboard_.set_text("copied"));
  r.win->run_pending();
  EXPECT_EQ(r.changes, 1);
}

}  // namespace
}  // namespace tarnel::app
