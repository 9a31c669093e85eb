/*
 * Builds the JavaScript a web view runs to give the page callable functions, the scripts that
 * settle those calls, and the reader for the JSON a page posts. page_start_script is the bootstrap
 * plus one bind per name. Each bound function posts through post_expr and keeps a promise by id in
 * the page, which page_answer_script's script later settles. Values enter script text only through
 * js_value.
 */
#include "app/platform/page_script.h"

namespace tarnel::platform {

std::string page_bootstrap_script(std::string_view post_expr) {
  // The early return stops a second run from replacing the first's pending calls. Ids start at 1
  // from ++seq, which is why parse_page_call refuses 0. If post throws, the entry is removed and
  // the promise is rejected with the error's text, so nothing waits forever.
  std::string s =
      "(function(){\n"
      "if (window.__tarnel) return;\n"
      "var post = ";
  s.append(post_expr);
  // answer ignores an unknown id and deletes the entry before settling, so a repeated answer for
  // one id does nothing. The non-writable, non-configurable property keeps the page from replacing
  // __tarnel.
  s.append(
      ";\n"
      "var calls = new Map(), seq = 0;\n"
      "var api = Object.freeze({\n"
      "  bind: function(name) {\n"
      "    window[name] = function() {\n"
      "      var args = Array.prototype.slice.call(arguments);\n"
      "      return new Promise(function(resolve, reject) {\n"
      "        var id = ++seq;\n"
      "        calls.set(id, {resolve: resolve, reject: reject});\n"
      "        try { post(JSON.stringify({id: id, name: name, args: args})); }\n"
      "        catch (e) { calls.delete(id); reject(String(e)); }\n"
      "      });\n"
      "    };\n"
      "  },\n"
      "  answer: function(id, ok, value) {\n"
      "    var c = calls.get(id);\n"
      "    if (!c) return;\n"
      "    calls.delete(id);\n"
      "    if (ok) c.resolve(value); else c.reject(value);\n"
      "  }\n"
      "});\n"
      "Object.defineProperty(window, '__tarnel', {value: api, writable: false, configurable: false});\n"
      "})();\n");
  return s;
}

std::string page_bind_script(std::string_view name) {
  // The name passes through js_value as a JSON string, so a quote is escaped: we"ird becomes
  // "we\"ird".
  return "window.__tarnel.bind(" + js_value(base::json(std::string(name))) + ");\n";
}

std::string page_start_script(std::string_view post_expr, const std::vector<std::string>& names) {
  std::string s = page_bootstrap_script(post_expr);
  for (const auto& n : names) s += page_bind_script(n);
  return s;
}

std::string js_value(const base::json& v) {
  std::string text = base::dump_json(v);
  // JSON may carry U+2028 and U+2029 raw inside strings; older script parsers
  // end a line there.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The bytes E2 80 A8 and E2 80 A9 are the UTF-8 of U+2028 and U+2029. The check i + 2 < size
    // keeps both trailing reads in bounds, and i += 2 together with the loop's ++i skips all three
    // bytes.
    if (static_cast<unsigned char>(text[i]) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string page_answer_script(uint64_t id, const PageResult& result) {
  std::string s = "window.__tarnel.answer(" + std::to_string(id);
  if (result.ok()) {
    s += ",true,";
    s += js_value(*result);
  } else {
    s += ",false,";
    s += js_value(base::json(result.error().message()));
  }
  s += ");";
  return s;
}

base::Result<PageCall> parse_page_call(std::string_view text) {
  auto j = base::parse_json(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::Error::make("page call: not an object");
  auto id = j->find("id");
  auto name = j->find("name");
  auto args = j->find("args");
  if (id == j->end() || !id->is_number_unsigned() || id->get<uint64_t>() == 0)
    return base::Error::make("page call: bad id");
  if (name == j->end() || !name->is_string()) return base::Error::make("page call: bad name");
  if (args == j->end() || !args->is_array()) return base::Error::make("page call: bad args");
  return PageCall{id->get<uint64_t>(), name->get<std::string>(), *args};
}

bool html_fits_webview(std::string_view html) {
  // Four characters for every three bytes, the last group padded.
  size_t encoded = (html.size() + 2) / 3 * 4;
  // With the 36-character prefix the limit is 2,097,116 characters. So 1,572,837 bytes (524,279
  // groups) fit, and one more byte makes 2,097,120.
  return encoded <= kWebViewUrlLimit - kWebViewDataPrefix.size();
}

}  // namespace tarnel::platform
