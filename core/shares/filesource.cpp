#include "core/shares/filesource.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif
#endif

#include "base/jsonx.h"
#include "os/os.h"

namespace tarnel {

bool is_permission(const base::Error& e) {
  if (is(e, errPermission)) return true;
  int n = e.sys_errno();
#ifdef _WIN32
  return n == ERROR_ACCESS_DENIED;
#else
  return n == EACCES || n == EPERM;
#endif
}

bool is_not_exist(const base::Error& e) {
  if (is(e, errNotExist)) return true;
  int n = e.sys_errno();
  return n != 0 && os::is_not_exist_errno(n);
}

bool operator==(const FileEntry& a, const FileEntry& b) {
  return a.name == b.name && a.size == b.size && a.is_dir == b.is_dir && a.mod_unix == b.mod_unix;
}

FileEntry file_entry(std::string name, int64_t size, bool is_dir, int64_t mod_unix) {
  return FileEntry{std::move(name), size, is_dir, mod_unix};
}

namespace {

base::json entry_json(const FileEntry& e) {
  base::json j = base::json::object();
  j["name"] = e.name;
  j["size"] = e.size;
  j["isDir"] = e.is_dir;
  j["modUnix"] = e.mod_unix;
  return j;
}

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

std::string clean_slash_path(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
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

namespace {

#ifdef _WIN32
constexpr bool kBackslashSeparates = true;
#else
constexpr bool kBackslashSeparates = false;
#endif

bool is_volume_root(std::string_view p) {
  return p == "/" || (p.size() == 3 && p[1] == ':' && p[2] == '/');
}

// The folder holding p ("/a" → "/", "C:/a" → "C:/"); p itself at the top.
std::string dir_of(const std::string& p) {
  if (is_volume_root(p)) return p;
  size_t i = p.rfind('/');
  if (i == std::string::npos) return p;
  if (i == 0) return "/";
  if (i == 2 && p[1] == ':') return p.substr(0, 3);
  return p.substr(0, i);
}

std::string base_of(const std::string& p) {
  if (is_volume_root(p)) return p;
  size_t i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

bool same_path_text(std::string_view a, std::string_view b) {
#ifdef _WIN32
  return base::ascii_equal_fold(a, b);
#else
  return a == b;
#endif
}

// p relative to root, lexically: "." for root itself, nullopt outside it.
std::optional<std::string> rel_under(const std::string& root, const std::string& p) {
  if (same_path_text(root, p)) return std::string(".");
  std::string prefix = root.ends_with('/') ? root : root + "/";
  if (p.size() > prefix.size() && same_path_text(std::string_view(p).substr(0, prefix.size()), prefix))
    return p.substr(prefix.size());
  return std::nullopt;
}

std::string join_path(const std::string& root, const std::string& rel) {
  if (rel == ".") return root;
  return root.ends_with('/') ? root + rel : root + "/" + rel;
}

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

// Error texts name the mapped path, as the system's own messages do. A missing
// path also matches errNotExist.
base::Error sys_error(std::string_view op, const std::string& path, int err) {
  if (os::is_not_exist_errno(err))
    return base::Error::wrapped(fmt::format("{} {}: {}", op, path, os::errno_text(err)), errNotExist);
  return os::path_error(op, path, err);
}

// What resolving every link in a path gave.
struct Resolution {
  enum Kind { kResolved, kMissing, kFailed, kDanglingLink } kind = kFailed;
  std::string path;  // kResolved: the resolved path
};
Resolution resolve_links(const std::string& p);

#ifdef _WIN32
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}
std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

Resolution resolve_links(const std::string& p) {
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
  std::wstring buf(1024, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  ::CloseHandle(h);
  if (n == 0 || n >= buf.size()) return {Resolution::kFailed, {}};
  buf.resize(n);
  std::string r = slashes(narrow(buf));
  if (r.starts_with("//?/UNC/"))
    r = "//" + r.substr(8);
  else if (r.starts_with("//?/"))
    r = r.substr(4);
  return {Resolution::kResolved, r};
}
#else
Resolution resolve_links(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r) {
    std::string s(r);
    std::free(r);
    return {Resolution::kResolved, s};
  }
  if (errno != ENOENT) return {Resolution::kFailed, {}};
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {Resolution::kDanglingLink, {}};
  return {Resolution::kMissing, {}};
}
#endif

// The link test: every link in p resolved, walking up to the nearest existing
// ancestor when p does not exist yet, must stay inside root. Gives the resolved
// path relative to root (nullopt when it could not be resolved), or errPermission.
base::Result<std::optional<std::string>> link_test(const std::string& root, const std::string& p) {
  std::string cur = p, suffix;
  for (;;) {
    Resolution r = resolve_links(cur);
    switch (r.kind) {
      case Resolution::kResolved: {
        std::string full = suffix.empty() ? r.path : join_path(r.path, suffix);
        auto rel = rel_under(root, full);
        if (!rel) return errPermission;
        return std::optional<std::string>(*rel);
      }
      case Resolution::kFailed:
        return std::optional<std::string>();
      case Resolution::kDanglingLink:
        // A link whose target is missing can't be judged; it may lead anywhere.
        return errPermission;
      case Resolution::kMissing: {
        std::string parent = dir_of(cur);
        if (parent == cur) return std::optional<std::string>();
        std::string name = base_of(cur);
        suffix = suffix.empty() ? name : name + "/" + suffix;
        cur = parent;
        break;
      }
    }
  }
}

// A path as the operations use it: the folder to walk to (relative to the root,
// links already resolved where they could be) and the last element there.
struct Mapped {
  std::string joined;  // root joined with the cleaned path, for messages
  std::string dir;     // relative to root; "." for the root
  std::string name;    // "." when the path is the root itself
  bool is_root = false;
};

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

// entry_itself: the operation acts on the last element as it is (remove, rename),
// so a link there is not resolved; otherwise links are followed to the end.
// The share-relative path cleaned lexically ("." for the root), or nullopt when
// it climbs out of the root. Leading separators go: "/" is the root, and more
// of them merge away when the path is joined to the root.
std::optional<std::string> clean_rel(std::string_view rel_in) {
  if (rel_in.find('\0') != std::string_view::npos) return std::nullopt;
  std::string rel(rel_in);
  if (kBackslashSeparates) std::replace(rel.begin(), rel.end(), '\\', '/');
  size_t lead = rel.find_first_not_of('/');
  rel.erase(0, lead == std::string::npos ? rel.size() : lead);
  std::string clean = clean_slash_path(rel);
  if (clean == ".." || clean.starts_with("../")) return std::nullopt;
  return clean;
}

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
  if (!entry_itself) {
    split_last(full->value_or(clean), m.dir, m.name);
    return m;
  }
  std::string lex_dir, lex_name;
  split_last(clean, lex_dir, lex_name);
  auto parent = link_test(root, dir_of(m.joined));
  if (!parent) return parent.error();
  m.dir = parent->value_or(lex_dir);
  m.name = lex_name;
  return m;
}

// What remove_tree removes: an entry below the root, never the root itself.
base::Result<Mapped> tree_target(const std::string& root, std::string_view rel) {
  std::string r(rel);
  std::replace(r.begin(), r.end(), '\\', '/');
  std::string c = clean_slash_path("/" + r);
  while (c.starts_with('/')) c.erase(0, 1);
  while (c.ends_with('/')) c.pop_back();
  if (c.empty() || c == ".") return errPermission;
  auto m = map_path(root, c, true);
  if (!m) return m.error();
  if (m->is_root) return errPermission;
  return m;
}

}  // namespace

base::Result<std::string> OsFileSource::abs(std::string_view rel) const {
  auto m = map_path(root_, rel, false);
  if (!m) return m.error();
  return m->joined;
}

OsFileSource new_os_source(std::string_view folder) {
  std::string p(folder);
#ifdef _WIN32
  p = slashes(std::move(p));
#endif
  Resolution r = resolve_links(p);
  if (r.kind == Resolution::kResolved) return OsFileSource(r.path);
  std::string c = clean_slash_path(p);
#ifdef _WIN32
  if (c.size() == 2 && c[1] == ':') c += '/';
#endif
  return OsFileSource(c, false);
}

#ifndef _WIN32
// ---------------------------------------------------------------------------
// POSIX: walk from a descriptor of the root, one element at a time, never
// following a link, and act on the last element relative to its folder.

namespace {

#ifdef O_PATH
constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kRootFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kWalkFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kRootFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

int retry_openat(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::openat(dir, name, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// One confined open: the kernel resolves rel from the root and fails for any
// step out of it (a "..", an absolute link, a link leading out); the last
// element is never a link. Fd() when this is not possible here or fails in any
// way: the caller then takes the long way, which gives the precise answer.
Fd open_beneath(const std::string& root, std::string_view rel, int flags, mode_t mode = 0) {
#if defined(__linux__) && defined(SYS_openat2) && defined(RESOLVE_BENEATH)
  static std::atomic<bool> unavailable{false};
  if (unavailable.load(std::memory_order_relaxed)) return Fd();
  auto clean = clean_rel(rel);
  if (!clean || *clean == ".") return Fd();
  Fd dir(retry_openat(AT_FDCWD, root.c_str(), kRootFlags));
  if (!dir.ok()) return Fd();
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do fd = ::syscall(SYS_openat2, dir.get(), clean->c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) unavailable.store(true, std::memory_order_relaxed);
  return Fd(fd < 0 ? -1 : static_cast<int>(fd));
#else
  (void)root;
  (void)rel;
  (void)flags;
  (void)mode;
  return Fd();
#endif
}

// A descriptor of the folder m.dir; with make_dirs, missing folders on the way
// are created.
base::Result<Fd> walk_dir(const std::string& root, const Mapped& m, std::string_view op, bool make_dirs = false) {
  Fd d(retry_openat(AT_FDCWD, root.c_str(), kRootFlags));
  if (!d.ok()) return sys_error(op, m.joined, errno);
  for (const auto& el : split_rel(m.dir)) {
    Fd next(retry_openat(d.get(), el.c_str(), kWalkFlags));
    if (!next.ok() && errno == ENOENT && make_dirs) {
      if (::mkdirat(d.get(), el.c_str(), 0755) != 0 && errno != EEXIST) return sys_error(op, m.joined, errno);
      next = Fd(retry_openat(d.get(), el.c_str(), kWalkFlags));
    }
    if (!next.ok()) return sys_error(op, m.joined, errno);
    d = std::move(next);
  }
  return d;
}

int64_t stat_size(const struct stat& st) { return static_cast<int64_t>(st.st_size); }

}  // namespace

base::Result<std::string> OsFileSource::list(std::string_view rel) {
  auto m = map_path(root_, rel, false);
  if (!m) return m.error();
  auto d = walk_dir(root_, *m, "open");
  if (!d) return d.error();
  Fd fd(retry_openat(d->get(), m->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return sys_error("open", m->joined, errno);
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return sys_error("open", m->joined, errno);
  fd.release();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(dir);
    if (!de) {
      if (errno != 0) {
        int e = errno;
        ::closedir(dir);
        return sys_error("readdirent", m->joined, e);
      }
      break;
    }
    std::string_view n(de->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  std::vector<FileEntry> entries;
  entries.reserve(names.size());
  for (auto& n : names) {
    struct stat st;
    if (::fstatat(::dirfd(dir), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
    entries.push_back(file_entry(std::move(n), stat_size(st), S_ISDIR(st.st_mode), st.st_mtime));
  }
  ::closedir(dir);
  return file_entries_json(entries);
}

base::Result<std::string> OsFileSource::stat(std::string_view rel) {
  auto m = map_path(root_, rel, false);
  if (!m) return m.error();
  auto d = walk_dir(root_, *m, "stat");
  if (!d) return d.error();
  // The name was resolved already: a link here now was swapped in meanwhile.
  struct stat st;
  if (::fstatat(d->get(), m->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sys_error("stat", m->joined, errno);
  return file_entry_json(file_entry(base_of(m->joined), stat_size(st), S_ISDIR(st.st_mode), st.st_mtime));
}

namespace {

base::Result<size_t> pread_all(int fd, int64_t off, base::MutBytesView buf, const std::string& shown) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(off + static_cast<int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error("read", shown, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

base::Result<size_t> OsFileSource::read_into(std::string_view rel, int64_t off, base::MutBytesView buf) {
  // Non-blocking opens, so that a named pipe can't hold the session.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (off >= 0) {
    Fd fd = open_beneath(root_, rel, kFlags);
    if (fd.ok()) return pread_all(fd.get(), off, buf, join_path(root_, clean_rel(rel).value_or(".")));
  }
  auto m = map_path(root_, rel, false);
  if (!m) return m.error();
  if (off < 0) return os::path_error("read", m->joined, EINVAL);
  auto d = walk_dir(root_, *m, "open");
  if (!d) return d.error();
  Fd fd(retry_openat(d->get(), m->name.c_str(), kFlags));
  if (!fd.ok()) return sys_error("open", m->joined, errno);
  return pread_all(fd.get(), off, buf, m->joined);
}

base::Result<base::Bytes> OsFileSource::read(std::string_view rel, int64_t off, int count) {
  if (count < 0) return base::Error::make("read: negative count");
  base::Bytes buf(static_cast<size_t>(count));
  auto n = read_into(rel, off, buf);
  if (!n) return n.error();
  buf.resize(*n);
  return buf;
}

WriteResult OsFileSource::write(std::string_view rel, int64_t off, base::BytesView data) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  std::string shown = join_path(root_, clean_rel(rel).value_or("."));
  Fd fd;
  if (off >= 0) fd = open_beneath(root_, rel, kFlags, 0644);
  if (!fd.ok()) {
    auto m = map_path(root_, rel, false);
    if (!m) return {0, m.error()};
    shown = m->joined;
    if (off < 0) return {0, os::path_error("write", shown, EINVAL)};
    auto d = walk_dir(root_, *m, "open");
    if (!d) return {0, d.error()};
    fd = Fd(retry_openat(d->get(), m->name.c_str(), kFlags, 0644));
    if (!fd.ok()) return {0, sys_error("open", shown, errno)};
  }
  size_t put = 0;
  while (put < data.size()) {
    ssize_t n = ::pwrite(fd.get(), data.data() + put, data.size() - put, static_cast<off_t>(off + put));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {static_cast<int>(put), sys_error("write", shown, errno)};
    }
    put += static_cast<size_t>(n);
  }
  if (::close(fd.release()) != 0) return {static_cast<int>(put), sys_error("close", shown, errno)};
  return {static_cast<int>(put), {}};
}

base::Error OsFileSource::mkdir(std::string_view rel) {
  auto m = map_path(root_, rel, false);
  if (!m) return m.error();
  auto d = walk_dir(root_, *m, "mkdir", true);
  if (!d) return d.error();
  if (::mkdirat(d->get(), m->name.c_str(), 0755) == 0) return {};
  int e = errno;
  struct stat st;
  if (e == EEXIST && ::fstatat(d->get(), m->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return os::path_error("mkdir", m->joined, ENOTDIR);
  }
  return sys_error("mkdir", m->joined, e);
}

base::Error OsFileSource::remove(std::string_view rel) {
  auto m = map_path(root_, rel, true);
  if (!m) return m.error();
  if (m->is_root) return errPermission;
  auto d = walk_dir(root_, *m, "remove");
  if (!d) return d.error();
  if (::unlinkat(d->get(), m->name.c_str(), 0) == 0) return {};
  int e1 = errno;
  if (::unlinkat(d->get(), m->name.c_str(), AT_REMOVEDIR) == 0) return {};
  int e2 = errno;
  return sys_error("remove", m->joined, e2 != ENOTDIR ? e2 : e1);
}

base::Error OsFileSource::rename(std::string_view from, std::string_view to) {
  auto a = map_path(root_, from, true);
  if (!a) return a.error();
  auto b = map_path(root_, to, true);
  if (!b) return b.error();
  if (a->is_root || b->is_root) return errPermission;
  auto da = walk_dir(root_, *a, "rename");
  if (!da) return da.error();
  auto db = walk_dir(root_, *b, "rename");
  if (!db) return db.error();
  if (::renameat(da->get(), a->name.c_str(), db->get(), b->name.c_str()) != 0) {
    int e = errno;
    std::string what = fmt::format("{} {}", a->joined, b->joined);
    return sys_error("rename", what, e);
  }
  return {};
}

base::Error OsFileSource::set_mod_time(std::string_view rel, int64_t unix_seconds) {
  auto m = map_path(root_, rel, false);
  if (!m) return m.error();
  auto d = walk_dir(root_, *m, "chtimes");
  if (!d) return d.error();
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(unix_seconds);
  ts[0].tv_nsec = 0;
  ts[1] = ts[0];
  if (::utimensat(d->get(), m->name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
    return sys_error("chtimes", m->joined, errno);
  return {};
}

base::Error OsFileSource::truncate(std::string_view rel, int64_t size) {
  auto m = map_path(root_, rel, false);
  if (!m) return m.error();
  auto d = walk_dir(root_, *m, "truncate");
  if (!d) return {};  // can't be examined: nothing to cut
  struct stat st;
  if (::fstatat(d->get(), m->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return {};
  if (size < 0) return os::path_error("truncate", m->joined, EINVAL);
  Fd fd(retry_openat(d->get(), m->name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return sys_error("truncate", m->joined, errno);
  int rc;
  do rc = ::ftruncate(fd.get(), static_cast<off_t>(size));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return sys_error("truncate", m->joined, errno);
  return {};
}

namespace {

// Removes name in dir and, for a real folder, everything in it (in name order,
// stopping at the first failure). A link is removed as the link; a folder on
// another device (a mount point) is not entered.
base::Error remove_tree_no_follow(int dir, const std::string& name, const std::string& shown, dev_t parent_dev) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return sys_error("unlinkat", shown, errno);
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  if (is_dir && st.st_dev == parent_dev) {
    Fd fd(retry_openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return sys_error("open", shown, errno);
    DIR* dp = ::fdopendir(fd.get());
    if (!dp) return sys_error("open", shown, errno);
    fd.release();
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      struct dirent* de = ::readdir(dp);
      if (!de) {
        if (errno != 0) {
          int e = errno;
          ::closedir(dp);
          return sys_error("readdirent", shown, e);
        }
        break;
      }
      std::string_view n(de->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (auto e = remove_tree_no_follow(::dirfd(dp), n, shown + "/" + n, st.st_dev)) {
        ::closedir(dp);
        return e;
      }
    }
    ::closedir(dp);
  }
  if (::unlinkat(dir, name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
    return sys_error("unlinkat", shown, errno);
  return {};
}

}  // namespace

base::Error OsFileSource::remove_tree(std::string_view rel) {
  auto m = tree_target(root_, rel);
  if (!m) return m.error();
  auto d = walk_dir(root_, *m, "unlinkat");
  if (!d) return is_not_exist(d.error()) ? base::Error() : d.error();
  struct stat dst;
  if (::fstat(d->get(), &dst) != 0) return sys_error("unlinkat", m->joined, errno);
  return remove_tree_no_follow(d->get(), m->name, m->joined, dst.st_dev);
}

#else  // _WIN32
// ---------------------------------------------------------------------------
// Windows: the mapped path is checked as above, then used as it is. Reparse
// points (symbolic links, junctions, mount points) are never entered when a
// tree is removed.

namespace {

std::string on_disk(const std::string& root, const Mapped& m) {
  std::string dir = m.dir == "." ? root : join_path(root, m.dir);
  return m.name == "." ? dir : join_path(dir, m.name);
}

base::Error last_error(std::string_view op, const std::string& path) {
  return sys_error(op, path, static_cast<int>(::GetLastError()));
}

int64_t unix_from_filetime(FILETIME ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  return static_cast<int64_t>((u.QuadPart - 116444736000000000ULL) / 10000000ULL);
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// follow: a link at the end is followed; otherwise the entry itself is described.
base::Result<FileEntry> entry_of(const std::string& path, std::string name, bool follow, std::string_view op) {
  Handle f;
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  f.h = ::CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, flags, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return last_error(op, path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(f.h, &info)) return last_error(op, path);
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
  DWORD e = ::GetLastError();
  ::FindClose(h);
  if (e != ERROR_NO_MORE_FILES) return sys_error(op, path, static_cast<int>(e));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

base::Result<std::string> OsFileSource::list(std::string_view rel) {
  auto m = map_path(root_, rel, false);
  if (!m) return m.error();
  std::string p = on_disk(root_, *m);
  auto names = dir_names(p, "open");
  if (!names) return names.error();
  std::vector<FileEntry> entries;
  for (auto& n : *names) {
    auto e = entry_of(join_path(p, n), n, false, "lstat");
    if (e) entries.push_back(std::move(*e));
  }
  return file_entries_json(entries);
}

base::Result<std::string> OsFileSource::stat(std::string_view rel) {
  auto m = map_path(root_, rel, false);
  if (!m) return m.error();
  auto e = entry_of(on_disk(root_, *m), base_of(m->joined), true, "stat");
  if (!e) return e.error();
  return file_entry_json(*e);
}

base::Result<size_t> OsFileSource::read_into(std::string_view rel, int64_t off, base::MutBytesView buf) {
  auto m = map_path(root_, rel, false);
  if (!m) return m.error();
  if (off < 0) return os::path_error("read", m->joined, ERROR_INVALID_PARAMETER);
  Handle f;
  f.h = ::CreateFileW(widen(on_disk(root_, *m)).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return last_error("open", m->joined);
  size_t got = 0;
  while (got < buf.size()) {
    OVERLAPPED ov{};
    uint64_t at = static_cast<uint64_t>(off) + got;
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - got, 1u << 30));
    if (!::read_file(f.h, buf.data() + got, want, &n, &ov)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return last_error("read", m->joined);
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

base::Result<base::Bytes> OsFileSource::read(std::string_view rel, int64_t off, int count) {
  if (count < 0) return base::Error::make("read: negative count");
  base::Bytes buf(static_cast<size_t>(count));
  auto n = read_into(rel, off, buf);
  if (!n) return n.error();
  buf.resize(*n);
  return buf;
}

WriteResult OsFileSource::write(std::string_view rel, int64_t off, base::BytesView data) {
  auto m = map_path(root_, rel, false);
  if (!m) return {0, m.error()};
  if (off < 0) return {0, os::path_error("write", m->joined, ERROR_INVALID_PARAMETER)};
  Handle f;
  f.h = ::CreateFileW(widen(on_disk(root_, *m)).c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return {0, last_error("open", m->joined)};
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
  auto a = map_path(root_, from, true);
  if (!a) return a.error();
  auto b = map_path(root_, to, true);
  if (!b) return b.error();
  if (a->is_root || b->is_root) return errPermission;
  if (!::MoveFileExW(widen(on_disk(root_, *a)).c_str(), widen(on_disk(root_, *b)).c_str(), MOVEFILE_REPLACE_EXISTING))
    return last_error("rename", a->joined + " " + b->joined);
  return {};
}

base::Error OsFileSource::set_mod_time(std::string_view rel, int64_t unix_seconds) {
  auto m = map_path(root_, rel, false);
  if (!m) return m.error();
  Handle f;
  f.h = ::CreateFileW(widen(on_disk(root_, *m)).c_str(), FILE_WRITE_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return last_error("chtimes", m->joined);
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
  if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY)) return {};
  if (size < 0) return os::path_error("truncate", m->joined, ERROR_INVALID_PARAMETER);
  Handle f;
  f.h = ::CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return last_error("truncate", m->joined);
  FILE_END_OF_FILE_INFO eof;
  eof.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(f.h, FileEndOfFileInfo, &eof, sizeof eof)) return last_error("truncate", m->joined);
  return {};
}

namespace {

base::Error remove_tree_no_follow(const std::string& q) {
  std::wstring w = widen(q);
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD e = ::GetLastError();
    if (os::is_not_exist_errno(static_cast<int>(e))) return {};
    return sys_error("unlinkat", q, static_cast<int>(e));
  }
  const bool is_dir = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (is_dir && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    auto names = dir_names(q, "open");
    if (!names) return names.error();
    for (const auto& n : *names)
      if (auto e = remove_tree_no_follow(join_path(q, n))) return e;
  }
  BOOL ok = is_dir ? ::RemoveDirectoryW(w.c_str()) : ::DeleteFileW(w.c_str());
  if (!ok) {
    DWORD e = ::GetLastError();
    if (!os::is_not_exist_errno(static_cast<int>(e))) return sys_error("unlinkat", q, static_cast<int>(e));
  }
  return {};
}

}  // namespace

base::Error OsFileSource::remove_tree(std::string_view rel) {
  auto m = tree_target(root_, rel);
  if (!m) return m.error();
  return remove_tree_no_follow(on_disk(root_, *m));
}

#endif  // _WIN32

}  // namespace tarnel
