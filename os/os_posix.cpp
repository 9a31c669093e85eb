// POSIX implementation of os.h.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "os/os.h"

namespace os {

namespace {

// One error number with its fixed text. errno_text scans kErrnoTexts in order, so the table needs
// no sorting, and only the first entry for a number is ever used.
struct ErrnoText {
  int err;
  const char* text;
};

// Go's texts for Linux errno values (syscall.Errno.Error).
constexpr ErrnoText kErrnoTexts[] = {
    {EPERM, "operation not permitted"},
    {ENOENT, "no such file or directory"},
    {ESRCH, "no such process"},
    {EINTR, "interrupted system call"},
    {EIO, "input/output error"},
    {ENXIO, "no such device or address"},
    {E2BIG, "argument list too long"},
    {ENOEXEC, "exec format error"},
    {EBADF, "bad file descriptor"},
    {ECHILD, "no child processes"},
    {EAGAIN, "resource temporarily unavailable"},
    {ENOMEM, "cannot allocate memory"},
    {EACCES, "permission denied"},
    {EFAULT, "bad address"},
    {EBUSY, "device or resource busy"},
    {EEXIST, "file exists"},
    {EXDEV, "invalid cross-device link"},
    {ENODEV, "no such device"},
    {ENOTDIR, "not a directory"},
    {EISDIR, "is a directory"},
    {EINVAL, "invalid argument"},
    {ENFILE, "too many open files in system"},
    {EMFILE, "too many open files"},
    {ENOTTY, "inappropriate ioctl for device"},
    {ETXTBSY, "text file busy"},
    {EFBIG, "file too large"},
    {ENOSPC, "no space left on device"},
    {ESPIPE, "illegal seek"},
    {EROFS, "read-only file system"},
    {EMLINK, "too many links"},
    {EPIPE, "broken pipe"},
    {EDOM, "numerical argument out of domain"},
    {ERANGE, "numerical result out of range"},
    {EDEADLK, "resource deadlock avoided"},
    {ENAMETOOLONG, "file name too long"},
    {ENOLCK, "no locks available"},
    {ENOSYS, "function not implemented"},
    {ENOTEMPTY, "directory not empty"},
    {ELOOP, "too many levels of symbolic links"},
    {ENOTSOCK, "socket operation on non-socket"},
    {EDESTADDRREQ, "destination address required"},
    {EMSGSIZE, "message too long"},
    {EPROTOTYPE, "protocol wrong type for socket"},
    {ENOPROTOOPT, "protocol not available"},
    {EPROTONOSUPPORT, "protocol not supported"},
    {EOPNOTSUPP, "operation not supported"},
    {EAFNOSUPPORT, "address family not supported by protocol"},
    {EADDRINUSE, "address already in use"},
    {EADDRNOTAVAIL, "cannot assign requested address"},
    {ENETDOWN, "network is down"},
    {ENETUNREACH, "network is unreachable"},
    {ENETRESET, "network dropped connection on reset"},
    {ECONNABORTED, "software caused connection abort"},
    {ECONNRESET, "connection reset by peer"},
    {ENOBUFS, "no buffer space available"},
    {EISCONN, "transport endpoint is already connected"},
    {ENOTCONN, "transport endpoint is not connected"},
    {ETIMEDOUT, "connection timed out"},
    {ECONNREFUSED, "connection refused"},
    {EHOSTDOWN, "host is down"},
    {EHOSTUNREACH, "no route to host"},
    {EALREADY, "operation already in progress"},
    {EINPROGRESS, "operation now in progress"},
    {EDQUOT, "disk quota exceeded"},
    {ECANCELED, "operation canceled"},
#ifdef EPROTO
    {EPROTO, "protocol error"},
#endif
};

// Reads errno when called, so it must come straight after the failing call and before anything
// else that may set errno, such as a close.
Error sys(std::string_view op, const fs::path& p) { return path_error(op, p, errno); }

}  // namespace

// A linear scan of the table. EACCES gives "permission denied"; a number the table lacks, say
// 9999, gives "errno 9999". EPROTO is listed only where the headers define it.
std::string errno_text(int err) {
  for (const auto& e : kErrnoTexts)
    if (e.err == err) return e.text;
  return fmt::format("errno {}", err);
}

// Only ENOENT counts. ENOTDIR, a missing folder partway along the path, does not.
bool is_not_exist_errno(int err) { return err == ENOENT; }

// Uses the path's native narrow text. For example, op "open", path "/tmp/x" and EACCES give "open
// /tmp/x: permission denied", with EACCES kept as the error's number.
Error path_error(std::string_view op, const fs::path& path, int err) {
  return Error::system(fmt::format("{} {}: {}", op, path.string(), errno_text(err)), err);
}

// chmod follows a symbolic link and changes its target. The mode is set exactly, since chmod is
// not reduced by the umask.
Error set_owner_only(const fs::path& path, bool is_dir) {
  if (::chmod(path.c_str(), is_dir ? 0700 : 0600) != 0) return sys("chmod", path);
  return Error();
}

// lstat looks at the link itself. owned compares the owner with the effective user id, and
// others_write tests only the group and other write bits. A missing path yields a "stat" error
// carrying ENOENT.
Result<Ownership> ownership(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return sys("stat", path);
  Ownership o;
  o.owned = st.st_uid == ::geteuid();
  o.others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return o;
}

// Creates one level only: a missing parent fails with ENOENT and an existing path with EEXIST. No
// mode is set on that failure.
Error make_dir_owner_only(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return sys("mkdir", path);
  // The process umask may have taken bits off; set exactly 0700.
  if (::chmod(path.c_str(), 0700) != 0) return sys("chmod", path);
  return Error();
}

// Self-assignment is a no-op. Otherwise this file's own handle is closed first, with any close
// error dropped, and then the other's handle is taken, leaving the other closed but with an
// emptied path.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)close();
    h_ = o.h_;
    path_ = std::move(o.path_);
    o.h_ = kInvalid;
  }
  return *this;
}

