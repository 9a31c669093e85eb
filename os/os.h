// The few operating-system calls the portable code needs: owner-only files and
// folders, whole-file I/O, host facts, interface addresses and termination
// signals. POSIX in os_posix.cpp, Win32 in os_win32.cpp. Errors carry the
// platform's error number (errno; GetLastError on Windows) and fixed English
// texts from errno_text, in Go's form "op path: text".
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"

namespace os {

using base::Error;
using base::Result;
namespace fs = std::filesystem;

// A path from UTF-8 text, and a path's UTF-8 text: on Windows std::filesystem
// reads and writes narrow strings in the ANSI code page, and this program's
// texts (names from peers, JSON) are UTF-8.
inline fs::path path_of_utf8(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }
inline std::string utf8_of(const fs::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

// The fixed text for an error number, as Go's syscall package prints it
// ("permission denied", "no such file or directory", "connection refused", …);
// "errno N" for numbers without one.
std::string errno_text(int err);
// True when err is the platform's "no such file or directory" number.
bool is_not_exist_errno(int err);
// An Error "op path: text" carrying err.
Error path_error(std::string_view op, const fs::path& path, int err);

// Restricts path to its owner: mode 0700 for a folder, 0600 for a file (on
// Windows an ACL granting only the current user).
Error set_owner_only(const fs::path& path, bool is_dir);
// Creates one folder, owner-only. Fails (with the "file exists" number) when the
// path already exists.
Error make_dir_owner_only(const fs::path& path);

// Who may change a file or folder (the link itself, not its target).
struct Ownership {
  bool owned = false;        // this process's user owns it
  bool others_write = false; // another user or group may write it
};
// errNotExist-style system errors (is_not_exist_errno) for a missing path.
Result<Ownership> ownership(const fs::path& path);

// Whether path itself (not what it leads to) is a link to somewhere else: a
// symbolic link, and on Windows also a junction or mount point (a reparse
// point whose tag names another entry; a cloud file's placeholder is no
// link). std::filesystem's is_symlink does not do for this: the Windows
// build's answers from stat, false for links of every kind. false when path
// can't be read.
bool is_link(const fs::path& path);

// An open file that is closed on destruction.
class File {
 public:
  File() = default;
  File(File&& o) noexcept : h_(o.h_), path_(std::move(o.path_)) { o.h_ = kInvalid; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { (void)close(); }

  bool is_open() const { return h_ != kInvalid; }
  const fs::path& path() const { return path_; }
  // Writes all of data, in a single write call unless the system takes less.
  Error write_all(base::BytesView data);
  Error sync();
  Error close();

 private:
  friend Result<File> open_owner_only(const fs::path&, int);
  friend Result<File> create_temp_owner_only(const fs::path&, std::string_view, std::string_view);
  static constexpr intptr_t kInvalid = -1;
  File(intptr_t h, fs::path p) : h_(h), path_(std::move(p)) {}
  intptr_t h_ = kInvalid;
  fs::path path_;
};

// How open_owner_only opens a file for writing; a missing file is created
// owner-only (0600).
enum OpenMode : int {
  kAppend = 1,    // writes go to the end
  kTruncate = 2,  // existing contents are dropped
  kExclusive = 4, // the file must not exist yet (fails with the "file exists" number)
};
Result<File> open_owner_only(const fs::path& path, int mode);
// A new owner-only file named prefix + random characters + suffix in dir.
Result<File> create_temp_owner_only(const fs::path& dir, std::string_view prefix, std::string_view suffix = {});

// The file's bytes, read straight into the buffer in large reads; a large
// buffer is backed by large pages where the system gives them
// (advise_large_pages), and a file of 16 MiB or more is read in parts by up
// to four threads at once (POSIX).
Result<base::Bytes> read_whole_file(const fs::path& path);
// Moves from over to, replacing to if it exists.
Error rename_replace(const fs::path& from, const fs::path& to);
Error remove_file(const fs::path& path);

// A new owner-only folder named prefix + random characters in the system's
// temporary folder.
Result<fs::path> make_temp_dir(std::string_view prefix);

// This process's id.
int64_t process_id();

// Puts standard input and output in binary mode (Windows reads and writes
// them as text otherwise); nothing to do on POSIX.
void binary_stdio();

// A clock that keeps running while the machine sleeps (CLOCK_BOOTTIME on
// Linux, the tick count on Windows), for telling a wake from sleep: only the
// differences of its readings mean anything.
std::shared_ptr<base::Clock> boot_clock();

// Hands the memory the allocator holds unused back to the system (glibc's
// malloc_trim, the C runtime's _heapmin on Windows), after a burst of
// allocations, such as one large frame, that need not stay resident.
void release_free_memory();

// Asks the system to back the untouched part of a large buffer with large
// pages where it can, so that filling 64 MiB takes a few dozen page faults in
// place of sixteen thousand (a no-op where there are none to ask for).
void advise_large_pages(void* p, size_t n);

// Faults in the pages of [p, p + n) as a first write would, ahead of the
// writes (Linux's MADV_POPULATE_WRITE): the zeroing of fresh pages can then
// run on another thread than the one that fills them. False where the
// system can't (or the range is not mapped).
bool prefault_pages(void* p, size_t n);

// Sets (value) or removes (nullptr) an environment variable of this process.
void set_env(const char* name, const char* value);

Result<std::string> host_name();
// The per-user configuration folder: $XDG_CONFIG_HOME or ~/.config (POSIX),
// %AppData% (Windows).
Result<fs::path> user_config_dir();
Result<fs::path> user_home_dir();

struct IfaceAddr {
  enum Family { kIPv4, kIPv6 };
  std::string name;       // interface name
  uint32_t index = 0;     // interface index
  Family family = kIPv4;
  std::string address;    // "192.168.1.7", "fe80::1" (no zone)
  int prefix_len = 0;
  bool is_loopback = false;
  bool is_up = false;
  bool is_multicast = false;
  bool is_broadcast = false;
  bool is_point_to_point = false;
  uint32_t scope_id = 0;  // IPv6 link-local zone, else 0
};
Result<std::vector<IfaceAddr>> interface_addresses();

// Calls fn(signal number) on a thread of its own for each interrupt or terminate
// signal (SIGINT, SIGTERM; Ctrl+C and close events on Windows). A later call
// replaces fn.
Error install_signal_handler(std::function<void(int)> fn);

// The local calendar time of t, and the local offset from UTC then in
// seconds (east positive).
struct LocalTime {
  std::tm tm{};
  long utc_offset = 0;
};
LocalTime local_time(std::time_t t);
// The inverse: the time of a local calendar time. Fields out of range are
// carried (a day of 0 is the last of the month before); tm_isdst below zero
// lets the system tell whether summer time applies. -1 when it can't be told.
std::time_t local_mktime(std::tm tm);

// The machine's physical memory in bytes; 0 when it cannot be told.
uint64_t total_memory();
// How many file descriptors this process may open (the soft limit); 0 when it
// cannot be told, the largest int64_t where the system sets no such limit
// (Windows).
int64_t fd_limit();

// Standard error taken over for the process: whatever is written to it from
// start() on (libraries that print their own complaints, the programs the
// process starts) goes to `line` instead, one call a line without its end
// (blank lines dropped, a line of more than 4 KiB in parts), on a thread of
// the capture's own. Destroying the capture gives standard error back, passes
// on what was written until then and joins the thread. One at a time; the
// Windows program has no standard error to take (start fails there).
class StderrCapture {
 public:
  static Result<std::unique_ptr<StderrCapture>> start(std::function<void(std::string_view)> line);
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  struct Impl;

 private:
  explicit StderrCapture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace os
