// The storage behind a shared folder. The SFTP and WebDAV servers reach a share
// only through a FileSource; paths that cross it are share-relative ("/"-separated,
// "" or "/" for the shared folder itself, a leading "/" ignored), and listings and
// file information cross it as FileEntry values (file_entry_json and
// file_entries_json give their JSON form).
//
// OsFileSource is the one implementation: a folder on disk, with every path
// confined to it. A path that leaves the folder, lexically or through a symbolic
// link, is refused with errPermission; a missing path gives an error that matches
// errNotExist; other failures are the operating system's, carrying its error
// number, so callers can classify them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/statefile.h"

namespace tarnel {

// The storage's own refusal: the path leaves the shared folder, or the shared
// folder itself was asked to go.
inline const base::Error errPermission = base::Error::sentinel("permission denied");
// A missing file or folder ("file does not exist").
using base::errNotExist;
// An answer for operations that the storage (or a session) does not offer.
inline const base::Error errUnsupported = base::Error::sentinel("operation unsupported");

// errPermission, or a system error number meaning access denied.
bool is_permission(const base::Error& e);
// errNotExist, or a system error number meaning no such file or folder.
bool is_not_exist(const base::Error& e);
// errUnsupported, or a system error number meaning the operation is not
// supported (there).
bool is_unsupported(const base::Error& e);

// One listing record.
struct FileEntry {
  std::string name;   // the entry's own name (last path element)
  int64_t size = 0;   // as the file system reports it, folders too
  bool is_dir = false;
  int64_t mod_unix = 0;  // modification time, whole Unix seconds
};
bool operator==(const FileEntry& a, const FileEntry& b);

// {"name":…,"size":…,"isDir":…,"modUnix":…}, keys always present, in that order.
std::string file_entry_json(const FileEntry& e);
// A JSON array of entries ("[]" when empty).
std::string file_entries_json(const std::vector<FileEntry>& entries);
base::Result<FileEntry> parse_file_entry(std::string_view json);
base::Result<std::vector<FileEntry>> parse_file_entries(std::string_view json);

// Unix mode bits as the protocol servers carry them.
inline constexpr uint32_t kModeDir = 0040000;
inline constexpr uint32_t kModeRegular = 0100000;

// A FileEntry seen as the file information the protocol servers answer with: a
// folder is r-xr-xr-x, anything else a regular file rw-r--r--, whatever the
// share's read-write setting.
struct EntryInfo {
  FileEntry e;
  const std::string& name() const { return e.name; }
  int64_t size() const { return e.size; }
  bool is_dir() const { return e.is_dir; }
  int64_t mod_unix() const { return e.mod_unix; }
  uint32_t mode() const { return e.is_dir ? (kModeDir | 0555) : (kModeRegular | 0644); }
};

struct WriteResult {
  int n = 0;          // bytes written
  base::Error err;
};

class FileSource {
 public:
  // The optional operations a storage offers. One it lacks answers
  // errUnsupported.
  struct Abilities {
    bool set_mod_time = false;
    bool remove_tree = false;
    bool truncate = false;
  };

  virtual ~FileSource() = default;
  // The folder's entries, sorted by name.
  virtual base::Result<std::vector<FileEntry>> list(std::string_view rel) = 0;
  // Creates the folder and any missing parents; an existing folder is success.
  virtual base::Error mkdir(std::string_view rel) = 0;
  // Up to count bytes at off; none (and no error) at or past the end.
  virtual base::Result<base::Bytes> read(std::string_view rel, int64_t off, int count) = 0;
  // One file or one empty folder.
  virtual base::Error remove(std::string_view rel) = 0;
  virtual base::Error rename(std::string_view from, std::string_view to) = 0;
  // The entry, links followed.
  virtual base::Result<FileEntry> stat(std::string_view rel) = 0;
  // Writes all of data at off, creating the file if missing; never truncates.
  virtual WriteResult write(std::string_view rel, int64_t off, base::BytesView data) = 0;

  // Reads into the caller's buffer: bytes read, as many as fit, none at or past
  // the end. This default reads through read and copies; a storage that can
  // read into the buffer itself (no buffer of its own, no copy) overrides it.
  virtual base::Result<size_t> read_into(std::string_view rel, int64_t off, base::MutBytesView buf);

  // Which of the optional operations below this storage offers; the defaults
  // answer errUnsupported.
  virtual Abilities abilities() const { return {}; }
  virtual base::Error set_mod_time(std::string_view rel, int64_t unix_seconds);
  // Removes a file or a folder with everything in it.
  virtual base::Error remove_tree(std::string_view rel);
  // Sets a file's size.
  virtual base::Error truncate(std::string_view rel, int64_t size);
};

// A FileEntry from a name and file information.
FileEntry file_entry(std::string name, int64_t size, bool is_dir, int64_t mod_unix);

// A folder on disk. Cheap to make, holds no open handles: every operation opens
// what it needs and closes it before returning. Each path is mapped lexically
// into the folder and then checked against the links on the way (the nearest
// existing ancestor resolved must stay inside); the operation then walks the
// resolved path from the folder one element at a time without following links,
// so a link swapped in meanwhile makes it fail rather than escape. On Linux,
// reads and writes first try one confined open (openat2 with RESOLVE_BENEATH,
// which the kernel refuses for any path leaving the folder) and take the long
// way only when that fails.
class OsFileSource final : public FileSource {
 public:
  // root: already resolved (see new_os_source).
  explicit OsFileSource(std::string root, bool resolved = true) : root_(std::move(root)), resolved_(resolved) {}
  const std::string& root() const { return root_; }
  // False when the folder could not be resolved (it was missing, say) and the
  // root is the path cleaned lexically.
  bool resolved() const { return resolved_; }

  base::Result<std::vector<FileEntry>> list(std::string_view rel) override;
  base::Error mkdir(std::string_view rel) override;
  base::Result<base::Bytes> read(std::string_view rel, int64_t off, int count) override;
  // The shared folder itself is never removed (errPermission).
  base::Error remove(std::string_view rel) override;
  // The shared folder itself is never moved or replaced (errPermission).
  base::Error rename(std::string_view from, std::string_view to) override;
  base::Result<FileEntry> stat(std::string_view rel) override;
  WriteResult write(std::string_view rel, int64_t off, base::BytesView data) override;
  base::Result<size_t> read_into(std::string_view rel, int64_t off, base::MutBytesView buf) override;

  Abilities abilities() const override { return {.set_mod_time = true, .remove_tree = true, .truncate = true}; }
  base::Error set_mod_time(std::string_view rel, int64_t unix_seconds) override;
  // Removes a file or a folder with everything in it; links (and mount points)
  // are removed as entries, never followed. The shared folder itself is refused;
  // a missing path is success.
  base::Error remove_tree(std::string_view rel) override;
  // Sets a file's size; a missing path or a folder is left alone (success).
  base::Error truncate(std::string_view rel, int64_t size) override;

  // The path on disk for rel, or errPermission (exposed for tests and logs of
  // this machine only; never send it to a peer).
  base::Result<std::string> abs(std::string_view rel) const;

 private:
  std::string root_;
  bool resolved_ = true;
};

// The root is the folder with every link in it resolved, or the path cleaned
// lexically where that fails (a missing folder shows up as errors later).
OsFileSource new_os_source(std::string_view folder);

// Lexical clean of a "/"-separated path, as Go's path.Clean: "" and "." elements
// dropped, ".." applied (never above a leading "/"), "." for an empty result.
std::string clean_slash_path(std::string_view p);

}  // namespace tarnel