// Loops until every byte is out: a short write advances off and writes the rest, and EINTR
// retries. Empty data makes no write call. A closed File reports EBADF, "bad file descriptor",
// under its path.
Error File::write_all(base::BytesView data) {
  if (!is_open()) return path_error("write", path_, EBADF);
  const int fd = static_cast<int>(h_);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys("write", path_);
    }
    off += static_cast<size_t>(n);
  }
  return Error();
}

// fsync on the descriptor. A closed File reports EBADF, as write_all does.
Error File::sync() {
  if (!is_open()) return path_error("sync", path_, EBADF);
  if (::fsync(static_cast<int>(h_)) != 0) return sys("sync", path_);
  return Error();
}

// h_ is cleared before close, so a failed close is reported once and the destructor or a second
// close never closes the number again. EINTR from close is not reported as an error.
Error File::close() {
  if (!is_open()) return Error();
  const int fd = static_cast<int>(h_);
  h_ = kInvalid;
  if (::close(fd) != 0 && errno != EINTR) return sys("close", path_);
  return Error();
}

// The file is always opened write-only, created when missing and closed across exec; mode adds
// flags. kAppend|kExclusive gives O_APPEND|O_EXCL. A mode of 0 opens an existing file at offset 0,
// so writes overwrite it in place.
Result<File> open_owner_only(const fs::path& path, int mode) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (mode & kAppend) flags |= O_APPEND;
  if (mode & kTruncate) flags |= O_TRUNC;
  if (mode & kExclusive) flags |= O_EXCL;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return sys("open", path);
  (void)::fchmod(fd, 0600);  // also tightens a file that an older copy left open to others
  return File(fd, path);
}

