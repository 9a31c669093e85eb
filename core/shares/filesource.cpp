/*
 * Maps share-relative paths onto a folder on disk and refuses those that would leave it, and also
 * turns file entries into JSON and back and sorts errors into permission, not-exist and
 * unsupported. A path is cleaned as text by clean_rel, refused if it still climbs above the share,
 * joined to the root, then given to link_test, which resolves its links and requires the result to
 * stay under the root. map_path, tree_target and rename_targets build on this to give the joined
 * path plus a folder and name relative to the share. remove_tree_with deletes depth-first through
 * a TreeFs.
 */
#include "core/shares/filesource.h"

#include <algorithm>
#include <optional>

#include "base/jsonx.h"
#include "core/shares/filesource_internal.h"
#include "os/os.h"

namespace tarnel {

using namespace filesource_internal;

// Matches the errPermission sentinel or a system errno the platform treats as a permission error;
// an errno of 0 means none was recorded and is never tested. The two checks below follow the same
// pattern.
bool is_permission(const base::Error& e) {
  if (is(e, errPermission)) return true;
  int n = e.sys_errno();
  return n != 0 && is_permission_errno(n);
}

bool is_not_exist(const base::Error& e) {
  if (is(e, errNotExist)) return true;
  int n = e.sys_errno();
  return n != 0 && os::is_not_exist_errno(n);
}

bool is_unsupported(const base::Error& e) {
  if (is(e, errUnsupported)) return true;
  int n = e.sys_errno();
  return n != 0 && is_unsupported_errno(n);
}

bool operator==(const FileEntry& a, const FileEntry& b) {
  return a.name == b.name && a.size == b.size && a.is_dir == b.is_dir && a.mod_unix == b.mod_unix;
}

FileEntry file_entry(std::string name, int64_t size, bool is_dir, int64_t mod_unix) {
  return FileEntry{std::move(name), size, is_dir, mod_unix};
}

// Asks read for at most buf.size() bytes, capped at INT32_MAX because read takes an int, then
// copies no more than the buffer holds: a 10-byte buffer and a 4-byte reply give 4.
base::Result<size_t> FileSource::read_into(std::string_view rel, int64_t off, base::MutBytesView buf) {
  auto data = read(rel, off, static_cast<int>(std::min<size_t>(buf.size(), INT32_MAX)));
  if (!data) return data.error();
  size_t n = std::min(data->size(), buf.size());
  std::copy_n(data->begin(), n, buf.begin());
  return n;
}

// The base source answers errUnsupported for these three, which is_unsupported recognises.
base::Error FileSource::set_mod_time(std::string_view, int64_t) { return errUnsupported; }
base::Error FileSource::remove_tree(std::string_view) { return errUnsupported; }
base::Error FileSource::truncate(std::string_view, int64_t) { return errUnsupported; }

namespace {

base::json entry_json(const FileEntry& e) {
  base::json j = base::json::object();
  j["name"] = e.name;
  j["size"] = e.size;
  j["isDir"] = e.is_dir;
  j["modUnix"] = e.mod_unix;
  return j;
}

// All four fields must be present with their types; the first getter error is returned as is.
base::Result<FileEntry> entry_from(const base::json& j) {
  if (!j.is_object()) return base::Error::make("file entry: not an object");
  auto name = base::get_string_ci(j, "name");
  if (!name) return name.error();
  auto size = base::get_int_ci(j, "size");
  if (!size) return size.error();
  auto dir = base::get_bool_ci(j, "isDir");
  if (!dir) return dir.error();
  auto mod = base::get_int_ci(j, "modUnix");
  if (!mod) return mod.error();
  return FileEntry{std::move(*name), *size, *dir, *mod};
}

}  // namespace

std::string file_entry_json(const FileEntry& e) { return base::dump_json(entry_json(e)); }

std::string file_entries_json(const std::vector<FileEntry>& entries) {
  base::json a = base::json::array();
  for (const auto& e : entries) a.push_back(entry_json(e));
  return base::dump_json(a);
}

base::Result<FileEntry> parse_file_entry(std::string_view json) {
  auto j = base::parse_json(json);
  if (!j) return j.error();
  return entry_from(*j);
}

// One bad element fails the whole list; an empty array gives an empty vector.
base::Result<std::vector<FileEntry>> parse_file_entries(std::string_view json) {
  auto j = base::parse_json(json);
  if (!j) return j.error();
  if (!j->is_array()) return base::Error::make("file list: not an array");
  std::vector<FileEntry> out;
  out.reserve(j->size());
  for (const auto& el : *j) {
    auto e = entry_from(el);
    if (!e) return e.error();
    out.push_back(std::move(*e));
  }
  return out;
}

// Cleans as text only, touching no disk: empty and "." elements go, ".." removes the element
// before it, and a ".." at the top is dropped in a rooted path but kept in a relative one.
// "a/./b/../c" gives "a/c", "/../x" gives "/x", "../a/.." gives "..", and "" gives ".".
std::string clean_slash_path(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  // Running to i == p.size() takes the text after the last slash as the final element; a trailing
  // slash yields an empty element, which is skipped.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A run of leading ".." in a relative path is kept, so "../../a" stays as it is.
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!rooted)
        out.push_back(el);
      continue;
    }
    out.push_back(el);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  return r.empty() ? "." : r;
}

