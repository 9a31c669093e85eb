/*
 * Checks the page-function scripts by their exact text: answers for values and errors, strict
 * reading of posted calls, the start script's order, and the web-view limit at its boundary.
 */
#include "app/platform/page_script.h"

#include <gtest/gtest.h>

namespace tarnel::platform {
namespace {

TEST(PageScript, AnswerScriptsAreSafeScriptText) {
  struct Case {
    PageResult result;
    std::string want;
  };
  const Case cases[] = {
      {base::json{{"a", "x\u2028y\u2029z"}}, R"(window.__tarnel.answer(9,true,{"a":"x\u2028y\u2029z"});)"},
      {base::json("\xF0\x9F\x98\x80 </script>"), "window.__tarnel.answer(9,true,\"\xF0\x9F\x98\x80 </script>\");"},
      {base::json("\xff" "A"), "window.__tarnel.answer(9,true,\"\xEF\xBF\xBD" "A\");"},
      {base::Error::make("bad \"quote\" \\ \u2028"), R"(window.__tarnel.answer(9,false,"bad \"quote\" \\ \u2028");)"},
      {base::json(nullptr), "window.__tarnel.answer(9,true,null);"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_answer_script(9, c.result), c.want);
}

TEST(PageScript, CallsAreReadStrictly) {
  auto ok = parse_page_call(R"({"id":3,"name":"goGetState","args":[1,"\ud83d\ude00"]})");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->id, 3u);
  EXPECT_EQ(ok->name, "goGetState");
  EXPECT_EQ(ok->args, base::json::parse(R"([1,"😀"])"));
  // Each bad text breaks one rule: it is empty or not an object, its id is 0, negative or
  // fractional, its name is not a string, its args are not an array or are missing, or it holds a
  // lone surrogate escape, which the parse is expected to refuse.
  for (const char* bad : {"", "[]", "{\"id\":0,\"name\":\"a\",\"args\":[]}", "{\"id\":-1,\"name\":\"a\",\"args\":[]}",
                          "{\"id\":1.5,\"name\":\"a\",\"args\":[]}", "{\"id\":1,\"name\":2,\"args\":[]}",
                          "{\"id\":1,\"name\":\"a\",\"args\":{}}", "{\"id\":1,\"name\":\"a\"}",
                          "{\"id\":1,\"name\":\"a\",\"args\":[\"\\ud800\"]}"})
    EXPECT_FALSE(parse_page_call(bad).ok()) << bad;
}

TEST(PageScript, StartScriptBindsEveryNameAfterTheBootstrap) {
  // The odd name checks that bind arguments are escaped. The finds check that the bootstrap comes
  // before the binds and that the binds keep the names' order.
  std::string s = page_start_script("post", {"goA", "we\"ird"});
  auto boot = s.find("window.__tarnel) return;");
  auto a = s.find(R"(window.__tarnel.bind("goA");)");
  auto b = s.find(R"(window.__tarnel.bind("we\"ird");)");
  ASSERT_NE(boot, std::string::npos);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(boot, a);
  EXPECT_LT(a, b);
}

// Here bytes is 1,572,837: that case sits exactly on the limit, one more byte is over, and two
// fewer still fit.
TEST(PageScript, TheWebViewLimitIsTheBase64OfTheUtf8) {
  // The most bytes whose base64 fits beside the address's prefix.
  const size_t bytes = (kWebViewUrlLimit - kWebViewDataPrefix.size()) / 4 * 3;
  auto repeat = [](std::string_view unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    std::string html;
    bool fits;
  } cases[] = {
      {std::string(bytes, 'a'), true},
      {std::string(bytes + 1, 'a'), false},
      {std::string(bytes - 2, 'a'), true},
      // Three UTF-8 bytes, one UTF-16 unit: 1.8 MB of text in 1.2 MB of
      // UTF-16, far over the address's limit.
      {repeat("\xE2\x82\xAC", 600'000), false},
      {repeat("\xE2\x82\xAC", bytes / 3), true},
      {repeat("\xF0\x9F\x98\x80", bytes / 4 + 1), false},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(html_fits_webview(c.html), c.fits) << c.html.size() << " bytes";
}

}  // namespace
}  // namespace tarnel::platform
