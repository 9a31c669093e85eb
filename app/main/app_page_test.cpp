// The page at start-up: every page function bound before the page is set, in
// the page's order, and the page set is the assembled main page.
#include <gtest/gtest.h>

#include "app/main/app.h"
#include "app/main/test_rig.h"
#include "app/page/assemble.h"
#include "app/platform/page_script.h"

namespace tarnel::app {
namespace {

TEST(AppPage, EveryPageFunctionIsBoundBeforeThePageInOrder) {
  testing::Rig rig;
  App app(rig.options());
  ASSERT_EQ(app.start({}), std::nullopt);
  auto* w = rig.window();
  ASSERT_NE(w, nullptr);
  const std::vector<std::string> want = {
      "goGetState",     "goLegalInfo",     "goLegalText",     "goLegalOpen",     "goLegalWithdraw",
      "goAddFolder",     "goRemoveFolder",  "goSetFolderRW",   "goRotateCode",
      "goCopyCode",     "goCopyText",      "goTogglePause",   "goOpenPairing",   "goDisconnect",
      "goForget",       "goReconnect",     "goConfirmPair",   "goRejectPair",    "goSetClipShare",
      "goSetClipPaused", "goSetClipOn",    "goJunkCopy",      "goJunkOpen",      "goJunkDelete",
      "goJunkClear",    "goJunkDetail",    "goOpenURL",       "goHide",          "goSetStartup",
      "goSetSettings",  "goDirectLink",    "goConnectByAddr", "goConnectByCode", "goShowAbout",
      "goCheckUpdate",  "goInstallUpdate", "goActivityHistory", "goQuit",        "goRestart",
      "goSetDemoMode"};
  EXPECT_EQ(w->bound_before_html(), want);
  EXPECT_EQ(w->bound(), want);
  EXPECT_EQ(w->html(), main_page_html());

  // The copy goes through the program's own clipboard mark.
  ASSERT_TRUE(w->call("goCopyCode").ok());
  EXPECT_EQ(rig.platform.clipboard_.text(), app.model()->code());
  {
    std::lock_guard lk(app.clip_mu());
    EXPECT_TRUE(app.clipboard_marks().suppress_next_clip);
  }
  // goQuit is the program's quit: the loop ends.
  ASSERT_TRUE(w->call("goQuit").ok());
  EXPECT_TRUE(app.model()->really_quit());
}

// Windows shows the pages through NavigateToString, which takes at most 2 MiB.
TEST(AppPage, BothAssembledPagesFitTheWebViewsTextLimit) {
  EXPECT_TRUE(platform::html_fits_webview(main_page_html())) << main_page_html().size() << " bytes";
  EXPECT_TRUE(platform::html_fits_webview(legal_page_html())) << legal_page_html().size() << " bytes";
}

}  // namespace
}  // namespace tarnel::app