// ---------------------------------------------------------------------------
// Path mapping. Paths on disk are kept with "/" separators (Windows accepts
// them); a share-relative path is cleaned on its own and refused when it climbs
// above the shared folder, then joined to the root and checked against links.

namespace filesource_internal {

namespace {

bool is_volume_root(std::string_view p) {
  return p == "/" || (p.size() == 3 && p[1] == ':' && p[2] == '/');
}

// The folder holding p ("/a" → "/", "C:/a" → "C:/"); p itself at the top.
std::string dir_of(const std::string& p) {
  if (is_volume_root(p)) return p;
  size_t i = p.rfind('/');
  if (i == std::string::npos) return p;
  if (i == 0) return "/";
  // "C:/a" gives "C:/" rather than "C:", keeping the parent a volume root; link_test stops
  // climbing when dir_of returns its argument.
  if (i == 2 && p[1] == ':') return p.substr(0, 3);
  return p.substr(0, i);
}

// Exact, on Windows too: both sides are final paths as the file system spells
// them, and a folder may hold names differing only in case (wine on Linux, or a
// folder made case-sensitive), so "SHARE" beside "share" is another folder.
bool same_path_text(std::string_view a, std::string_view b) { return a == b; }

}  // namespace

// Gives "." for the root itself, else the rest after root plus one slash: with root "/srv/share",
// "/srv/share/a/b" gives "a/b" while "/srv/shared/x" gives nullopt.
std::optional<std::string> rel_under(const std::string& root, const std::string& p) {
  if (same_path_text(root, p)) return std::string(".");
  std::string prefix = root.ends_with('/') ? root : root + "/";
  if (p.size() > prefix.size() && same_path_text(std::string_view(p).substr(0, prefix.size()), prefix))
    return p.substr(prefix.size());
  return std::nullopt;
}


std::string base_of(const std::string& p) {
  if (is_volume_root(p)) return p;
  size_t i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

// A "." rel is the root itself, and a root already ending in "/" ("/" or "C:/") gets no second
// slash.
std::string join_path(const std::string& root, const std::string& rel) {
  if (rel == ".") return root;
  return root.ends_with('/') ? root + rel : root + "/" + rel;
}

// Drops empty and "." elements but keeps "..": "a//./b/.." gives a, b, "..".
std::vector<std::string> split_rel(const std::string& rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string el = rel.substr(i, j - i);
    i = j + 1;
    if (!el.empty() && el != ".") out.push_back(std::move(el));
  }
  return out;
}

// A not-exist errno is wrapped around errNotExist, so is_not_exist matches it by sentinel as well
// as by errno.
base::Error sys_error(std::string_view op, const std::string& path, int err) {
  if (os::is_not_exist_errno(err))
    return base::Error::wrapped(fmt::format("{} {}: {}", op, path, os::errno_text(err)), errNotExist);
  return os::path_error(op, path, err);
}



namespace {

// The link test: every link in p resolved, walking up to the nearest existing
// ancestor when p does not exist yet, must stay inside root. Gives the resolved
// path relative to root (nullopt when it could not be resolved), or errPermission.
base::Result<std::optional<std::string>> link_test(const std::string& root, const std::string& p) {
  // suffix gathers the trailing names that do not exist yet, in order, while cur climbs to an
  // ancestor that does.
  std::string cur = p, suffix;
  for (;;) {
    Resolution r = resolve_links(cur);
    switch (r.kind) {
      case Resolution::kResolved: {
        std::string full = suffix.empty() ? r.path : join_path(r.path, suffix);
        auto rel = rel_under(root, full);
        // The resolved path is what is judged, so a lexically inside path whose link leads out is
        // refused; rel_under compares text exactly, so root must be spelled as resolved paths are,
        // and new_os_source resolves the folder when it can.
        if (!rel) return errPermission;
        return std::optional<std::string>(*rel);
      }
      case Resolution::kFailed:
        return std::optional<std::string>();
      case Resolution::kDanglingLink:
        // A link whose target is missing can't be judged; it may lead anywhere.
        return errPermission;
      // Climbs one level: with "/r/a/b" missing, cur becomes "/r/a" and suffix "b"; if "/r/a" then
      // resolves to "/r/x", the full path is "/r/x/b", giving "x/b" under root "/r".
      case Resolution::kMissing: {
        std::string parent = dir_of(cur);
        // Reached a volume root or a slashless name without resolving anything: unresolved rather
        // than refused.
        if (parent == cur) return std::optional<std::string>();
        std::string name = base_of(cur);
        suffix = suffix.empty() ? name : name + "/" + suffix;
        cur = parent;
        break;
      }
    }
  }
}

}  // namespace

// A missing entry counts as removed, and a link to a folder is removed as a link without
// descending into it. The first failing child stops the walk, leaving its earlier siblings already
// deleted.
base::Error remove_tree_with(TreeFs& fs, const std::string& p) {
  auto e = fs.entry(p);
  if (!e) return e.error();
  if (!e->exists) return {};
  if (e->is_dir && !e->is_link) {
    auto names = fs.names(p);
    if (!names) return names.error();
    for (const auto& n : *names)
      if (auto err = remove_tree_with(fs, join_path(p, n))) return err;
  }
  int err = e->is_dir ? fs.remove_dir(p) : fs.remove_file(p);
  // When removing a link fails with the call matching its kind, the other call is tried and its
  // success clears the error.
  if (err && e->is_link && (e->is_dir ? fs.remove_file(p) : fs.remove_dir(p)) == 0) err = 0;
  if (err) return sys_error("unlinkat", p, err);
  return {};
}

namespace {

// "." gives "." and ".", "a" gives "." and "a", "a/b/c" gives "a/b" and "c".
void split_last(const std::string& rel, std::string& dir, std::string& name) {
  size_t i = rel.rfind('/');
  if (rel == ".") {
    dir = ".";
    name = ".";
  } else if (i == std::string::npos) {
    dir = ".";
    name = rel;
  } else {
    dir = rel.substr(0, i);
    name = rel.substr(i + 1);
  }
}

}  // namespace

namespace {

// A path element that Windows would not take as a plain name in the folder:
// a drive or an alternate data stream ("C:", "a:stream"), wildcards and the
// other characters Win32 reserves, a reserved device name with or without an
// extension ("CON", "nul.txt", "COM1"), or a name that Win32 trims of its
// trailing dots and blanks (and so would name another entry).
bool windows_refuses(std::string_view el) {
  // "." and ".." are left to the cleaning that follows in clean_rel.
  if (el == "." || el == "..") return false;
  for (unsigned char c : el)
    if (c < 0x20 || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') return true;
  if (el.ends_with('.') || el.ends_with(' ')) return true;
  // The stem runs to the first dot with trailing blanks trimmed, so "nul.txt" and "CON .log" both
  // reduce to a device name.
  std::string_view stem = el.substr(0, el.find('.'));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto d : kDevices)
    if (base::ascii_equal_fold(stem, d)) return true;
  // COM or LPT followed by one ASCII digit, in any letter case.
  if (stem.size() == 4 && (base::ascii_equal_fold(stem.substr(0, 3), "COM") || base::ascii_equal_fold(stem.substr(0, 3), "LPT")) &&
      stem[3] >= '0' && stem[3] <= '9')
    return true;
  // COM¹, LPT² …: the superscript digits, in UTF-8.
  if (stem.size() == 5 && (base::ascii_equal_fold(stem.substr(0, 3), "COM") || base::ascii_equal_fold(stem.substr(0, 3), "LPT")) &&
      static_cast<unsigned char>(stem[3]) == 0xC2 &&
      (stem[4] == '\xB9' || stem[4] == '\xB2' || stem[4] == '\xB3'))
    return true;
  return false;
}

}  // namespace

// Refuses a NUL anywhere; on Windows turns backslashes into slashes and checks each element before
// cleaning, so "a/CON/.." is refused though cleaning would drop CON. Leading slashes are stripped
// so "/etc/x" becomes "etc/x" inside the share, while "/a/../../b" cleans to "../b" and is
// refused.
std::optional<std::string> clean_rel(std::string_view rel_in) {
  if (rel_in.find('\0') != std::string_view::npos) return std::nullopt;
  std::string rel(rel_in);
  if (kWindowsPaths) std::replace(rel.begin(), rel.end(), '\\', '/');
  if (kWindowsPaths)
    for (const auto& el : split_rel(rel))
      if (windows_refuses(el)) return std::nullopt;
  size_t lead = rel.find_first_not_of('/');
  rel.erase(0, lead == std::string::npos ? rel.size() : lead);
  std::string clean = clean_slash_path(rel);
  if (clean == ".." || clean.starts_with("../")) return std::nullopt;
  return clean;
}

// link_test judges the whole joined path in either mode, so its refusal applies even when the
// entry itself is the target.
base::Result<Mapped> map_path(const std::string& root, std::string_view rel_in, bool entry_itself) {
  auto cleaned = clean_rel(rel_in);
  if (!cleaned) return errPermission;
  const std::string& clean = *cleaned;
  Mapped m;
  m.joined = join_path(root, clean);
  m.is_root = clean == ".";
  auto full = link_test(root, m.joined);
  if (!full) return full.error();
  if (m.is_root) {
    m.dir = ".";
    m.name = ".";
    return m;
  }
  // Following the final link: folder and name come from the resolved path, or from the lexical one
  // when it could not be resolved.
  if (!entry_itself) {
    split_last(full->value_or(clean), m.dir, m.name);
    return m;
  }
  // Acting on the entry itself: only its parent is resolved and the name stays as written, so a
  // final link is named as the link, not its target.
  std::string lex_dir, lex_name;
  split_last(clean, lex_dir, lex_name);
  auto parent = link_test(root, dir_of(m.joined));
  if (!parent) return parent.error();
  m.dir = parent->value_or(lex_dir);
  m.name = lex_name;
  return m;
}

base::Result<Mapped> tree_target(const std::string& root, std::string_view rel) {
  std::string r(rel);
  std::replace(r.begin(), r.end(), '\\', '/');
  // Backslashes are replaced on every platform here, and rooting before cleaning drops a top ".."
  // instead of keeping it, so "../x" becomes "x"; a path that cleans to the share itself ("",
  // "a/..") ends up empty and is refused.
  std::string c = clean_slash_path("/" + r);
  while (c.starts_with('/')) c.erase(0, 1);
  while (c.ends_with('/')) c.pop_back();
  if (c.empty() || c == ".") return errPermission;
  auto m = map_path(root, c, true);
  if (!m) return m.error();
  if (m->is_root) return errPermission;
  return m;
}

base::Result<RenameTargets> rename_targets(const std::string& root, std::string_view from, std::string_view to) {
  auto a = map_path(root, from, true);
  if (!a) return a.error();
  auto b = map_path(root, to, true);
  if (!b) return b.error();
  // Neither end of a rename may be the share root.
  if (a->is_root || b->is_root) return errPermission;
  return RenameTargets{std::move(*a), std::move(*b)};
}

}  // namespace filesource_internal

