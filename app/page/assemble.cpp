/*
 * Builds a whole HTML page from a frame file by pasting in file contents. The two style sheets and
 * the two scripts replace only the first __CSS__ and __JS__. The PNG placeholders are replaced at
 * every occurrence with base64 data URLs. A missing file yields an empty view, so a missing
 * picture becomes a bare "data:image/png;base64," prefix.
 */
#include "app/page/assemble.h"

#include "app/webui/webui.h"
#include "base/base64.h"

namespace tarnel::app {

namespace {

std::string text_of(const WebFileFn& files, std::string_view name) { return std::string(files(name)); }

std::string data_url(const WebFileFn& files, std::string_view name) {
  const std::string_view png = files(name);
  return "data:image/png;base64," +
         base::base64_encode(base::as_bytes(png));
}

void replace_first(std::string& text, std::string_view from, std::string_view to) {
  // Only the first placeholder changes; a second __CSS__ or __JS__ is left as written.
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

std::string assemble(const WebFileFn& files, std::string_view frame, std::string_view script_a,
                     std::string_view script_b, bool logo) {
  std::string page = text_of(files, frame);
  replace_first(page, "__CSS__", text_of(files, "webui/style.css") + "\n" + text_of(files, "webui/legal.css"));
  replace_first(page, "__JS__", text_of(files, script_a) + "\n" + text_of(files, script_b));
  if (logo) replace_all(page, "__LOGO__", data_url(files, "webui/logo.png"));
  // "__WORDMARK__" is not a part of "__WORDMARK_WHITE__" (its last underscore
  // is followed by "WHITE"), so the order of the two never matters.
  replace_all(page, "__WORDMARK__", data_url(files, "webui/wordmark.png"));
  replace_all(page, "__WORDMARK_WHITE__", data_url(files, "webui/wordmark-white.png"));
  return page;
}

}  // namespace

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // With an empty from, find would match at every position, so the call does nothing instead.
  if (from.empty()) return;
  // The search resumes past the inserted text. Example: "aa" with from "a" and to "ab" gives
  // "aba", then "abab", and stops.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string main_page_html(const WebFileFn& files) {
  return assemble(files, "webui/index.html", "webui/app.js", "webui/legal.js", true);
}

std::string legal_page_html(const WebFileFn& files) {
  return assemble(files, "webui/legal.html", "webui/legal.js", "webui/legal-gate.js", false);
}

std::string main_page_html() { return main_page_html(webui_file); }
std::string legal_page_html() { return legal_page_html(webui_file); }

}  // namespace tarnel::app