// mkstemps fills the six X's that come just before the suffix, and the suffix length tells it how
// much to keep. Prefix "cfg-" and suffix ".tmp" give dir/cfg-XXXXXX.tmp, and the File holds the
// filled-in name. A failure is reported under the pattern with "*" in place of the X's.
Result<File> create_temp_owner_only(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  std::string templ = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  int fd = ::mkstemps(templ.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return sys("open", dir / (std::string(prefix) + "*" + std::string(suffix)));
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  (void)::fchmod(fd, 0600);
  return File(fd, templ);
}

namespace {

// Files from this size on are read in parts (read_in_parts).
constexpr size_t kPartsFrom = size_t(16) << 20;

// The n bytes at offset at of the file into p; false at an error or an
// early end.
bool pread_all(int fd, uint8_t* p, size_t n, off_t at) {
  // Reads at most 1 GiB per call. r == 0 means the file ended before n bytes, which counts as
  // failure just as an error does.
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, std::min<size_t>(n, size_t(1) << 30), at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    at += r;
  }
  return true;
}

// Runs part(i) for i in [0, n) on a thread each, the first on this one.
template <typename F>
void in_parallel(size_t n, const F& part) {
  // part is taken by reference on each thread. This is sound only because every thread is joined
  // before return. part(0) runs after the others start, so this thread works alongside them.
  std::vector<std::thread> threads;
  for (size_t i = 1; i < n; ++i) {
    try {
      threads.emplace_back([&part, i] { part(i); });
    } catch (const std::system_error&) {  // no thread to be had: this one does it
      part(i);
    }
  }
  part(0);
  for (auto& t : threads) t.join();
}

// A large file read into fresh memory spends most of its time in the
// kernel: faulting in the buffer's pages (zeroing each) and copying out of
// the page cache. Here each core (up to four) does its part of both: the
// pages are faulted in first, so that sizing the buffer (its zero fill) then
// runs over touched memory, and the parts are read with pread. Returns the
// bytes read, with the file's offset after them: size, or 0 where a part
// failed or ended early (the file shrank), to be read again in order from
// the start.
size_t read_in_parts(int fd, base::Bytes& out, size_t size) {
  // hardware_concurrency may be 0 or 1. Then parts < 2, nothing is read, and the caller reads the
  // whole file itself from offset 0.
  const size_t parts = std::min<size_t>(std::thread::hardware_concurrency(), 4);
  if (parts < 2) return 0;
  // Each part's length is rounded up to a multiple of 4096, so every part starts on a page
  // boundary. A 16 MiB file on four or more cores gives four parts of 4 MiB.
  const size_t step = (size / parts + 4095) & ~size_t(4095);
  auto range = [&](size_t i) { return std::pair<size_t, size_t>(i * step, std::min(size, (i + 1) * step)); };
  // Relies on the caller having reserved at least size + 1 bytes in an empty out. The pages
  // faulted in here are then the ones the resize below fills, with no reallocation in between.
  in_parallel(parts, [&](size_t i) {
    const auto [from, to] = range(i);
    if (to > from) (void)prefault_pages(out.data() + from, to - from);
  });
  out.resize(size + 1);  // the byte past the end: a read that finds none is the end
  // Written from several threads, hence atomic; any part that fails makes the whole result 0.
  std::atomic<bool> whole{true};
  in_parallel(parts, [&](size_t i) {
    const auto [from, to] = range(i);
    if (to > from && !pread_all(fd, out.data() + from, to - from, static_cast<off_t>(from))) whole = false;
  });
  // The file offset is moved to size so that the caller's sequential read goes on after the parts.
  // Usually it finds the end, or it finds any growth.
  if (!whole || ::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) return 0;
  return size;
}

}  // namespace

// Whatever read_in_parts returns becomes have. Then the loop below reads from the file offset
// until read returns 0: growing the buffer, retrying EINTR, and closing the file on an error.
Result<base::Bytes> read_whole_file(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return sys("open", path);
  base::Bytes out;
  struct stat st {};
  // The size the file has now; one that grows while it is read grows the
  // buffer, one that shrinks ends it early.
  size_t want = 1 << 16;
  size_t have = 0;
  // A size of 0, as for files the system fills on read, skips the reserve and leaves the loop to
  // grow from 64 KiB. Only a regular file is read in parts, because those reads use pread at
  // offsets.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    out.reserve(size + 1);
    advise_large_pages(out.data(), out.capacity());
    want = size + 1;
    if (size >= kPartsFrom && S_ISREG(st.st_mode)) have = read_in_parts(fd, out, size);
  }
  for (;;) {
    // Makes room only when none is left past have. A 100-byte file gives want 101: one read takes
    // 100, and then a 1-byte read returns 0 with no resize. Growth is at least 64 KiB.
    if (out.size() < have + 1) out.resize(std::max(want, have + (1 << 16)));
    ssize_t n = ::read(fd, out.data() + have, std::min<size_t>(out.size() - have, size_t(1) << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = sys("read", path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    // The next resize, if the file goes on past its size, grows by half of what was read so far.
    want = have + have / 2;
  }
  ::close(fd);
  // Drops the spare byte and any growth not filled.
  out.resize(have);
  return out;
}

// Advises only the 2 MiB-aligned huge pages wholly inside the range. p = 0x1001000 and n = 8 MiB
// give from 0x1200000 and to 0x1800000, so 6 MiB is advised. A range with no whole huge page is
// left alone, and madvise's result is ignored.
void advise_large_pages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

// An empty set of whole pages counts as success. False means only that the system declined or
// lacks MADV_POPULATE_WRITE.
bool prefault_pages(void* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  // The whole pages inside the range: a page it shares with what lies
  // beside it is left to its first write.
  constexpr uintptr_t kPage = 4096;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(kPage - 1);
  if (to <= from) return true;
  return ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) == 0;
#else
  (void)p;
  (void)n;
  return false;
#endif
}

// One rename call, which replaces an existing target. Across file systems it fails with EXDEV,
// "invalid cross-device link". Both paths go in the error text.
Error rename_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    return Error::system(
        fmt::format("rename {} {}: {}", from.string(), to.string(), errno_text(err)), err);
  }
  return Error();
}

