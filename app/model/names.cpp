/*
 * Turns user text into the program's record names: codes lose their separators, paths become
 * folder display names, ids come from random bytes, and UniqueNames keeps a lower-cased set of
 * names so that clashes in one folder get numbered.
 */
#include "app/model/names.h"

#include <fmt/format.h>
#include <sodium.h>

#include "base/bytes.h"
#include "base/encoding.h"

namespace tarnel::app {

namespace {

std::string_view trim_separators(std::string_view s) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  while (!s.empty() && sep(s.front())) s.remove_prefix(1);
  while (!s.empty() && sep(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string normalize_connecting_code(std::string_view code) {
  std::string out;
  for (char c : base::trim_ascii_space(code))
    if (c != '-' && c != ' ' && c != '\t') out += c;
  return out;
}

std::string share_display_name(std::string_view path) {
  std::string_view p = base::trim_ascii_space(path);
  // Only a bare drive matches: "C:", "c:\" or "E:/". "C:x" or "ab:" fall through and come back
  // whole from the last-element rule below.
  if ((p.size() == 2 && p[1] == ':') || (p.size() == 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/'))) {
    char d = p[0];
    if (d >= 'a' && d <= 'z') d = static_cast<char>(d - 'a' + 'A');
    return std::string(1, d) + " drive";
  }
  std::string_view t = trim_separators(p);
  size_t cut = t.find_last_of("/\\");
  std::string_view last = trim_separators(cut == std::string_view::npos ? t : t.substr(cut + 1));
  if (last.empty() || last == ".") return "Shared folder";
  return std::string(last);
}

std::string new_id() {
  // Nine bytes are a multiple of three, so the base64 has no padding and is always 12 characters.
  uint8_t raw[9];
  randombytes_buf(raw, sizeof raw);
  return base::base64_url_encode(base::BytesView(raw, sizeof raw));
}

bool UniqueNames::taken(std::string_view name) const { return folded_.count(base::lower_ascii(name)) != 0; }

std::string UniqueNames::take(std::string_view name) {
  if (folded_.insert(base::lower_ascii(name)).second) return std::string(name);
  const size_t dot = name.rfind('.');
  // A leading dot, as in ".bashrc", marks no extension, so the number goes at the end: ".BASHRC
  // (2)".
  const size_t cut = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
  const std::string_view stem = name.substr(0, cut), ext = name.substr(cut);
  // A candidate is stored only when it is free, so "dup.txt", "dup.txt", "DUP.txt" give "dup.txt",
  // "dup (2).txt", "DUP (3).txt".
  for (uint64_t n = 2;; ++n) {
    std::string next = fmt::format("{} ({}){}", stem, n, ext);
    if (folded_.insert(base::lower_ascii(next)).second) return next;
  }
}

}  // namespace tarnel::app
