// Demo mode through the start-up and the page's switch, on the fakes: the
// demo state folder in place of the real one, one code per demo session, and
// the switch's restart or its error dialog.
#include <gtest/gtest.h>

#include "app/main/test_rig.h"
#include "core/demo/demo.h"

namespace tarnel::app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::Rig;

// Demo mode off and the variable unset again after each test: the flag is
// the process's.
struct DemoReset {
  DemoReset() { clear(); }
  ~DemoReset() { clear(); }
  static void clear() {
    set_demo_mode(false);
    os::set_env(std::string(kDemoEnvVar).c_str(), nullptr);
  }
};

std::string saved_code(const fs::path& dir) {
  return base::json::parse(read_file(dir / "win-state.json")).value("code", std::string());
}

TEST(AppDemo, SessionsKeepOneCodeAndTheSwitchRestartsIntoTheOtherMode) {
  DemoReset reset;
  Rig rig;
  const fs::path demo_dir = rig.real / "demo-mode";
  ASSERT_FALSE(set_demo_marker(rig.real, true, rig.clock->now()));
  std::string first_code;
  {
    App app(rig.options());
    ASSERT_EQ(app.start({}), std::nullopt);
    EXPECT_TRUE(demo_mode());
    EXPECT_EQ(app.state_dir(), demo_dir);
    EXPECT_EQ(app.node()->state().name(), "Demo Mac");
    EXPECT_TRUE(fs::exists(demo_dir / "tarnel-win.log"));
    EXPECT_FALSE(fs::exists(rig.real / "tarnel-win.log")) << "the real folder's log is untouched";
    EXPECT_FALSE(fs::exists(rig.real / "win-state.json"));
    ASSERT_EQ(rig.codes_passed, std::vector<std::string>{""}) << "a new session makes a new code";
    first_code = app.model()->code();
    EXPECT_EQ(saved_code(demo_dir), first_code);
    // The canned devices and folders, masked.
    auto st = rig.window()->call("goGetState");
    ASSERT_TRUE(st.ok());
    EXPECT_EQ((*st)["demo"], true);
    ASSERT_EQ((*st)["devices"].size(), 2u);
    EXPECT_EQ((*st)["devices"][0]["name"], "Orvane Mac");
    EXPECT_EQ((*st)["junk"].size(), 6u);
    // Demo mode is already on: nothing happens.
    ASSERT_TRUE(rig.window()->call("goSetDemoMode", base::json::array({true})).ok());
    EXPECT_EQ(rig.platform.shell_.relaunches(), 0);
  }
  rig.codes_passed.clear();
  {
    // The next start of the same session keeps the code.
    App app(rig.options());
    ASSERT_EQ(app.start({}), std::nullopt);
    ASSERT_EQ(rig.codes_passed, std::vector<std::string>{first_code});
    EXPECT_EQ(app.model()->code(), first_code);
    app.node()->pairing().open_for_pairing();

    // Off from the page: the demo code retired, pairing closed, the marker
    // gone, a restart.
    ASSERT_TRUE(rig.window()->call("goSetDemoMode", base::json::array({false})).ok());
    EXPECT_FALSE(app.node()->pairing().pairing_open());
    EXPECT_NE(app.model()->code(), first_code);
    EXPECT_EQ(saved_code(demo_dir), app.model()->code());
    EXPECT_FALSE(fs::exists(demo_marker_path(rig.real)));
    EXPECT_EQ(rig.platform.shell_.relaunches(), 1);
    EXPECT_EQ(rig.exits, std::vector<int>{0});
  }
  set_demo_mode(false);  // the new copy's flag
  rig.exits.clear();
  {
    // The new copy: the real folder; on again is a new session.
    App app(rig.options());
    ASSERT_EQ(app.start({}), std::nullopt);
    EXPECT_FALSE(demo_mode());
    EXPECT_EQ(app.state_dir(), rig.real);
    auto st = rig.window()->call("goGetState");
    ASSERT_TRUE(st.ok());
    EXPECT_FALSE(st->contains("demo"));
    EXPECT_EQ((*st)["devices"].size(), 0u);
    rig.clock->advance(std::chrono::seconds(90));  // the marker's time is the session's
    ASSERT_TRUE(rig.window()->call("goSetDemoMode", base::json::array({true})).ok());
    EXPECT_TRUE(fs::exists(demo_marker_path(rig.real)));
    EXPECT_EQ(rig.platform.shell_.relaunches(), 2);
  }
  set_demo_mode(false);
  rig.codes_passed.clear();
  {
    App app(rig.options());
    ASSERT_EQ(app.start({}), std::nullopt);
    ASSERT_EQ(rig.codes_passed, std::vector<std::string>{""}) << "a new session ignores the saved code";
  }
}

TEST(AppDemo, TheVariableOutlastsTheSwitchAndAFailedSwitchStays) {
  DemoReset reset;
  Rig rig;
  os::set_env(std::string(kDemoEnvVar).c_str(), " TRUE ");
  // The marker's name taken by a folder with something in it: it can't be
  // deleted.
  fs::create_directories(demo_marker_path(rig.real) / "x");
  App app(rig.options());
  ASSERT_EQ(app.start({}), std::nullopt);
  EXPECT_TRUE(demo_mode());
  ASSERT_TRUE(rig.window()->call("goSetDemoMode", base::json::array({false})).ok());
  auto shown = rig.platform.dialogs_.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, "error");
  EXPECT_EQ(shown[0].title, "QX Tarnel");
  EXPECT_EQ(shown[0].instruction, "Couldn't change demo mode");
  EXPECT_NE(shown[0].content.find("demo-mode.enabled"), std::string::npos) << shown[0].content;
  EXPECT_EQ(shown[0].owner, rig.window());
  EXPECT_EQ(rig.platform.shell_.relaunches(), 0);
  EXPECT_TRUE(rig.exits.empty());
  // With the marker gone, the variable still turns demo mode on.
  fs::remove_all(demo_marker_path(rig.real));
  EXPECT_TRUE(demo_enabled_for(rig.real));
}

}  // namespace
}  // namespace tarnel::app
