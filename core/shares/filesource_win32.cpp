// OsFileSource on Windows: the mapped path is checked as everywhere, then used
// as it is, and every handle opened on it is checked again by its final path
// (GetFinalPathNameByHandle) against the share. Reparse points (symbolic links,
// junctions, mount points) are never entered when a tree is removed.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>

#include "core/shares/filesource.h"
#include "core/shares/filesource_internal.h"
#include "os/os.h"

namespace tarnel {

using namespace filesource_internal;

namespace {

// Converts UTF-8 to UTF-16 in two calls: the first, with no buffer, returns the count of wide
// characters needed, and the second fills a string of that size. An empty input returns at once,
// before the sizing call.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
// Does the reverse of widen, UTF-16 to UTF-8, with the same sizing call and then a filling call.
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}
// Turns Win32 separators into "/", so final paths can be compared with the "/"-joined paths that
// join_path and rel_under work on.
std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace

// Marks the paths of this build as Windows paths for the shared filesource_internal code.
const bool filesource_internal::kWindowsPaths = true;

// Only ERROR_ACCESS_DENIED counts as a permission failure; any other Win32 code is reported as it
// is.
bool filesource_internal::is_permission_errno(int err) { return err == ERROR_ACCESS_DENIED; }

// No Windows error number is read as unsupported: such failures answer as
// failures.
bool filesource_internal::is_unsupported_errno(int err) { return false; }

namespace {

// Where an open handle really leads, as the file system spells it, "/"
// separated, without the "\\?\" prefix; empty when it cannot be told.
std::string final_path(HANDLE h) {
  // A first try uses 1024 wide characters. When the buffer is too small, GetFinalPathNameByHandleW
  // returns the length it needs, and the buffer is grown to one more than that before the second
  // call.
  std::wstring buf(1024, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  // Zero means the call failed, and a length still past the buffer means the path grew between the
  // two calls. Both give the empty string, which callers treat as "cannot be told". On success n
  // leaves out the terminator, so the resize drops the trailing nulls.
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  std::string r = slashes(narrow(buf));
  // After slashes the prefix reads "//?/". For example "\\?\UNC\srv\sh\x" becomes "//srv/sh/x" (8
  // characters cut, "//" put back), and "\\?\C:\x" becomes "C:/x".
  if (r.starts_with("//?/UNC/"))
    r = "//" + r.substr(8);
  else if (r.starts_with("//?/"))
    r = r.substr(4);
  return r;
}

}  // namespace

// Opens the path with no access rights and with FILE_FLAG_BACKUP_SEMANTICS, so folders open too
// and a link is followed to its target, whose final path is the result. When nothing is found
// there, the path's own attributes tell a link that leads nowhere (a reparse point that exists)
// apart from a plain missing entry. Any other open failure gives kFailed.
Resolution filesource_internal::resolve_links(const std::string& p) {
  HANDLE h = ::CreateFileW(widen(p).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
      DWORD a = ::GetFileAttributesW(widen(p).c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) return {Resolution::kDanglingLink, {}};
      return {Resolution::kMissing, {}};
    }
    return {Resolution::kFailed, {}};
  }
  std::string r = final_path(h);
  ::CloseHandle(h);
  // A handle whose final path cannot be read is a failure, never a resolution to an empty path.
  if (r.empty()) return {Resolution::kFailed, {}};
  return {Resolution::kResolved, r};
}

namespace {

// "." in dir or name means that part is absent. Root R with dir "a" and name "c" gives
// join_path(join_path(R, "a"), "c"), and dir "." with name "." gives R itself.
std::string on_disk(const std::string& root, const Mapped& m) {
  std::string dir = m.dir == "." ? root : join_path(root, m.dir);
  return m.name == "." ? dir : join_path(dir, m.name);
}

// Reads GetLastError at once, so it must be called straight after the failing Win32 call, before
// any other call can overwrite the code.
base::Error last_error(std::string_view op, const std::string& path) {
  return sys_error(op, path, static_cast<int>(::GetLastError()));
}

// FILETIME counts 100-nanosecond ticks since 1601. Subtracting the ticks from 1601 to 1970 and
// dividing by 10^7 gives Unix seconds, so 116444736000000000 + 10000000 ticks gives 1.
int64_t unix_from_filetime(FILETIME ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  return static_cast<int64_t>((u.QuadPart - 116444736000000000ULL) / 10000000ULL);
}

// Closes the handle when it leaves scope, so every early return in the callers releases it.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// The path was checked before it was opened; what the handle leads to is
// checked again, so a link put in its way meanwhile leads nowhere. A final
// path that cannot be told is refused too.
base::Error confined(const Handle& f, const std::string& root) {
  // The handle is checked by where it really leads, so a path that was fine when mapped but now
  // runs through a link out of the root is refused with errPermission.
  std::string p = final_path(f.h);
  if (p.empty() || !rel_under(root, p)) return errPermission;
  return {};
}

// follow: a link at the end is followed; otherwise the entry itself is described.
base::Result<FileEntry> entry_of(const std::string& root, const std::string& path, std::string name, bool follow,
                                 std::string_view op) {
  Handle f;
  // Without follow, FILE_FLAG_OPEN_REPARSE_POINT opens the link itself. list then describes a link
  // as an entry of the share, and no confinement check is needed because the entry lies inside.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  f.h = ::CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, flags, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return last_error(op, path);
  if (follow)
    if (auto e = confined(f, root)) return e;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(f.h, &info)) return last_error(op, path);
  // Joins the two 32-bit halves of the size: high 1 and low 5 give 4294967301.
  int64_t size = (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return file_entry(std::move(name), size, (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                   unix_from_filetime(info.ftLastWriteTime));
}

base::Result<std::vector<std::string>> dir_names(const std::string& path, std::string_view op) {
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW(widen(path + "/*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return last_error(op, path);
  std::vector<std::string> names;
  do {
    std::string n = narrow(fd.cFileName);
    if (n != "." && n != "..") names.push_back(std::move(n));
  } while (::FindNextFileW(h, &fd));
  // Read before FindClose, which could overwrite the last error.
  DWORD e = ::GetLastError();
  ::FindClose(h);
  if (e != ERROR_NO_MORE_FILES) return sys_error(op, path, static_cast<int>(e));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// An entry that cannot be described (gone meanwhile, or refused) is skipped rather than failing
// the whole listing. Entries are described without following links, so a link out shows up as an
// entry but is never entered.
base::Result<std::vector<FileEntry>> OsFileSource::list(std::string_view rel) {
  auto m = map_path(root_, rel, false);
  if (!m) return m.error();
  std::string p = on_disk(root_, *m);
  auto names = dir_names(p, "open");
  if (!names) return names.error();
  std::vector<FileEntry> entries;
  for (auto& n : *names) {
    auto e = entry_of(root_, join_path(p, n), n, false, "lstat");
    if (e) entries.push_back(std::move(*e));
  }
  return entries;
}

// Follows a final link and checks where it leads, so stat on a link out answers errPermission. The
// entry is named by the last part of the joined path.
base::Result<FileEntry> OsFileSource::stat(std::string_view rel) {
  auto m = map_path(root_, rel, false);
  if (!m) return m.error();
  return entry_of(root_, on_disk(root_, *m), base_of(m->joined), true, "stat");
}

// Each ReadFile gives its absolute offset through OVERLAPPED, and each chunk is capped at 1 GiB so
// the count fits a DWORD. Reading stops at end of file (n == 0 or ERROR_HANDLE_EOF) and returns
// what it got: a 3-byte file read into a 10-byte buffer returns 3.
base::Result<size_t> OsFileSource::read_into(std::string_view rel, int64_t off, base::MutBytesView buf) {
  auto m = map_path(root_, rel, false);
  if (!m) return m.error();
  if (off < 0) return os::path_error("read", m->joined, ERROR_INVALID_PARAMETER);
  Handle f;
  f.h = ::CreateFileW(widen(on_disk(root_, *m)).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return last_error("open", m->joined);
  if (auto e = confined(f, root_)) return e;
  size_t got = 0;
  while (got < buf.size()) {
    OVERLAPPED ov{};
    // The absolute offset is split into the low and high DWORDs that OVERLAPPED takes.
    uint64_t at = static_cast<uint64_t>(off) + got;
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - got, 1u << 30));
    if (!::ReadFile(f.h, buf.data() + got, want, &n, &ov)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return last_error("read", m->joined);
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

// OPEN_ALWAYS creates a missing file. The handle is checked by its final path before any byte is
// written. If WriteFile fails partway, the bytes already written are returned along with the
// error.
WriteResult OsFileSource::write(std::string_view rel, int64_t off, base::BytesView data) {
  auto m = map_path(root_, rel, false);
  if (!m) return {0, m.error()};
  if (off < 0) return {0, os::path_error("write", m->joined, ERROR_INVALID_PARAMETER)};
  Handle f;
  f.h = ::CreateFileW(widen(on_disk(root_, *m)).c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return {0, last_error("open", m->joined)};
  if (auto e = confined(f, root_)) return {0, e};
  size_t put = 0;
  while (put < data.size()) {
    OVERLAPPED ov{};
    uint64_t at = static_cast<uint64_t>(off) + put;
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    if (!::WriteFile(f.h, data.data() + put, static_cast<DWORD>(data.size() - put), &n, &ov))
      return {static_cast<int>(put), last_error("write", m->joined)};
    put += n;
  }
  return {static_cast<int>(put), {}};
}

// Walks the path from the root one element at a time, creating each folder. A folder that already
// exists is passed over, while an existing file of that name fails the call. For "a/b/c" with "a"
// present, "b" and "c" are created. rel_path rebuilds dir and name while leaving out a "." part.
base::Error OsFileSource::mkdir(std::string_view rel) {
  auto m = map_path(root_, rel, false);
  if (!m) return m.error();
  std::string built = root_;
  std::string rel_path = m->dir == "." ? m->name : (m->name == "." ? m->dir : m->dir + "/" + m->name);
  for (const auto& el : split_rel(rel_path)) {
    built = join_path(built, el);
    if (::CreateDirectoryW(widen(built).c_str(), nullptr)) continue;
    DWORD e = ::GetLastError();
    DWORD a = ::GetFileAttributesW(widen(built).c_str());
    if (e == ERROR_ALREADY_EXISTS && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) continue;
    return sys_error("mkdir", built, static_cast<int>(e));
  }
  return {};
}

// The root itself is never removed. A file is tried first, then a folder. When RemoveDirectoryW
// answers ERROR_DIRECTORY (not a folder), the error from DeleteFileW is the one reported.
base::Error OsFileSource::remove(std::string_view rel) {
  auto m = map_path(root_, rel, true);
  if (!m) return m.error();
  if (m->is_root) return errPermission;
  std::wstring w = widen(on_disk(root_, *m));
  if (::DeleteFileW(w.c_str())) return {};
  DWORD e1 = ::GetLastError();
  if (::RemoveDirectoryW(w.c_str())) return {};
  DWORD e2 = ::GetLastError();
  return sys_error("remove", m->joined, static_cast<int>(e2 == ERROR_DIRECTORY ? e1 : e2));
}

base::Error OsFileSource::rename(std::string_view from, std::string_view to) {
  auto t = rename_targets(root_, from, to);
  if (!t) return t.error();
  const Mapped& a = t->from;
  const Mapped& b = t->to;
  // MOVEFILE_REPLACE_EXISTING lets an existing target file be replaced. The error names both
  // joined paths.
  if (!::MoveFileExW(widen(on_disk(root_, a)).c_str(), widen(on_disk(root_, b)).c_str(), MOVEFILE_REPLACE_EXISTING))
    return last_error("rename", a.joined + " " + b.joined);
  return {};
}

// Turns Unix seconds back into FILETIME ticks (0 gives 116444736000000000) and sets both the
// last-access and last-write times, leaving the creation time as it is.
base::Error OsFileSource::set_mod_time(std::string_view rel, int64_t unix_seconds) {
  auto m = map_path(root_, rel, false);
  if (!m) return m.error();
  Handle f;
  f.h = ::CreateFileW(widen(on_disk(root_, *m)).c_str(), FILE_WRITE_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return last_error("chtimes", m->joined);
  if (auto e = confined(f, root_)) return e;
  ULARGE_INTEGER u;
  u.QuadPart = static_cast<uint64_t>(unix_seconds) * 10000000ULL + 116444736000000000ULL;
  FILETIME ft{u.LowPart, u.HighPart};
  if (!::SetFileTime(f.h, nullptr, &ft, &ft)) return last_error("chtimes", m->joined);
  return {};
}

base::Error OsFileSource::truncate(std::string_view rel, int64_t size) {
  auto m = map_path(root_, rel, false);
  if (!m) return m.error();
  std::wstring w = widen(on_disk(root_, *m));
  DWORD a = ::GetFileAttributesW(w.c_str());
  // A missing path or a folder answers success and nothing changes.
  if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY)) return {};
  if (size < 0) return os::path_error("truncate", m->joined, ERROR_INVALID_PARAMETER);
  Handle f;
  f.h = ::CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return last_error("truncate", m->joined);
  if (auto e = confined(f, root_)) return e;
  // Setting the end of file cuts a longer file or extends a shorter one to exactly size bytes.
  FILE_END_OF_FILE_INFO eof;
  eof.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(f.h, FileEndOfFileInfo, &eof, sizeof eof)) return last_error("truncate", m->joined);
  return {};
}

namespace {

// Whether the folder at q is reached through a link: its final path is not
// its parent's final path and its own name. wine marks a Unix link to a folder
// as a reparse point but one to a file as a plain file, so the attribute alone
// may not tell.
bool through_link(const std::string& q) {
  // Each path is opened following links and read back by its final path. If either cannot be
  // opened, the folder counts as reached through a link. Example: q "R/t/sub/to-out" has parent
  // "R/t/sub"; a final path of "B/outside" differs from "R/t/sub/to-out", so it is a link.
  auto final_of = [](const std::string& p) {
    Handle f;
    f.h = ::CreateFileW(widen(p).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return f.h == INVALID_HANDLE_VALUE ? std::string() : final_path(f.h);
  };
  std::string self = final_of(q), parent = final_of(q.substr(0, q.rfind('/')));
  return self.empty() || parent.empty() || self != join_path(parent, base_of(q));
}

class WinTreeFs : public TreeFs {
 public:
  // A missing entry answers Entry{} with exists false, not an error, so a removal racing another
  // ends quietly. A folder is marked as a link if it is a reparse point or if its final path shows
  // a link.
  base::Result<Entry> entry(const std::string& p) override {
    DWORD a = ::GetFileAttributesW(widen(p).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
      DWORD e = ::GetLastError();
      if (os::is_not_exist_errno(static_cast<int>(e))) return Entry{};
      return sys_error("unlinkat", p, static_cast<int>(e));
    }
    Entry out;
    out.exists = true;
    out.is_dir = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.is_link = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (out.is_dir && through_link(p));
    return out;
  }
  base::Result<std::vector<std::string>> names(const std::string& dir) override { return dir_names(dir, "open"); }
  int remove_dir(const std::string& p) override { return outcome(::RemoveDirectoryW(widen(p).c_str())); }
  int remove_file(const std::string& p) override { return outcome(::DeleteFileW(widen(p).c_str())); }

 private:
  // Returns 0 on success, and also when the entry is already gone; otherwise the raw Win32 code.
  static int outcome(BOOL ok) {
    if (ok) return 0;
    int e = static_cast<int>(::GetLastError());
    return os::is_not_exist_errno(e) ? 0 : e;
  }
};

}  // namespace

// Maps the target and hands the walk to remove_tree_with. WinTreeFs marks links, so the walk
// removes a link as an entry rather than entering it.
base::Error OsFileSource::remove_tree(std::string_view rel) {
  auto m = tree_target(root_, rel);
  if (!m) return m.error();
  WinTreeFs fs;
  return remove_tree_with(fs, on_disk(root_, *m));
}

}  // namespace tarnel