base::Result<std::string> OsFileSource::abs(std::string_view rel) const {
  // Follows a final link for the link test but returns the joined, unresolved path.
  auto m = map_path(root_, rel, false);
  if (!m) return m.error();
  return m->joined;
}

OsFileSource new_os_source(std::string_view folder) {
  std::string p(folder);
  if (kWindowsPaths) std::replace(p.begin(), p.end(), '\\', '/');
  Resolution r = resolve_links(p);
  // The folder resolved through its links when that works; otherwise its cleaned text, with a bare
  // "C:" given its slash so it names the drive root.
  if (r.kind == Resolution::kResolved) return OsFileSource(r.path);
  std::string c = clean_slash_path(p);
  if (kWindowsPaths && c.size() == 2 && c[1] == ':') c += '/';
  return OsFileSource(c, false);
}

base::Result<base::Bytes> OsFileSource::read(std::string_view rel, int64_t off, int count) {
  // A negative count is refused; the buffer is allocated at the full count up front and trimmed to
  // the bytes actually read.
  if (count < 0) return base::Error::make("read: negative count");
  base::Bytes buf(static_cast<size_t>(count));
  auto n = read_into(rel, off, buf);
  if (!n) return n.error();
  buf.resize(*n);
  return buf;
}

}  // namespace tarnel
