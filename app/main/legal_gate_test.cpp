// The agreement gate at start-up on the fakes: only the agreement window,
// each of its exits, the missing window, and the main window's Legal panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/legal/legal.h"
#include "app/main/app.h"
#include "app/main/test_rig.h"
#include "app/page/assemble.h"

namespace tarnel::app {
namespace {

namespace fs = std::filesystem;
using testing::Rig;

// Each case gets its own fake instance seat, shared with the rig so the test can see who holds the
// single instance; the constructor removes the acceptance record Rig wrote, so start meets the
// gate.
struct Gated {
  std::shared_ptr<platform::FakeInstanceSeat> seat = std::make_shared<platform::FakeInstanceSeat>();
  Rig rig{seat};
  Gated() { fs::remove(record()); }
  fs::path record() const { return rig.real / std::string(legal::kRecordFile); }
};

// Every exit reports status 0 and releases the seat; only accepting writes the record, and a
// relaunch is counted only when it succeeded.
TEST(LegalGate, EachExitEndsTheGatedCopy) {
  struct Case {
    const char* what;
    std::function<void(platform::FakeWindow&)> act;
    bool relaunch_fails;
    bool accepted;  // the record is written and a new copy started
  } cases[] = {
      {"accept", [](platform::FakeWindow& w) { ASSERT_TRUE(w.call("goLegalAccept").ok()); }, false, true},
      {"accept, the new copy can't start", [](platform::FakeWindow& w) { ASSERT_TRUE(w.call("goLegalAccept").ok()); },
       true, true},
      {"decline", [](platform::FakeWindow& w) { ASSERT_TRUE(w.call("goLegalDecline").ok()); }, false, false},
      {"the window closed", [](platform::FakeWindow& w) { w.user_close(); }, false, false},
  };
  for (const auto& c : cases) {
    Gated g;
    // A failing relaunch still leaves the record written and the exit status 0; only the relaunch
    // count differs.
    if (c.relaunch_fails) g.rig.platform.shell_.relaunch_error = base::Error::make("no exec");
    AppOptions o = g.rig.options();
    // The window ends with the gate: what it was is taken while it is open.
    bool seen = false, held_while_open = false;
    platform::WindowOptions opts;
    std::string html;
    std::vector<std::string> bound;
    // Runs after show and before run; the act is dispatched so it happens inside the window's
    // loop.
    o.on_legal_window = [&](platform::Window& w) {
      auto* fw = static_cast<platform::FakeWindow*>(&w);
      seen = true;
      opts = fw->options();
      html = fw->html();
      bound = fw->bound_before_html();
      // Read while the window is open: the instance is held for the whole gate and released only
      // on leaving.
      held_while_open = g.seat->holder != nullptr;
      w.dispatch([&c, fw] { c.act(*fw); });
    };
    App app(std::move(o));
    // The gate's answer is the first exit's status, 0, where a full start would give nullopt.
    EXPECT_EQ(app.start({}), std::optional<int>(0)) << c.what;
    ASSERT_TRUE(seen) << c.what;
    // One window only: the main window was never made.
    ASSERT_EQ(g.rig.platform.windows.size(), 1u) << c.what;  // no main window

    EXPECT_EQ(opts.title, "QX Tarnel");
    EXPECT_EQ(opts.width, 680);
    EXPECT_EQ(opts.height, 640);
    EXPECT_TRUE(opts.centred);
    EXPECT_TRUE(opts.focus);
    EXPECT_EQ(html, legal_page_html());
    // The five gate functions are bound before the page's HTML is set, so its script can call them
    // as soon as it loads.
    EXPECT_EQ(bound, (std::vector<std::string>{"goLegalGate", "goLegalText", "goLegalOpen",
                                                                   "goLegalAccept", "goLegalDecline"}));

    // One exit: leave's guard keeps the call after the loop ends from exiting a second time.
    EXPECT_EQ(g.rig.exits, std::vector<int>{0}) << c.what;
    EXPECT_TRUE(held_while_open) << c.what;
    EXPECT_EQ(g.seat->holder, nullptr) << c.what << ": the instance released";
    EXPECT_EQ(g.rig.platform.shell_.relaunches(), c.accepted && !c.relaunch_fails ? 1 : 0) << c.what;
    EXPECT_EQ(fs::exists(g.record()), c.accepted) << c.what;
    EXPECT_EQ(legal::status(g.rig.real).accepted, c.accepted) << c.what;
    // Nothing else of the program was built.
    EXPECT_EQ(app.node(), nullptr) << c.what;
    EXPECT_EQ(app.model(), nullptr) << c.what;
    EXPECT_FALSE(fs::exists(g.rig.real / "tarnel-win.log")) << c.what;
    EXPECT_FALSE(g.rig.platform.tray_.installed()) << c.what;
  }
}

// A damaged record is moved aside, and the gated copy, which never opens the
// log for the rest of a start, writes that one line to it.
TEST(LegalGate, ADamagedRecordIsLoggedByTheGatedCopy) {
  Gated g;
  // A record that is not JSON.
  std::ofstream(g.record(), std::ios::binary) << "{not json";
  AppOptions o = g.rig.options();
  o.on_legal_window = [](platform::Window& w) {
    auto* fw = static_cast<platform::FakeWindow*>(&w);
    w.dispatch([fw] { fw->user_close(); });
  };
  App app(std::move(o));
  EXPECT_EQ(app.start({}), std::optional<int>(0));
  // The moved-aside file keeps the original bytes.
  EXPECT_EQ(testing::read_file(g.rig.real / std::string(legal::kDamagedRecordFile)), "{not json");
  const std::string log = testing::read_file(g.rig.real / "tarnel-win.log");
  EXPECT_NE(log.find("Z  legal-acceptance.json is damaged ("), std::string::npos) << log;
  EXPECT_NE(log.find("); kept it as legal-acceptance.json.damaged\n"), std::string::npos) << log;
  // A single newline: the damaged-record line is the only thing the gated copy writes to the log.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST(LegalGate, TheSavedAppearanceAndTheOpener) {
  // An empty saved appearance must reach the page as "auto".
  for (std::string saved : {"", "dark"}) {
    Gated g;
    g.rig.seed({{"version", 1}, {"settings", {{"appearance", saved}}}});
    AppOptions o = g.rig.options();
    base::json info;
    o.on_legal_window = [&](platform::Window& w) {
      auto* fw = static_cast<platform::FakeWindow*>(&w);
      w.dispatch([&, fw] {
        info = *fw->call("goLegalGate");
        // The opener turns a document name into a page under legal_base_url.
        ASSERT_TRUE(fw->call("goLegalOpen", {"DISCLAIMER"}).ok());
        fw->user_close();
      });
    };
    App app(std::move(o));
    EXPECT_EQ(app.start({}), std::optional<int>(0));
    EXPECT_EQ(info["appearance"], saved.empty() ? "auto" : saved);
    EXPECT_EQ(info["appVersion"], std::string(base::kVersion));
    EXPECT_EQ(info["reason"], "first");
    EXPECT_EQ(g.rig.platform.shell_.opened(), std::vector<std::string>{legal::legal_base_url() + "disclaimer"});
  }
}

// With no window the dialog shows, exit gets 1, start returns 1, and the node is never built.
TEST(LegalGate, NoWindowShowsTheDialogAndEndsWithOne) {
  Gated g;
  g.rig.platform.window_error = base::Error::make("no display");
  App app(g.rig.options());
  EXPECT_EQ(app.start({}), std::optional<int>(1));
  EXPECT_EQ(g.rig.exits, std::vector<int>{1});
  auto shown = g.rig.platform.dialogs_.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].instruction, "Couldn't open the window");
  EXPECT_EQ(shown[0].content, kRuntimeMessage);
  EXPECT_EQ(app.node(), nullptr);
}

