// Shell patterns for exclusions, conflict-copy names and the manifest walk.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/sync/service.h"

namespace tarnel {

namespace fs = std::filesystem;

namespace {

// The code point at s[i] and its length in bytes; a stray byte stands alone.
std::pair<char32_t, size_t> next_rune(std::string_view s, size_t i) {
  // The byte count comes from the lead byte: below 0x80 is 1, 110xxxxx is 2, 1110xxxx is 3,
  // 11110xxx is 4, and anything else stands alone.
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  if (i + n > s.size()) n = 1;
  // 0x7f >> n keeps the lead byte's payload bits. For "é" (C3 A9): n = 2 and 0xC3 & 0x1f = 3, then
  // (3 << 6) | 0x29 = 0xE9.
  char32_t r = n == 1 ? c : (c & (0x7f >> n));
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    // A bad continuation byte makes the lead byte stand alone, so any byte string still decodes
    // byte by byte.
    if ((cc & 0xc0) != 0x80) return {c, 1};
    r = (r << 6) | (cc & 0x3f);
  }
  return {r, n};
}

// One class "[...]" at p[i] ('[' already passed) against r: whether it
// matches, and where the pattern goes on; false for a malformed class.
bool match_class(std::string_view p, size_t& i, char32_t r, bool& matched) {
  bool negate = false;
  if (i < p.size() && (p[i] == '^' || p[i] == '!')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  for (;;) {
    if (i >= p.size()) return false;
    // A ']' right after '[' or the negation mark is a member, not the end: "[]a]" matches ']' or
    // 'a'.
    if (p[i] == ']' && !first) {
      ++i;
      break;
    }
    first = false;
    auto read_one = [&](char32_t& out) {
      if (i < p.size() && p[i] == '\\') ++i;
      if (i >= p.size()) return false;
      auto [c, n] = next_rune(p, i);
      out = c;
      i += n;
      return true;
    };
    char32_t lo = 0, hi = 0;
    if (!read_one(lo)) return false;
    hi = lo;
    // A '-' just before ']' is not a range, so "[a-]" matches 'a' or '-'; the next pass reads the
    // '-' as a member.
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      ++i;
      if (!read_one(hi)) return false;
    }
    if (lo <= r && r <= hi) hit = true;
  }
  matched = hit != negate;
  return true;
}

bool glob_at(std::string_view p, size_t pi, std::string_view s, size_t si) {
  while (pi < p.size()) {
    const char c = p[pi];
    if (c == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      if (pi == p.size()) return true;
      // Tries every split point, from matching nothing up to the whole remainder, backtracking
      // recursively.
      for (size_t k = si; k <= s.size(); ++k) {
        if (glob_at(p, pi, s, k)) return true;
        if (k == s.size()) break;
      }
      return false;
    }
    if (si >= s.size()) return false;
    auto [r, n] = next_rune(s, si);
    if (c == '?') {
      ++pi;
    } else if (c == '[') {
      ++pi;
      bool m = false;
      if (!match_class(p, pi, r, m) || !m) return false;
    } else {
      // A backslash makes the next character literal; a backslash at the pattern's end matches
      // itself.
      if (c == '\\' && pi + 1 < p.size()) ++pi;
      auto [pr, pn] = next_rune(p, pi);
      if (pr != r) return false;
      pi += pn;
    }
    // Advances by one decoded character, so '?' and classes consume a whole multibyte character.
    si += n;
  }
  return si == s.size();
}

void walk(const fs::path& dir, const std::string& prefix, const std::vector<std::string>& patterns,
          std::vector<SyncManifestEntry>& out, base::Error& first_err) {
  std::error_code ec;
  std::vector<fs::directory_entry> kids;
  // A listing error keeps the entries read before it. Only the first error of the whole walk is
  // recorded.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) kids.push_back(*it);
  if (ec && !first_err) first_err = base::Error::system("walk " + dir.string() + ": " + ec.message(), ec.value());
  // Sorting by name keeps manifest order the same from run to run.
  std::sort(kids.begin(), kids.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().generic_string() < b.path().filename().generic_string();
  });
  for (const auto& k : kids) {
    const std::string rel = prefix + k.path().filename().generic_string();
    // An excluded folder is not entered, so nothing beneath it is listed.
    if (is_hidden_or_excluded(rel, patterns)) continue;
    std::error_code sec;
    // symlink_status does not follow links, so a symlink is neither a directory nor a regular file
    // and is skipped.
    const auto st = k.symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      walk(k.path(), rel + "/", patterns, out, first_err);
    } else if (fs::is_regular_file(st)) {
      std::error_code e1, e2;
      const auto size = k.file_size(e1);
      const auto t = k.last_write_time(e2);
      if (e1 || e2) continue;
      // Modification times become Unix seconds, floored.
      const auto sys = std::chrono::file_clock::to_sys(t);
      const int64_t mtime = std::chrono::floor<std::chrono::seconds>(sys.time_since_epoch()).count();
      out.push_back({rel, static_cast<int64_t>(size), mtime, {}});
    }
  }
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view name) { return glob_at(pattern, 0, name, 0); }

bool is_hidden_or_excluded(std::string_view rel, const std::vector<std::string>& patterns) {
  std::string p(rel);
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t at = 0;
  // Checks each '/'-separated element. Empty elements, from "a//b" or a trailing '/', are skipped.
  while (at <= p.size()) {
    size_t end = p.find('/', at);
    if (end == std::string::npos) end = p.size();
    std::string_view el(p.data() + at, end - at);
    if (!el.empty()) {
      // "a/.git/x" is hidden through ".git", and any element holding ".conflict-" after some
      // prefix is excluded.
      if (el.front() == '.' || glob_match("*.conflict-*", el)) return true;
      for (const auto& pat : patterns)
        if (glob_match(pat, el)) return true;
    }
    at = end + 1;
  }
  return false;
}

std::vector<SyncManifestEntry> build_manifest(const std::string& folder, const std::vector<std::string>& patterns,
                                              base::Error* walk_err) {
  std::vector<SyncManifestEntry> out;
  base::Error err;
  walk(fs::path(folder).lexically_normal(), "", patterns, out, err);
  if (walk_err) *walk_err = err;
  return out;
}

std::string conflict_copy_name(std::string_view rel, std::string_view host, base::SysTime now) {
  const size_t slash = rel.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  // The last dot splits the extension: "archive.tar.gz" gives "archive.tar" and ".gz", and
  // ".bashrc" gives an empty stem.
  const size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  std::string h(host);
  // Removes every ".local" in the host name, so "studio.local" becomes "studio" and the copy is
  // "dir/stem.conflict-studio-<local stamp>.ext".
  for (size_t at; (at = h.find(".local")) != std::string::npos;) h.erase(at, 6);
  if (h.empty()) h = "thismac";
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const std::string stamp = fmt::format("{:%Y%m%d-%H%M%S}", fmt::localtime(t));
  return fmt::format("{}{}.conflict-{}-{}{}", dir, stem, h, stamp, ext);
}

}  // namespace tarnel
