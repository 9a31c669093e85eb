// The file system that one WebDAV stream serves: the shares as top-level
// folders, their contents through each share's storage.
//
// | operation   | root        | unknown share | the share itself          | read-only share | read-write share |
// |-------------|-------------|---------------|---------------------------|-----------------|------------------|
// | stat        | folder "/"  | not exist     | folder, the share's name  | storage stat    | storage stat     |
// | open_file   | the root    | not exist     | the share                 | truncate: perm. | create/truncate  |
// | mkdir       | permission  | permission    | rw: success; ro: perm.    | permission      | storage mkdir    |
// | remove_all  | permission  | permission    | rw: refused by storage    | permission      | remove_tree      |
// | rename      | permission  | permission    | as inside the share       | permission      | within the share |
//
// Folders at the root (and the shares themselves) have size 0 and time 0.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/shares/filesource.h"
#include "core/shares/sharedfolder.h"

namespace tarnel::webdav {

// The share-relative path of a first element that names no share: every
// operation takes it as missing.
inline constexpr std::string_view kMissing = "__missing__";

// Opening a file that is already there with create and exclusive.
inline const base::Error errExist = base::Error::sentinel("file already exists");
// Reading the root as a file.
inline const base::Error errInvalid = base::Error::sentinel("invalid argument");

// A WebDAV path routed to a share: share is its index (-1 for none: the root
// when rel is empty, a name that is no share when rel is kMissing).
struct Routed {
  int share = -1;
  std::string rel;
  bool root() const { return share < 0 && rel.empty(); }
};
// One leading "/" dropped, then cleaned lexically under "/" ("\" is an
// ordinary character, left to the storage); the first element names a share
// exactly (case matters, the first match in list order).
Routed route(const std::vector<SharedFolder>& shares, std::string_view path);

class TarnelDav;

// An open file or folder: reads, writes and lists at a current offset, going
// to the storage on every call (no handle is held).
class DavFile {
 public:
  struct Read {
    size_t n = 0;
    bool eof = false;  // fewer bytes than the buffer holds (none included)
  };
  // At the root: errInvalid.
  base::Result<Read> read(base::MutBytesView buf);
  // At the root or in a read-only share: errPermission.
  WriteResult write(base::BytesView data);
  enum Whence { kSet = 0, kCur = 1, kEnd = 2 };
  // Never fails; from the end, a failing stat leaves the offset alone.
  int64_t seek(int64_t off, int whence);
  // Every entry at once; at the root one folder per share, in list order.
  base::Result<std::vector<EntryInfo>> readdir();
  base::Result<EntryInfo> stat();
  void close() {}
  int64_t offset() const { return off_; }

 private:
  friend class TarnelDav;
  DavFile(TarnelDav& fs, Routed r) : fs_(&fs), r_(std::move(r)) {}
  TarnelDav* fs_;
  Routed r_;
  int64_t off_ = 0;
};

class TarnelDav {
 public:
  explicit TarnelDav(std::vector<SharedFolder> shares, SessionPolicy policy = {});
  // The shares as they stand for the request being served.
  const std::vector<SharedFolder>& shares() const { return shares_; }
  // Asks the session policy before a request: the shares accepted at the
  // start that are still listed with the same name and path, writable only
  // while still read-write. The policy's error refuses the request.
  base::Error refresh();
  Routed route(std::string_view path) const { return webdav::route(shares_, path); }

  base::Result<EntryInfo> stat(std::string_view path);
  // In a read-write share: create makes a missing file (and with exclusive
  // refuses one that exists, errExist); truncate cuts it to nothing. In a
  // read-only share truncate is refused; other flags are not consulted.
  base::Result<DavFile> open_file(std::string_view path, const OpenFlags& f);
  base::Error mkdir(std::string_view path);
  base::Error remove_all(std::string_view path);
  base::Error rename(std::string_view from, std::string_view to);
  // Whether rename would be let through to the storage (same read-write share).
  base::Error rename_allowed(std::string_view from, std::string_view to) const;

  FileSource& storage(int share);
  base::Result<EntryInfo> stat_of(const Routed& r);

 private:
  std::vector<SharedFolder> accepted_, shares_;
  SessionPolicy policy_;
  ShareRoots roots_;
};

}  // namespace tarnel::webdav
