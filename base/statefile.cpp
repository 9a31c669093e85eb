/*
 * Owner-only state files and folders built on the os layer. make_private_dir walks up to the
 * nearest existing folder, then creates each missing level downward. The atomic writers choose a
 * temporary file, either a fixed sibling name or a unique name in the same folder, and
 * write_through writes it, syncs it, closes it and renames it over the target, removing the
 * temporary on any failure. read_file turns a missing-file error into one that matches
 * errNotExist, and ensure_private checks ownership and takes write access away from other users.
 */
#include "base/statefile.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include "os/os.h"

namespace base {

namespace fs = std::filesystem;

Error make_private_dir(const fs::path& path) {
  if (path.empty()) return Error::make("mkdir : empty path");
  // Walk up to the nearest existing ancestor, then create downwards.
  std::vector<fs::path> missing;
  fs::path p = path;
  // A path whose status cannot be read counts as missing. The walk stops at the first existing
  // path, which must be a folder, or at the top, where the parent is empty or equal to the path (a
  // root).
  for (;;) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (fs::exists(st)) {
      if (!fs::is_directory(st)) return os::path_error("mkdir", p, ENOTDIR);
      break;
    }
    missing.push_back(p);
    fs::path parent = p.parent_path();
    // For a relative "a/b/c", the parent of "a" is empty, so a, a/b and a/b/c are all queued.
    if (parent.empty() || parent == p) break;
    p = parent;
  }
  // Reverse order creates the shallowest folder first, so each parent exists before its child.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    Error e = os::make_dir_owner_only(*it);
    if (e) {
      // Another process may have made it meanwhile.
      std::error_code ec;
      if (fs::is_directory(*it, ec)) continue;
      return e;
    }
  }
  return Error();
}

Error write_private_in_place(const fs::path& path, BytesView data) {
  auto f = os::open_owner_only(path, os::kTruncate);
  if (!f.ok()) return f.error();
  Error e = f->write_all(data);
  Error c = f->close();
  // close runs even after a failed write; the write error wins over the close error.
  return e ? e : c;
}

namespace {

Error write_through(const fs::path& path, BytesView data, Result<os::File> f) {
  if (!f.ok()) return f.error();
  const fs::path tmp = f->path();
  Error e = f->write_all(data);
  // Each step runs only if the ones before it succeeded, except close, which always runs so the
  // handle is released; the first error is kept. The rename comes only after the data is synced.
  if (!e) e = f->sync();
  Error c = f->close();
  if (!e) e = c;
  if (!e) e = os::rename_replace(tmp, path);
  if (e) {
    (void)os::remove_file(tmp);
    return e;
  }
  return Error();
}

Result<os::File> unique_temp(const fs::path& path, std::string_view prefix, std::string_view suffix) {
  fs::path dir = path.parent_path();
  // A bare file name has an empty parent, so "." keeps the temporary in the same folder as the
  // target.
  if (dir.empty()) dir = ".";
  return os::create_temp_owner_only(dir, prefix, suffix);
}

}  // namespace

Error write_private_atomic(const fs::path& path, BytesView data, TempStyle style) {
  if (style == TempStyle::kSibling) {
    fs::path tmp = path;
    tmp += ".tmp";
    // The sibling name is fixed and opened with truncation, so a leftover from an earlier run is
    // overwritten.
    return write_through(path, data, os::open_owner_only(tmp, os::kTruncate));
  }
  return write_through(path, data, unique_temp(path, path.filename().string() + ".tmp-", ""));
}

Error write_private_atomic_as(const fs::path& path, BytesView data, std::string_view temp_prefix,
                              std::string_view temp_suffix) {
  return write_through(path, data, unique_temp(path, temp_prefix, temp_suffix));
}

Result<Bytes> read_file(const fs::path& path) {
  auto r = os::read_whole_file(path);
  // Only a not-exist errno is mapped; the message is kept and errNotExist is wrapped so that is()
  // matches it.
  if (!r.ok() && os::is_not_exist_errno(r.error().sys_errno()))
    return Error::wrapped(r.error().message(), errNotExist);
  return r;
}

Result<bool> ensure_private(const fs::path& path, bool is_dir) {
  auto o = os::ownership(path);
  if (!o) {
    if (os::is_not_exist_errno(o.error().sys_errno())) return false;
    return o.error();
  }
  if (!o->owned)
    return errorf("{}: owned by another user — refusing to use it; remove it or give it to this user",
                  path.string());
  // False when others already cannot write; true only after set_owner_only succeeds.
  if (!o->others_write) return false;
  if (auto e = os::set_owner_only(path, is_dir)) return e;
  return true;
}

}  // namespace base
