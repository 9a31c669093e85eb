// Prints, as one JSON object, what the WebView2 window puts into its page: the
// start script binding "goA" and "goB" over window.chrome.webview, the
// bootstrap and bind script it adds for a function bound later ("goC"), and
// the answer scripts for calls 1 to 3 (a value, an error, a text holding
// invalid UTF-8 and the two line separators).
#include <cstdio>
#include <string>

#include "app/platform/page_script.h"

int main() {
  using namespace tarnel;
  using namespace tarnel::platform;
  base::json answers = base::json::object();
  answers["1"] = page_answer_script(1, PageResult(base::json{{"n", 1}, {"s", "caf\xC3\xA9"}}));
  answers["2"] = page_answer_script(2, PageResult(base::Error::make("no such peer: \"x\"\n\t</script>")));
  answers["3"] = page_answer_script(3, PageResult(base::json("bad \xFF \xE2\x80\xA8 \xE2\x80\xA9 end")));
  base::json out = {
      {"start", page_start_script(kWebView2PostExpr, {"goA", "goB"})},
      {"later", page_bootstrap_script(kWebView2PostExpr) + page_bind_script("goC")},
      {"answers", answers},
  };
  std::string text = out.dump(-1, ' ', false, base::json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
