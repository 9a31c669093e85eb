#include <gtest/gtest.h>
#include <pango/pango.h>

#include "app/platform/gtk/backend.h"

namespace tarnel::platform::gtk {
namespace {

// The body read back as markup by Pango (as notification services read it)
// gives the text exactly.
TEST(NotificationBody, ReadsBackAsTheTextItself) {
  const char* cases[] = {
      "plain text",
      "<script>alert(1)</script>",
      "<img src=\"/etc/passwd\"/> and <b>bold</b>",
      "Tom & Jerry &amp; &#60; &lt;",
      "a > b, c < d",
      "\"quotes\" and 'apostrophes'",
      "caf\xC3\xA9 \xF0\x9F\x93\x81",
      "",
  };
  for (const char* text : cases) {
    const std::string body = notification_body(text);
    char* parsed = nullptr;
    GError* err = nullptr;
    ASSERT_TRUE(pango_parse_markup(body.c_str(), -1, 0, nullptr, &parsed, nullptr, &err))
        << text << ": " << (err ? err->message : "");
    EXPECT_STREQ(parsed, text);
    g_free(parsed);
  }
}

}  // namespace
}  // namespace tarnel::platform::gtk
