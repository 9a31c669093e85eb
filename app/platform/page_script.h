// The page's side of page functions, shared by the web-view backends. The page
// posts each call as one JSON text over the backend's message channel:
//
//   {"id":7,"name":"goGetState","args":[true,"x"]}
//
// and the answer comes back as a script the backend evaluates in the page:
//
//   window.__tarnel.answer(7,true,{"ok":1});        resolves call 7
//   window.__tarnel.answer(7,false,"no such peer"); rejects it with that text
//
// The bootstrap defines window.__tarnel once (frozen, not writable), and each
// bound name becomes `window[name] = (...args) => Promise`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/window.h"
#include "base/jsonx.h"
#include "base/result.h"

namespace tarnel::platform {

// The script that defines window.__tarnel, posting each call with post_expr, an
// expression of a function taking the JSON text
// ("window.webkit.messageHandlers.tarnel.postMessage.bind(window.webkit.messageHandlers.tarnel)").
std::string page_bootstrap_script(std::string_view post_expr);
// The post expression of WebView2's message channel (window.chrome.webview),
// whose web messages the window reads as strings.
inline constexpr const char* kWebView2PostExpr =
    "(function(w){return function(s){w.postMessage(s);};})(window.chrome.webview)";
// Defines the page function name (the bootstrap must have run).
std::string page_bind_script(std::string_view name);
// The bootstrap followed by every name: what runs before the page's first line.
std::string page_start_script(std::string_view post_expr, const std::vector<std::string>& names);

// A value as a JavaScript expression: JSON with invalid UTF-8 replaced by
// U+FFFD and U+2028/U+2029 escaped, so it is safe inside any script.
std::string js_value(const base::json& v);
// The script that settles call id with result.
std::string page_answer_script(uint64_t id, const PageResult& result);

// The largest page a web view takes as text: WebView2's NavigateToString
// makes a base64 "data:" address of the page's UTF-8, which may be at most
// 2 MB (2 * 1024 * 1024 bytes); whether html is within it.
inline constexpr size_t kWebViewUrlLimit = 2 * 1024 * 1024;
inline constexpr std::string_view kWebViewDataPrefix = "data:text/html;charset=utf-8;base64,";
bool html_fits_webview(std::string_view html);

struct PageCall {
  uint64_t id = 0;
  std::string name;
  base::json args;  // always an array
};
// Reads one posted call. Errors for anything but an object with a positive
// integer "id", a string "name" and an array "args".
base::Result<PageCall> parse_page_call(std::string_view text);

}  // namespace tarnel::platform
