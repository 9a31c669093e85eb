// The storage behind a shared folder. The SFTP and WebDAV servers reach a share
// only through a FileSource; paths that cross it are share-relative ("/"-separated,
// "" or "/" for the shared folder itself, a leading "/" ignored), and listings and
// file information cross it as JSON text.
//
// osFileSource is the one implementation: a folder on disk, with every path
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

// errPermission, or a system error number meaning access denied.
bool isPermission(const base::Error& e);
// errNotExist, or a system error number meaning no such file or folder.
bool isNotExist(const base::Error& e);

// One listing record.
struct FileEntry {
  std::string Name;   // the entry's own name (last path element)
  int64_t Size = 0;   // as the file system reports it, folders too
  bool IsDir = false;
  int64_t ModUnix = 0;  // modification time, whole Unix seconds
};
bool operator==(const FileEntry& a, const FileEntry& b);

// {"name":…,"size":…,"isDir":…,"modUnix":…}, keys always present, in that order.
std::string fileEntryJSON(const FileEntry& e);
// A JSON array of entries ("[]" when empty).
std::string fileEntriesJSON(const std::vector<FileEntry>& entries);
base::Result<FileEntry> parseFileEntry(std::string_view json);
base::Result<std::vector<FileEntry>> parseFileEntries(std::string_view json);

// Unix mode bits as the protocol servers carry them.
inline constexpr uint32_t kModeDir = 0040000;
inline constexpr uint32_t kModeRegular = 0100000;

// A FileEntry seen as the file information the protocol servers answer with: a
// folder is r-xr-xr-x, anything else a regular file rw-r--r--, whatever the
// share's read-write setting.
struct entryInfo {
  FileEntry e;
  const std::string& name() const { return e.Name; }
  int64_t size() const { return e.Size; }
  bool isDir() const { return e.IsDir; }
  int64_t modUnix() const { return e.ModUnix; }
  uint32_t mode() const { return e.IsDir ? (kModeDir | 0555) : (kModeRegular | 0644); }
};

struct WriteResult {
  int n = 0;          // bytes written
  base::Error err;
};

class FileSource {
 public:
  virtual ~FileSource() = default;
  // JSON array of the folder's entries, sorted by name.
  virtual base::Result<std::string> List(std::string_view rel) = 0;
  // Creates the folder and any missing parents; an existing folder is success.
  virtual base::Error Mkdir(std::string_view rel) = 0;
  // Up to count bytes at off; none (and no error) at or past the end.
  virtual base::Result<base::Bytes> Read(std::string_view rel, int64_t off, int count) = 0;
  // One file or one empty folder.
  virtual base::Error Remove(std::string_view rel) = 0;
  virtual base::Error Rename(std::string_view from, std::string_view to) = 0;
  // JSON object of the entry, links followed.
  virtual base::Result<std::string> Stat(std::string_view rel) = 0;
  // Writes all of data at off, creating the file if missing; never truncates.
  virtual WriteResult Write(std::string_view rel, int64_t off, base::BytesView data) = 0;
};

// Optional extensions: a caller tests for one (dynamic_cast) when it needs it.
class modTimeSetter {
 public:
  virtual ~modTimeSetter() = default;
  virtual base::Error SetModTime(std::string_view rel, int64_t unixSeconds) = 0;
};
class treeRemover {
 public:
  virtual ~treeRemover() = default;
  virtual base::Error RemoveTree(std::string_view rel) = 0;
};
class truncater {
 public:
  virtual ~truncater() = default;
  virtual base::Error Truncate(std::string_view rel, int64_t size) = 0;
};
// Read into the caller's buffer (no buffer of its own, no copy): bytes read, as
// many as fit, none at or past the end.
class intoReader {
 public:
  virtual ~intoReader() = default;
  virtual base::Result<size_t> ReadInto(std::string_view rel, int64_t off, base::MutBytesView buf) = 0;
};

// A FileEntry from a name and file information.
FileEntry fileEntry(std::string name, int64_t size, bool isDir, int64_t modUnix);

// A folder on disk. Cheap to make, holds no open handles: every operation opens
// what it needs and closes it before returning. Each path is mapped lexically
// into the folder and then checked against the links on the way (the nearest
// existing ancestor resolved must stay inside); the operation then walks the
// resolved path from the folder one element at a time without following links,
// so a link swapped in meanwhile makes it fail rather than escape. On Linux,
// reads and writes first try one confined open (openat2 with RESOLVE_BENEATH,
// which the kernel refuses for any path leaving the folder) and take the long
// way only when that fails.
class osFileSource final : public FileSource,
                           public modTimeSetter,
                           public treeRemover,
                           public truncater,
                           public intoReader {
 public:
  // root: already resolved (see newOSSource).
  explicit osFileSource(std::string root, bool resolved = true) : root_(std::move(root)), resolved_(resolved) {}
  const std::string& root() const { return root_; }
  // False when the folder could not be resolved (it was missing, say) and the
  // root is the path cleaned lexically.
  bool resolved() const { return resolved_; }

  base::Result<std::string> List(std::string_view rel) override;
  base::Error Mkdir(std::string_view rel) override;
  base::Result<base::Bytes> Read(std::string_view rel, int64_t off, int count) override;
  // The shared folder itself is never removed (errPermission).
  base::Error Remove(std::string_view rel) override;
  // The shared folder itself is never moved or replaced (errPermission).
  base::Error Rename(std::string_view from, std::string_view to) override;
  base::Result<std::string> Stat(std::string_view rel) override;
  WriteResult Write(std::string_view rel, int64_t off, base::BytesView data) override;
  base::Error SetModTime(std::string_view rel, int64_t unixSeconds) override;
  // Removes a file or a folder with everything in it; links (and mount points)
  // are removed as entries, never followed. The shared folder itself is refused;
  // a missing path is success.
  base::Error RemoveTree(std::string_view rel) override;
  // Sets a file's size; a missing path or a folder is left alone (success).
  base::Error Truncate(std::string_view rel, int64_t size) override;
  base::Result<size_t> ReadInto(std::string_view rel, int64_t off, base::MutBytesView buf) override;

  // The path on disk for rel, or errPermission (exposed for tests and logs of
  // this machine only; never send it to a peer).
  base::Result<std::string> abs(std::string_view rel) const;

 private:
  std::string root_;
  bool resolved_ = true;
};

// The root is the folder with every link in it resolved, or the path cleaned
// lexically where that fails (a missing folder shows up as errors later).
osFileSource newOSSource(std::string_view folder);

// Lexical clean of a "/"-separated path, as Go's path.Clean: "" and "." elements
// dropped, ".." applied (never above a leading "/"), "." for an empty result.
std::string cleanSlashPath(std::string_view p);

}  // namespace tarnel