// unlink, so a folder is not removed by this.
Error remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return sys("remove", path);
  return Error();
}

// An unset or empty TMPDIR falls back to /tmp. mkdtemp fills the six X's and creates the folder
// with mode 0700.
Result<fs::path> make_temp_dir(std::string_view prefix) {
  const char* t = std::getenv("TMPDIR");
  std::string templ = (fs::path(t && *t ? t : "/tmp") / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(templ.data())) return sys("mkdir", templ);
  return fs::path(templ);
}

int64_t process_id() { return static_cast<int64_t>(::getpid()); }

// POSIX makes no text/binary distinction on standard streams.
void binary_stdio() {}

namespace {
// now and steady_now both return the count since boot, so now is not a calendar time. Only
// differences between readings are meaningful.
class BootClock final : public base::Clock {
 public:
  base::SysTime now() const override { return base::SysTime(since_boot()); }
  base::SteadyTime steady_now() const override { return base::SteadyTime(since_boot()); }

 private:
  // Uses CLOCK_MONOTONIC where CLOCK_BOOTTIME is not defined. The result of clock_gettime is not
  // checked.
  static std::chrono::nanoseconds since_boot() {
    timespec ts{};
#ifdef CLOCK_BOOTTIME
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
#else
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
};
}  // namespace

// A no-op outside glibc.
void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// One instance, made on the first call (static initialisation is thread-safe) and shared by every
// caller.
std::shared_ptr<base::Clock> boot_clock() {
  static const std::shared_ptr<base::Clock> c = std::make_shared<BootClock>();
  return c;
}

// The 1 makes setenv replace an existing value.
void set_env(const char* name, const char* value) {
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

// gethostname need not end a truncated name with a NUL, so the last byte is forced to one. The
// name is at most 255 characters.
Result<std::string> host_name() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) {
    int err = errno;
    return Error::system("hostname: " + errno_text(err), err);
  }
  buf[sizeof buf - 1] = '\0';
  return std::string(buf);
}

// An empty HOME is treated as unset.
Result<fs::path> user_home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Error::make("$HOME is not defined");
  return fs::path(home);
}

// A relative XDG_CONFIG_HOME is an error, not a reason to fall back to HOME. Only an unset or
// empty one falls back.
Result<fs::path> user_config_dir() {
#ifdef __APPLE__
  auto home = user_home_dir();
  if (!home.ok()) return home.error();
  return *home / "Library" / "Application Support";
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    fs::path p(xdg);
    if (!p.is_absolute()) return Error::make("path in $XDG_CONFIG_HOME is relative");
    return p;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Error::make("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return fs::path(home) / ".config";
#endif
}

// One entry per IPv4 or IPv6 address. An interface with several addresses appears several times,
// and entries of other families or with no address are skipped.
Result<std::vector<IfaceAddr>> interface_addresses() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    int err = errno;
    return Error::system("route ip+net: " + errno_text(err), err);
  }
  std::vector<IfaceAddr> out;
  for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr) continue;
    int fam = ifa->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    IfaceAddr a;
    a.name = ifa->ifa_name ? ifa->ifa_name : "";
    // if_nametoindex gives 0 when the name no longer maps to an interface.
    a.index = ifa->ifa_name ? ::if_nametoindex(ifa->ifa_name) : 0;
    a.is_loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    a.is_up = (ifa->ifa_flags & IFF_UP) != 0;
    a.is_multicast = (ifa->ifa_flags & IFF_MULTICAST) != 0;
    a.is_broadcast = (ifa->ifa_flags & IFF_BROADCAST) != 0;
    a.is_point_to_point = (ifa->ifa_flags & IFF_POINTOPOINT) != 0;
    char text[INET6_ADDRSTRLEN] = {};
    const uint8_t* mask = nullptr;
    size_t mask_len = 0;
    if (fam == AF_INET) {
      a.family = IfaceAddr::kIPv4;
      auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      if (ifa->ifa_netmask) {
        mask = reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr);
        mask_len = 4;
      }
    } else {
      a.family = IfaceAddr::kIPv6;
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      ::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
      a.scope_id = sin6->sin6_scope_id;
      if (ifa->ifa_netmask) {
        mask = reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask)->sin6_addr);
        mask_len = 16;
      }
    }
    a.address = text;
    for (size_t i = 0; i < mask_len; ++i)
      for (int bit = 7; bit >= 0; --bit)
        if (mask[i] & (1u << bit)) ++a.prefix_len;
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