TEST(LegalGate, WithdrawingFromTheMainWindowQuitsAndTheNextStartIsGated) {
  Rig rig;
  {
    // Inside a scope so the first App is gone before the second is made.
    App app(rig.options());
    ASSERT_EQ(app.start({}), std::nullopt);
    auto* w = rig.window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ((*w->call("goLegalInfo"))["accepted"], true);
    ASSERT_TRUE(w->call("goLegalOpen", {"TERMS-OF-SERVICE"}).ok());
    EXPECT_EQ(rig.platform.shell_.opened(),
              std::vector<std::string>{legal::legal_base_url() + "terms#8-orvane-tarnel"});
    // Withdrawing quits the program and leaves the record not accepted, reason "withdrawn".
    ASSERT_TRUE(w->call("goLegalWithdraw").ok());
    EXPECT_TRUE(app.model()->really_quit());
    app.shutdown();
  }
  auto st = legal::status(rig.real);
  EXPECT_FALSE(st.accepted);
  EXPECT_EQ(st.reason, "withdrawn");

  AppOptions o = rig.options();
  base::json info;
  o.on_legal_window = [&](platform::Window& w) {
    auto* fw = static_cast<platform::FakeWindow*>(&w);
    w.dispatch([&, fw] {
      info = *fw->call("goLegalGate");
      fw->user_close();
    });
  };
  App again(std::move(o));
  EXPECT_EQ(again.start({}), std::optional<int>(0));
  EXPECT_EQ(info["reason"], "withdrawn");
  // Same version, so no document reads as changed; only the reason differs.
  for (const auto& d : info["docs"]) EXPECT_EQ(d["changed"], false);
}

}  // namespace
}  // namespace tarnel::app
