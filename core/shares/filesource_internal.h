// What the portable part of OsFileSource (filesource.cpp) and its platform
// halves (filesource_posix.cpp, filesource_win32.cpp) share: the path mapping
// that every operation starts with, the error form, and the few facts and calls
// that each platform supplies. Not for use outside these files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnel::filesource_internal {

// ---- Supplied by the platform's half.

// Windows path conventions: "\" separates too, a bare drive ("C:") stands for
// its root ("C:/"), and names Windows gives other meanings (drives, streams,
// devices) are refused.
extern const bool kWindowsPaths;
// A system error number meaning access denied.
bool is_permission_errno(int err);
// A system error number meaning the operation is not supported.
bool is_unsupported_errno(int err);

// What resolving every link in a path gave.
struct Resolution {
  enum Kind { kResolved, kMissing, kFailed, kDanglingLink } kind = kFailed;
  std::string path;  // kResolved: the resolved path
};
Resolution resolve_links(const std::string& p);

// ---- Portable, in filesource.cpp. Paths on disk are kept with "/" separators
// (Windows accepts them).

// The last element of p (a volume root is its own).
std::string base_of(const std::string& p);
// rel ("." for the root itself) joined to root.
std::string join_path(const std::string& root, const std::string& rel);
// The elements of a "/"-separated relative path, "" and "." left out.
std::vector<std::string> split_rel(const std::string& rel);

// The error of a failed system call on path: the text names the mapped path,
// as the system's own messages do; a missing path also matches errNotExist.
base::Error sys_error(std::string_view op, const std::string& path, int err);

// A path as the operations use it: the folder to walk to (relative to the root,
// links already resolved where they could be) and the last element there.
struct Mapped {
  std::string joined;  // root joined with the cleaned path, for messages
  std::string dir;     // relative to root; "." for the root
  std::string name;    // "." when the path is the root itself
  bool is_root = false;
};

// p relative to root, lexically: "." for root itself, nullopt outside it.
std::optional<std::string> rel_under(const std::string& root, const std::string& p);

// The share-relative path cleaned lexically ("." for the root), or nullopt when
// it climbs out of the root or, with Windows paths, names what Windows would not
// take as a plain name (a drive, a stream, a device, wildcards). Leading separators go: "/" is the root, and more
// of them merge away when the path is joined to the root.
std::optional<std::string> clean_rel(std::string_view rel);
// rel cleaned, refused (errPermission) when it climbs out, and put through the
// link test. entry_itself: the operation acts on the last element as it is
// (remove, rename), so a link there is not resolved; otherwise links are
// followed to the end.
base::Result<Mapped> map_path(const std::string& root, std::string_view rel, bool entry_itself);
// What remove_tree removes: an entry below the root, never the root itself.
base::Result<Mapped> tree_target(const std::string& root, std::string_view rel);
// What rename moves and where to: entries as they are, never the root itself.
struct RenameTargets {
  Mapped from, to;
};
base::Result<RenameTargets> rename_targets(const std::string& root, std::string_view from, std::string_view to);

// Removing a tree without ever entering a link, over what the Windows half
// asks of the file system (a fake in the tests: wine has no reparse points of
// its own, nor a way to remove a Unix link to a folder).
class TreeFs {
 public:
  struct Entry {
    bool exists = false;
    bool is_dir = false;
    bool is_link = false;  // a reparse point, or a folder reached through a link
  };
  virtual ~TreeFs() = default;
  // What p is, not following a link at its end; the error number of a failure.
  virtual base::Result<Entry> entry(const std::string& p) = 0;
  virtual base::Result<std::vector<std::string>> names(const std::string& dir) = 0;
  // 0 or the system error number; a missing p is not an error.
  virtual int remove_dir(const std::string& p) = 0;
  virtual int remove_file(const std::string& p) = 0;
};
// A link goes as an entry of its own, never entered: a folder link as a
// folder, a file link as a file, and the other way round when that fails (what
// a link leads to may differ from its own kind).
base::Error remove_tree_with(TreeFs& fs, const std::string& p);

}  // namespace tarnel::filesource_internal