namespace {

// Self-pipe: the handler only writes the signal number; a thread reads it and
// calls the function outside signal context.
int g_sig_pipe[2] = {-1, -1};
// Guards g_sig_fn, which install_signal_handler replaces while signal_loop reads it.
std::mutex g_sig_mu;
std::function<void(int)> g_sig_fn;

// Does only a write, which is allowed in a handler, and restores errno for the code it
// interrupted. The write end is non-blocking, so a full pipe drops the signal rather than stalling
// the handler. SIGINT and SIGTERM fit in one byte.
extern "C" void on_signal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  ssize_t n = ::write(g_sig_pipe[1], &b, 1);
  (void)n;
  errno = saved;
}

// Blocks on the pipe and returns on its end or an error. fn is copied under the lock and called
// outside it, so a replacement installed meanwhile does not touch a call already under way.
void signal_loop() {
  for (;;) {
    unsigned char b;
    ssize_t n = ::read(g_sig_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::function<void(int)> fn;
    {
      std::lock_guard lk(g_sig_mu);
      fn = g_sig_fn;
    }
    // Each on a thread of its own, as Windows calls its console handler: a
    // handler still busy with one signal hears the next.
    if (fn) std::thread([fn = std::move(fn), b] { fn(b); }).detach();
  }
}

}  // namespace

// A path that can't be lstat'ed, including a missing one, gives false.
bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The lock is held throughout. The first call makes the pipe, the reader thread and the handlers.
// Later calls only swap fn and return at the check below. SA_RESTART lets system calls interrupted
// by these signals resume.
Error install_signal_handler(std::function<void(int)> fn) {
  std::lock_guard lk(g_sig_mu);
  g_sig_fn = std::move(fn);
  if (g_sig_pipe[0] >= 0) return Error();
  int p[2];
  if (::pipe(p) != 0) {
    int err = errno;
    return Error::system("signal pipe: " + errno_text(err), err);
  }
  for (int fd : p) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  (void)::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK);
  g_sig_pipe[0] = p[0];
  g_sig_pipe[1] = p[1];
  std::thread(signal_loop).detach();
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM}) {
    if (::sigaction(s, &sa, nullptr) != 0) {
      int err = errno;
      return Error::system("sigaction: " + errno_text(err), err);
    }
  }
  return Error();
}

// The product of page count and page size; either being unknown gives 0.
uint64_t total_memory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

// RLIM_INFINITY, or a soft limit beyond int64_t, gives INT64_MAX.
int64_t fd_limit() {
  struct rlimit l {};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 0;
  if (l.rlim_cur == RLIM_INFINITY || l.rlim_cur > static_cast<rlim_t>(INT64_MAX)) return INT64_MAX;
  return static_cast<int64_t>(l.rlim_cur);
}

// localtime_r writes into out rather than shared storage. tm_gmtoff carries the offset east of UTC
// for that moment.
LocalTime local_time(std::time_t t) {
  LocalTime out;
  localtime_r(&t, &out.tm);
  out.utc_offset = out.tm.tm_gmtoff;
  return out;
}

// mktime works on the copy, normalising its fields and returning -1 when the time can't be
// represented.
std::time_t local_mktime(std::tm tm) { return std::mktime(&tm); }

// ---- standard error

struct StderrCapture::Impl {
  // Called on the reader thread, once for each line or part of a line.
  std::function<void(std::string_view)> line;
  int saved = -1;               // standard error as it was
  int read_end = -1;            // the pipe that fd 2 now writes to
  // The destructor writes one byte to wake_write, telling run to drain what is left and stop.
  int wake_read = -1, wake_write = -1;
  std::thread reader;

