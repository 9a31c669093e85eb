// Shared folders as a peer sees them: the list and its naming rules, the path
// resolver, and TarnelFS, the file system that one serving session answers from
// (each share a top-level folder named after it, everything below it through
// the share's storage).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonx.h"
#include "base/result.h"
#include "core/shares/filesource.h"

namespace tarnel {

// One folder offered to paired devices.
struct SharedFolder {
  std::string name;   // "name": as the peer sees it; unique within a list, ignoring case
  std::string path;   // "path": the folder on disk
  bool read_write = false;  // "readWrite": the peer may change the folder's contents
  // Never serialised: the storage behind the share; none means an OsFileSource
  // over Path, made afresh for each request.
  std::shared_ptr<FileSource> source;
};

base::json shared_folder_json(const SharedFolder& s);
base::Result<SharedFolder> parse_shared_folder(const base::json& j);

// Names every share: trimmed, "/", "\" and ":" cut from both ends, a name from
// the path where nothing is left, and " (2)", " (3)", … after a name already
// taken (ignoring case). Same length and order as the input.
std::vector<SharedFolder> normalize_shares(std::vector<SharedFolder> shares);
// "C drive" for a drive root, else the path's last element, else "Shared folder".
std::string fallback_share_name(std::string_view path);

// A path of the peer: share is the index of the share (-1 for the root "/", which
// holds the shares) and rel the share-relative rest ("" for the share's folder).
struct ResolvedPath {
  int share = -1;
  std::string rel;
};
// "\" read as "/", cleaned lexically under "/"; the first element names the
// share exactly (case matters). No such share: errNotExist.
base::Result<ResolvedPath> resolve(const std::vector<SharedFolder>& shares, std::string_view p);
// The same cleaning, as the peer's view of the path: "/" or "/Share/rest".
std::string clean_peer_path(std::string_view p);

// Returned by a session policy to end the session.
inline const base::Error errSessionEnd = base::Error::sentinel("share session ended");

// What the node decides for a running session, asked before every request.
struct SessionPolicy {
  // The peer's shares as they stand now. A share reaches the peer only while it
  // is still listed with the same name and path, and stays writable only while
  // it is still read-write there; shares added later are not seen (the session
  // serves what it was given when accepted). An error refuses the request with
  // it (errPermission reads "permission denied" to the peer); errSessionEnd ends
  // the session. Unset: the shares given at the start hold throughout.
  std::function<base::Result<std::vector<SharedFolder>>()> current_shares;
};

// The accepted shares that `now` still lists with the same name and path, each
// writable only while both say so (the rule above).
std::vector<SharedFolder> still_offered(const std::vector<SharedFolder>& accepted, const std::vector<SharedFolder>& now);

// The storage of each share a session serves: a share's own source when it has
// one, else its folder's root, resolved once per session; one that could not be
// resolved (missing at the time) is tried again on the next request.
class ShareRoots {
 public:
  FileSource& of(const SharedFolder& s);

 private:
  std::map<std::string, OsFileSource> roots_;  // by share path
};

// How a file is opened.
struct OpenFlags {
  bool read = false, write = false, append = false, create = false, truncate = false, exclusive = false;
};

// A complete listing handed out page by page.
class ListerAt {
 public:
  ListerAt() = default;
  explicit ListerAt(std::vector<EntryInfo> list) : list_(std::move(list)) {}
  // Copies as many entries as fit into out from position k on; *n is how many.
  // True when the copy reached the end of the list (or k was already past it).
  bool list_at(std::span<EntryInfo> out, size_t k, size_t* n) const;
  size_t size() const { return list_.size(); }

 private:
  std::vector<EntryInfo> list_;
};

// The file system of one serving session. Not safe for concurrent use: one
// session, one thread. Every operation first asks the policy for the current
// view, then resolves the path in it; a resolving error is answered first.
//
// At the root ("/"): listing gives one folder per share (size 0, time 0), stat a
// folder "/", everything else errPermission. In a read-only share: listing,
// stat and reads; writes and commands errPermission. In a read-write share:
// also writes, Mkdir, Remove/Rmdir (never of the share's own folder), Rename
// within the same share (never of its own folder), Setstat (only a size is
// applied, through the storage's Truncate). Links can't be read or made.
class TarnelFS {
 public:
  explicit TarnelFS(std::vector<SharedFolder> shares, SessionPolicy policy = {});

  const std::vector<SharedFolder>& shares() const { return accepted_; }

  base::Result<std::vector<EntryInfo>> list(std::string_view p);
  base::Result<EntryInfo> stat(std::string_view p);
  // The storage's Stat of the entry as well (the storage refuses a link that
  // leads out); at the root as Stat.
  base::Result<EntryInfo> lstat(std::string_view p);
  base::Error readlink(std::string_view p);
  // Checks that p may be read and exists.
  base::Error open_read(std::string_view p);
  base::Result<base::Bytes> read_at(std::string_view p, int64_t off, int count);
  // As read_at, into buf (without a copy where the storage reads into buffers).
  base::Result<size_t> read_into(std::string_view p, int64_t off, base::MutBytesView buf);
  // Checks that p may be written; creates it (create), refuses an existing file
  // (create + exclusive), cuts it to nothing (truncate).
  base::Error open_write(std::string_view p, const OpenFlags& f);
  // append: the data goes to the current end of the file, whatever off says.
  WriteResult write_at(std::string_view p, int64_t off, base::BytesView data, bool append = false);
  base::Error mkdir(std::string_view p);
  base::Error rmdir(std::string_view p);
  base::Error remove(std::string_view p);
  base::Error rename(std::string_view from, std::string_view to);
  base::Error symlink(std::string_view target, std::string_view link);
  // size: the new length of the file, if the peer set one; times and
  // permissions are not applied. A missing file fails (errNotExist) either way.
  base::Error setstat(std::string_view p, std::optional<int64_t> size);
  // The peer's path cleaned within the session's view; never a path on disk.
  base::Result<std::string> realpath(std::string_view p);

  // Where a peer path lies in the session's view now: the root, under a name
  // that is no share, in a read-only or in a read-write share.
  enum class Place { kRoot, kNoShare, kReadOnly, kReadWrite };
  base::Result<Place> place_of(std::string_view p);

 private:
  struct Target {
    const SharedFolder* share = nullptr;  // null at the root
    std::string rel;
  };
  base::Result<const std::vector<SharedFolder>*> view();
  base::Result<Target> target(std::string_view p);
  // A target in a read-write share, or errPermission.
  base::Result<Target> writable(std::string_view p);
  FileSource& storage(const SharedFolder& s);
  base::Result<EntryInfo> stat_of(const SharedFolder& s, const std::string& rel);

  std::vector<SharedFolder> accepted_;
  SessionPolicy policy_;
  std::vector<SharedFolder> current_;
  ShareRoots roots_;
};

}  // namespace tarnel
