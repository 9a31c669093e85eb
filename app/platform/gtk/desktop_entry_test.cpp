/*
 * Checks autostart_exec against a table of paths and their expected Exec values, then checks that
 * newline and tab are refused.
 */
#include "app/platform/gtk/desktop_entry.h"

#include <gtest/gtest.h>

namespace tarnel::platform::gtk {
namespace {

TEST(DesktopEntry, ExecQuotesThePathThenEscapesTheValue) {
  struct Case {
    const char* path;
    const char* exec;
  };
  // In the third case a quote gains a backslash from quoting, which is then doubled, giving two
  // backslashes; the path's own backslash ends up as four.
  const Case cases[] = {
      {"/usr/bin/qxtarnel", R"("/usr/bin/qxtarnel" --startup)"},
      {"/opt/QX Tarnel/qxtarnel", R"("/opt/QX Tarnel/qxtarnel" --startup)"},
      {R"(/a"b/c`d/$e/f\g/100%)", R"("/a\\"b/c\\`d/\\$e/f\\\\g/100%%" --startup)"},
      {"/\xC3\xA9t\xC3\xA9/\xF0\x9F\x98\x80", "\"/\xC3\xA9t\xC3\xA9/\xF0\x9F\x98\x80\" --startup"},
  };
  for (const auto& c : cases) {
    auto got = autostart_exec(c.path);
    ASSERT_TRUE(got.ok()) << c.path;
    EXPECT_EQ(*got, c.exec) << c.path;
  }
  EXPECT_FALSE(autostart_exec("/a\nb").ok());
  EXPECT_FALSE(autostart_exec("/a\tb").ok());
}

}  // namespace
}  // namespace tarnel::platform::gtk