  // Emits every complete line and keeps the unfinished rest. "a\nbc" emits "a" and keeps "bc". A
  // remainder longer than kMaxLine goes out in 4096-byte pieces, and all also sends the final
  // partial line.
  void pass_on(std::string& pending, bool all) {
    size_t from = 0;
    for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1)
      emit(std::string_view(pending).substr(from, nl - from));
    pending.erase(0, from);
    while (pending.size() > kMaxLine) {
      emit(std::string_view(pending).substr(0, kMaxLine));
      pending.erase(0, kMaxLine);
    }
    if (all && !pending.empty()) {
      emit(pending);
      pending.clear();
    }
  }
  // Drops one trailing carriage return, then skips lines that are empty or only spaces and tabs.
  // The splitting here applies to lines cut from a longer pending buffer.
  void emit(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.find_first_not_of(" \t") == std::string_view::npos) return;
    for (; l.size() > kMaxLine; l.remove_prefix(kMaxLine)) line(l.substr(0, kMaxLine));
    line(l);
  }
  // Until woken: what comes through the pipe; then what is left in it.
  void run() {
    std::string pending;
    char buf[4096];
    for (;;) {
      // Waits on both pipes. The inner loop then drains the non-blocking read end until read
      // reports nothing for now (EAGAIN) or the end.
      pollfd fds[2] = {{read_end, POLLIN, 0}, {wake_read, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool woken = fds[1].revents != 0;
      bool ended = false;
      for (;;) {
        ssize_t n = ::read(read_end, buf, sizeof buf);
        if (n > 0) {
          pending.append(buf, static_cast<size_t>(n));
          pass_on(pending, false);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        ended = n == 0;  // no writer left
        break;           // or nothing more for now
      }
      // A wake is acted on only after the drain, so bytes written before the destructor restored
      // fd 2 are still passed on.
      if (woken || ended) break;
    }
    pass_on(pending, true);
  }
  static constexpr size_t kMaxLine = 4096;
};

StderrCapture::StderrCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters: flush the stdio buffer, save fd 2, point fd 2 at the pipe, close the original
// write end, and only then start the reader. Each failure closes whatever it had opened.
Result<std::unique_ptr<StderrCapture>> StderrCapture::start(std::function<void(std::string_view)> line) {
  auto impl = std::make_unique<Impl>();
  impl->line = std::move(line);
  int p[2], w[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error::make("stderr capture: pipe: " + errno_text(errno));
  if (::pipe2(w, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return Error::make("stderr capture: pipe: " + errno_text(e));
  }
  std::fflush(stderr);
  // The saved copy gets a number of 3 or more and close-on-exec, so started programs do not
  // inherit it.
  impl->saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  // fd 2 becomes the pipe's write end (inherited by the programs started
  // from now on, as standard error is).
  if (impl->saved < 0 || ::dup2(p[1], 2) < 0) {
    int e = errno;
    for (int fd : {p[0], p[1], w[0], w[1], impl->saved})
      if (fd >= 0) ::close(fd);
    return Error::make("stderr capture: dup2: " + errno_text(e));
  }
  ::close(p[1]);
  ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK);
  // After the close above, fd 2 and anything started meanwhile hold the only write ends. The read
  // end is non-blocking so the drain loop ends with EAGAIN.
  impl->read_end = p[0];
  impl->wake_read = w[0];
  impl->wake_write = w[1];
  // The thread gets a plain pointer. The Impl outlives it because the destructor joins before
  // impl_ is freed.
  Impl* raw = impl.get();
  impl->reader = std::thread([raw] { raw->run(); });
  return std::unique_ptr<StderrCapture>(new StderrCapture(std::move(impl)));
}

// Restoring fd 2 drops this process's write end. Started programs may still hold theirs, so the
// reader is woken through the wake pipe rather than waiting for the end of input. It is joined
// before the descriptors it polls are closed.
StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::dup2(impl_->saved, 2);
  ::close(impl_->saved);
  char x = 0;
  while (::write(impl_->wake_write, &x, 1) < 0 && errno == EINTR) {
  }
  impl_->reader.join();
  for (int fd : {impl_->read_end, impl_->wake_read, impl_->wake_write}) ::close(fd);
}

}  // namespace os
