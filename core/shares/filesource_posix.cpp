// OsFileSource on POSIX: walk from a descriptor of the root, one element at a
// time, never following a link, and act on the last element relative to its
// folder.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include "core/shares/filesource.h"
#include "core/shares/filesource_internal.h"
#include "os/os.h"

namespace tarnel {

using namespace filesource_internal;

const bool filesource_internal::kWindowsPaths = false;

bool filesource_internal::is_permission_errno(int err) { return err == EACCES || err == EPERM; }

bool filesource_internal::is_unsupported_errno(int err) {
  return err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP;
}

Resolution filesource_internal::resolve_links(const std::string& p) {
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

base::Result<std::vector<FileEntry>> OsFileSource::list(std::string_view rel) {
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
  return entries;
}

base::Result<FileEntry> OsFileSource::stat(std::string_view rel) {
  auto m = map_path(root_, rel, false);
  if (!m) return m.error();
  auto d = walk_dir(root_, *m, "stat");
  if (!d) return d.error();
  // The name was resolved already: a link here now was swapped in meanwhile.
  struct stat st;
  if (::fstatat(d->get(), m->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sys_error("stat", m->joined, errno);
  return file_entry(base_of(m->joined), stat_size(st), S_ISDIR(st.st_mode), st.st_mtime);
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
  // At most 256 KiB a call: the page cache takes a folio as large as each
  // write, and on a virtual machine that hands free memory back to its host
  // the first touch of a large one is slow (a GiB in 1 MiB writes measured
  // 0.45 to 1.3 s, in 256 KiB writes 0.25 s, in 2 MiB writes 2.5 s).
  constexpr size_t kMaxWrite = 256 * 1024;
  size_t put = 0;
  while (put < data.size()) {
    ssize_t n = ::pwrite(fd.get(), data.data() + put, std::min(data.size() - put, kMaxWrite),
                         static_cast<off_t>(off + put));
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
  auto t = rename_targets(root_, from, to);
  if (!t) return t.error();
  const Mapped& a = t->from;
  const Mapped& b = t->to;
  auto da = walk_dir(root_, a, "rename");
  if (!da) return da.error();
  auto db = walk_dir(root_, b, "rename");
  if (!db) return db.error();
  if (::renameat(da->get(), a.name.c_str(), db->get(), b.name.c_str()) != 0) {
    int e = errno;
    std::string what = fmt::format("{} {}", a.joined, b.joined);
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

}  // namespace tarnel
