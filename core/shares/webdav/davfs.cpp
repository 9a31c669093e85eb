/*
 * Maps WebDAV paths onto a list of shared folders. route splits a path into a share index and a
 * share-relative path. TarnelDav applies each share's read/write rule before handing the work to
 * that share's FileSource. DavFile holds only a Routed path and an offset, and goes back through
 * TarnelDav on every call. Share indices are positions in shares_, which refresh may replace.
 */
#include "core/shares/webdav/davfs.h"

namespace tarnel::webdav {

// Every path ends as the root, a share with a relative path, or an unknown name: "docs/x/../y.txt"
// cleans to "/docs/y.txt", giving the index of "docs" and rel "y.txt".
Routed route(const std::vector<SharedFolder>& shares, std::string_view path) {
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  std::string clean = clean_slash_path("/" + std::string(path));
  if (clean == "/") return {};
  std::string_view rest = std::string_view(clean).substr(1);
  size_t slash = rest.find('/');
  std::string_view first = rest.substr(0, slash);
  // npos means only the share was named, so rel stays empty and the share folder itself is meant.
  std::string rel = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
  for (size_t i = 0; i < shares.size(); ++i)
    if (shares[i].name == first) return {static_cast<int>(i), std::move(rel)};
  // kMissing as rel keeps an unknown name apart from the root, since root() also needs an empty
  // rel.
  return {-1, std::string(kMissing)};
}

// accepted_ is declared before shares_, so it is initialised first and copies the list before
// shares_ takes it by move.
TarnelDav::TarnelDav(std::vector<SharedFolder> shares, SessionPolicy policy)
    : accepted_(shares), shares_(std::move(shares)), policy_(std::move(policy)) {}

// Without a current_shares callback the list stays as built; otherwise shares_ is always rebuilt
// from accepted_, not from its previous value.
base::Error TarnelDav::refresh() {
  if (!policy_.current_shares) return {};
  auto now = policy_.current_shares();
  if (!now) return now.error();
  shares_ = still_offered(accepted_, *now);
  return {};
}

// Precondition: share is a valid index into shares_, never -1; it is not checked here.
FileSource& TarnelDav::storage(int share) { return roots_.of(shares_[static_cast<size_t>(share)]); }

base::Result<EntryInfo> TarnelDav::stat_of(const Routed& r) {
  if (r.root()) return EntryInfo{file_entry("/", 0, true, 0)};
  if (r.share < 0) return errNotExist;
  if (r.rel.empty()) return EntryInfo{file_entry(shares_[static_cast<size_t>(r.share)].name, 0, true, 0)};
  auto e = storage(r.share).stat(r.rel);
  if (!e) return e.error();
  return EntryInfo{std::move(*e)};
}

base::Result<EntryInfo> TarnelDav::stat(std::string_view path) { return stat_of(route(path)); }

base::Result<DavFile> TarnelDav::open_file(std::string_view path, const OpenFlags& f) {
  Routed r = route(path);
  if (r.root()) return DavFile(*this, std::move(r));
  if (r.share < 0) return errNotExist;
  if (r.rel.empty()) return DavFile(*this, std::move(r));
  const SharedFolder& s = shares_[static_cast<size_t>(r.share)];
  // Create and exclusive are not looked at here, so the returned DavFile may name a file that does
  // not exist.
  if (!s.read_write) {
    if (f.truncate) return errPermission;
    return DavFile(*this, std::move(r));
  }
  FileSource& src = storage(r.share);
  if (f.create) {
    // A stat error other than not-exist is returned rather than creating, so a storage failure is
    // not taken for absence.
    auto st = src.stat(r.rel);
    if (st) {
      if (f.exclusive) return errExist;
    } else if (is_not_exist(st.error())) {
      // A file opened to be created exists from then on, written or not.
      if (auto e = src.write(r.rel, 0, {}).err) return e;
    } else {
      return st.error();
    }
  }
  // When the storage can't truncate, the flag is skipped without an error and the old content
  // stays.
  if (f.truncate && src.abilities().truncate)
    if (auto e = src.truncate(r.rel, 0)) return e;
  return DavFile(*this, std::move(r));
}

base::Error TarnelDav::mkdir(std::string_view path) {
  Routed r = route(path);
  if (r.share < 0) return errPermission;
  if (!shares_[static_cast<size_t>(r.share)].read_write) return errPermission;
  return storage(r.share).mkdir(r.rel);
}

base::Error TarnelDav::remove_all(std::string_view path) {
  Routed r = route(path);
  if (r.share < 0) return errPermission;
  if (!shares_[static_cast<size_t>(r.share)].read_write) return errPermission;
  FileSource& src = storage(r.share);
  // With remove_tree an empty rel still goes to the storage; without it only one entry is removed,
  // never the share folder.
  if (src.abilities().remove_tree) return src.remove_tree(r.rel);
  if (r.rel.empty()) return errPermission;  // the share's own folder stays
  return src.remove(r.rel);
}

base::Error TarnelDav::rename_allowed(std::string_view from, std::string_view to) const {
  Routed a = route(from), b = route(to);
  // The root, unknown names and moves between two shares are all refused, so a rename never spans
  // two storages.
  if (a.share < 0 || b.share != a.share) return errPermission;
  if (!shares_[static_cast<size_t>(a.share)].read_write) return errPermission;
  return {};
}

base::Error TarnelDav::rename(std::string_view from, std::string_view to) {
  if (auto e = rename_allowed(from, to)) return e;
  Routed a = route(from), b = route(to);
  return storage(a.share).rename(a.rel, b.rel);
}

base::Result<DavFile::Read> DavFile::read(base::MutBytesView buf) {
  if (r_.share < 0) return errInvalid;
  auto n = fs_->storage(r_.share).read_into(r_.rel, off_, buf);
  if (!n) return n.error();
  // A short read sets eof: 100 bytes into a 4096-byte buffer gives eof, and an empty buffer never
  // does.
  off_ += static_cast<int64_t>(*n);
  return Read{*n, *n < buf.size()};
}

WriteResult DavFile::write(base::BytesView data) {
  // The read-write flag is checked against the current shares() on each call, so a refresh that
  // makes a share read-only stops later writes through an open file.
  if (r_.share < 0 || !fs_->shares()[static_cast<size_t>(r_.share)].read_write) return {0, errPermission};
  WriteResult w = fs_->storage(r_.share).write(r_.rel, off_, data);
  // The offset advances by w.n even when w.err is set.
  off_ += w.n;
  return w;
}

// An unknown whence leaves the offset as it is, and no bound is applied, so a negative result is
// kept.
int64_t DavFile::seek(int64_t off, int whence) {
  switch (whence) {
    case kSet:
      off_ = off;
      break;
    case kCur:
      off_ += off;
      break;
    case kEnd:
      if (auto st = stat()) off_ = off + st->size();
      break;
    default:
      break;
  }
  return off_;
}

base::Result<std::vector<EntryInfo>> DavFile::readdir() {
  std::vector<EntryInfo> out;
  if (r_.root()) {
    for (const auto& s : fs_->shares()) out.push_back(EntryInfo{file_entry(s.name, 0, true, 0)});
    return out;
  }
  if (r_.share < 0) return errNotExist;
  auto l = fs_->storage(r_.share).list(r_.rel);
  if (!l) return l.error();
  for (auto& e : *l) out.push_back(EntryInfo{std::move(e)});
  return out;
}

base::Result<EntryInfo> DavFile::stat() { return fs_->stat_of(r_); }

}  // namespace tarnel::webdav
