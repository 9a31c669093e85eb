// The two pages, put together from the built-in web files: the main page
// (index.html with the shared and legal style sheets, the main script and the
// legal reader, the logo and both wordmarks) and the agreement page
// (legal.html with the same style sheets, the legal reader and the gate's
// script, both wordmarks). Pictures go in as "data:image/png;base64," and
// padded standard base64.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarnel::app {

// A built-in file by name ("webui/app.js"); empty when missing.
using WebFileFn = std::function<std::string_view(std::string_view name)>;

// The pages from the program's built-in files.
std::string main_page_html();
std::string legal_page_html();
// The same from the files files gives (tests).
std::string main_page_html(const WebFileFn& files);
std::string legal_page_html(const WebFileFn& files);

// Every occurrence of from in text replaced by to, left to right; to is never
// searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace tarnel::app
