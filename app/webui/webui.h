// The pages' built-in files: "webui/index.html", "webui/style.css",
// "webui/app.js", "webui/legal.css", "webui/legal.js", "webui/legal.html",
// "webui/legal-gate.js", "webui/logo.png", "webui/wordmark.png" and
// "webui/wordmark-white.png". An unknown name gives an empty view.
#pragma once

#include <string_view>

namespace tarnel::app {

std::string_view webui_file(std::string_view name);

}  // namespace tarnel::app
