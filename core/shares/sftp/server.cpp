#include "core/shares/sftp/server.h"

#include <climits>
#include <ctime>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/gotext.h"
#include "core/log/corrlog.h"
#include "os/os.h"

namespace tarnel::sftp {

StatusReply status_for(const base::Error& e) {
  if (!e) return {kOK, "Success"};
  if (is(e, errPermission)) return {kFailure, "permission denied"};
  if (is(e, errNotExist)) return {kNoSuchFile, "file does not exist"};
  if (is(e, errUnsupported)) return {kOpUnsupported, "operation unsupported"};
  if (int n = e.sys_errno()) {
    uint32_t code = kFailure;
    if (is_not_exist(e))
      code = kNoSuchFile;
    else if (is_permission(e))
      code = kPermissionDenied;
    else if (is_unsupported(e))
      code = kOpUnsupported;
    // The system's fixed text only: its messages name paths on this disk.
    return {code, os::errno_text(n)};
  }
  return {kFailure, e.message()};
}

namespace {

constexpr size_t kNamesPerPage = 100;
// Entries that the open listings of a session may hold together.
constexpr size_t kMaxListedEntries = 1 << 20;
// Room kept free in a NAME reply for the entry being added.
constexpr size_t kNameEntryOverhead = 4 + 4 + 4 + 8 + 4 + 8;

const char* type_name(uint8_t t) {
  switch (t) {
    case kOpen: return "open";
    case kClose: return "close";
    case kRead: return "read";
    case kWrite: return "write";
    case kLstat: return "lstat";
    case kFstat: return "fstat";
    case kSetstat: return "setstat";
    case kFsetstat: return "fsetstat";
    case kOpendir: return "opendir";
    case kReaddir: return "readdir";
    case kRemove: return "remove";
    case kMkdir: return "mkdir";
    case kRmdir: return "rmdir";
    case kRealpath: return "realpath";
    case kStat: return "stat";
    case kRename: return "rename";
    case kReadlink: return "readlink";
    case kSymlink: return "symlink";
    case kExtended: return "extended";
    default: return "request";
  }
}

Attrs attrs_of(const EntryInfo& fi) {
  Attrs a;
  a.flags = kAttrSize | kAttrPermissions | kAttrTimes;
  a.size = fi.size() < 0 ? 0 : static_cast<uint64_t>(fi.size());
  a.permissions = fi.mode();
  int64_t t = fi.mod_unix();
  uint32_t t32 = t < 0 ? 0 : (t > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(t));
  a.atime = a.mtime = t32;
  return a;
}

// An "ls -l" line: "-rw-r--r--    1 0        0            1234 Mar  4 09:15 name".
std::string long_name(const EntryInfo& fi, time_t now) {
  uint32_t m = fi.mode();
  std::string mode = fi.is_dir() ? "d" : "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) mode += (m & (0400u >> i)) ? rwx[i] : '-';
  time_t t = static_cast<time_t>(fi.mod_unix());
  const std::tm tm = os::local_time(t).tm;
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* mon = kMonths[(tm.tm_mon >= 0 && tm.tm_mon < 12) ? tm.tm_mon : 0];
  constexpr time_t kHalfYear = 182 * 24 * 3600;
  std::string when = (t > now - kHalfYear && t <= now + 3600)
                         ? fmt::format("{} {:>2} {:02}:{:02}", mon, tm.tm_mday, tm.tm_hour, tm.tm_min)
                         : fmt::format("{} {:>2}  {}", mon, tm.tm_mday, tm.tm_year + 1900);
  return fmt::format("{} {:>4} {:<8} {:<8} {:>8} {} {}", mode, 1, 0, 0, fi.size(), when, fi.name());
}

class Session {
 public:
  Session(Stream& s, TarnelFS& fs, const ServeOptions& o) : s_(s), fs_(fs), o_(o) {}

  base::Error run() {
    PacketReader in(s_, o_.max_packet);
    auto first = in.next();
    if (!first) return is(first.error(), errEndOfStream) ? base::Error() : first.error();
    auto init = decode_request(*first);
    if (!init) return init.error();
    if (init->type != kInit) return base::errorf("expected init, got packet type {}", init->type);
    PacketWriter(out_, kVersion).u32(kProtocolVersion).str("limits@openssh.com").str("1");
    if (auto e = send()) return e;
    for (;;) {
      auto body = in.next();
      if (!body) return is(body.error(), errEndOfStream) ? base::Error() : body.error();
      auto req = decode_request(*body);
      if (!req) return base::wrap(fmt::format("packet type {}", (*body)[0]), req.error());
      if (auto e = handle(*req)) return e;
    }
  }

 private:
  struct Handle {
    bool dir = false;
    std::string path;  // as the peer named it, cleaned
    OpenFlags flags;
    ListerAt list;
    size_t pos = 0;
  };

  static void put_u32(uint8_t* p, uint32_t v) { base::put_be32(p, v); }
  // Sends the packet built in out_, its length filled in now.
  base::Error send() {
    put_u32(out_.data(), static_cast<uint32_t>(out_.size() - 4));
    return s_.write(out_);
  }

  base::Error reply(const Request& r, const StatusReply& st) {
    PacketWriter(out_, kStatus).u32(r.id).u32(st.code).str(st.message).str("");
    return send();
  }
  base::Error ok(const Request& r) { return reply(r, {kOK, "Success"}); }

  // A failed request: the status to the peer, a debug line here. errSessionEnd
  // from the policy ends the session.
  base::Error fail(const Request& r, std::string_view path, const base::Error& e, std::string_view path2 = {}) {
    if (is(e, errSessionEnd)) return e;
    return failed(r, status_for(e), is(e, errPermission), path, path2);
  }
  base::Error failed(const Request& r, const StatusReply& st, bool refused, std::string_view path,
                     std::string_view path2 = {}) {
    if (debug_logging_enabled())
      dlog("sftp: {}{} {}{} → {} ({})", o_.peer.empty() ? "" : "peer=" + o_.peer + " ", type_name(r.type),
           base::go_quote(path), path2.empty() ? "" : " " + base::go_quote(path2), refused ? "REFUSED" : "FAILED",
           st.message);
    return reply(r, st);
  }
  base::Error done(const Request& r, std::string_view path, const base::Error& e, std::string_view path2 = {}) {
    return e ? fail(r, path, e, path2) : ok(r);
  }

  base::Error attrs_reply(const Request& r, std::string_view path, const base::Result<EntryInfo>& fi) {
    if (!fi) return fail(r, path, fi.error());
    PacketWriter(out_, kAttrs).u32(r.id).attrs(attrs_of(*fi));
    return send();
  }

  Handle* find(const std::string& h) {
    auto it = handles_.find(h);
    return it == handles_.end() ? nullptr : &it->second;
  }
  base::Error bad_handle(const Request& r) { return reply(r, {kFailure, "invalid handle"}); }

  base::Error new_handle(const Request& r, Handle h) {
    if (handles_.size() >= o_.max_handles) return reply(r, {kFailure, "too many open handles"});
    std::string id = fmt::format("{}", next_++);
    handles_.emplace(id, std::move(h));
    PacketWriter(out_, kHandle).u32(r.id).str(id);
    return send();
  }

  static std::optional<int64_t> signed_offset(uint64_t v) {
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }

  base::Error handle(const Request& r) {
    switch (r.type) {
      case kInit:
        return base::Error::make("unexpected init");
      case kOpen: {
        OpenFlags f;
        f.read = (r.pflags & kOpenRead) != 0;
        f.write = (r.pflags & kOpenWrite) != 0;
        f.append = (r.pflags & kOpenAppend) != 0;
        f.create = (r.pflags & kOpenCreate) != 0;
        f.truncate = (r.pflags & kOpenTruncate) != 0;
        f.exclusive = (r.pflags & kOpenExclusive) != 0;
        if (!f.write) f.read = true;
        if (handles_.size() >= o_.max_handles) return reply(r, {kFailure, "too many open handles"});
        base::Error e = f.write ? fs_.open_write(r.path, f) : fs_.open_read(r.path);
        if (e) return fail(r, r.path, e);
        Handle h;
        h.path = clean_peer_path(r.path);
        h.flags = f;
        return new_handle(r, std::move(h));
      }
      case kOpendir: {
        if (handles_.size() >= o_.max_handles) return reply(r, {kFailure, "too many open handles"});
        auto list = fs_.list(r.path);
        if (!list) return fail(r, r.path, list.error());
        if (listed_ + list->size() > kMaxListedEntries) return reply(r, {kFailure, "too many open listings"});
        listed_ += list->size();
        Handle h;
        h.dir = true;
        h.path = clean_peer_path(r.path);
        h.list = ListerAt(std::move(*list));
        return new_handle(r, std::move(h));
      }
      case kClose: {
        auto it = handles_.find(r.handle);
        if (it == handles_.end()) return bad_handle(r);
        listed_ -= it->second.list.size();
        handles_.erase(it);
        return ok(r);
      }
      case kRead: {
        Handle* h = find(r.handle);
        if (!h || h->dir) return bad_handle(r);
        if (!h->flags.read) return fail(r, h->path, errPermission);
        auto off = signed_offset(r.offset);
        if (!off) return reply(r, {kFailure, "offset out of range"});
        // The reply is read in place: header, then the file's bytes after it.
        constexpr size_t kHead = 4 + 1 + 4 + 4;
        size_t len = std::min(r.length, kMaxReadLength);
        if (data_.size() < kHead + len) data_.resize(kHead + kMaxReadLength);
        auto n = fs_.read_into(h->path, *off, base::MutBytesView(data_.data() + kHead, len));
        if (!n) return fail(r, h->path, n.error());
        if (*n == 0) return reply(r, {kEOF, "End of file"});
        put_u32(data_.data(), static_cast<uint32_t>(kHead - 4 + *n));
        data_[4] = kData;
        put_u32(data_.data() + 5, r.id);
        put_u32(data_.data() + 9, static_cast<uint32_t>(*n));
        return s_.write(base::BytesView(data_.data(), kHead + *n));
      }
      case kWrite: {
        Handle* h = find(r.handle);
        if (!h || h->dir) return bad_handle(r);
        if (!h->flags.write) return fail(r, h->path, errPermission);
        auto off = signed_offset(r.offset);
        if (!off) return reply(r, {kFailure, "offset out of range"});
        WriteResult w = fs_.write_at(h->path, *off, r.data, h->flags.append);
        if (w.err) return fail(r, h->path, w.err);
        if (static_cast<size_t>(w.n) != r.data.size()) return reply(r, {kFailure, "short write"});
        return ok(r);
      }
      case kLstat:
        return attrs_reply(r, r.path, fs_.lstat(r.path));
      case kStat:
        return attrs_reply(r, r.path, fs_.stat(r.path));
      case kFstat: {
        Handle* h = find(r.handle);
        if (!h) return bad_handle(r);
        return attrs_reply(r, h->path, fs_.stat(h->path));
      }
      case kSetstat:
      case kFsetstat: {
        std::string path = r.path;
        if (r.type == kFsetstat) {
          Handle* h = find(r.handle);
          if (!h) return bad_handle(r);
          path = h->path;
        }
        std::optional<int64_t> size;
        if (r.attrs.flags & kAttrSize) {
          size = signed_offset(r.attrs.size);
          if (!size) return reply(r, {kFailure, "size out of range"});
        }
        return done(r, path, fs_.setstat(path, size));
      }
      case kReaddir: {
        Handle* h = find(r.handle);
        if (!h || !h->dir) return bad_handle(r);
        return readdir(r, *h);
      }
      case kRemove:
        return done(r, r.path, fs_.remove(r.path));
      case kMkdir:
        return done(r, r.path, fs_.mkdir(r.path));
      case kRmdir:
        return done(r, r.path, fs_.rmdir(r.path));
      case kRename:
        return done(r, r.path, fs_.rename(r.path, r.path2), r.path2);
      case kReadlink:
        return done(r, r.path, fs_.readlink(r.path));
      case kSymlink:
        // OpenSSH's order: the link's target first, then the new link.
        return done(r, r.path, fs_.symlink(r.path, r.path2), r.path2);
      case kRealpath: {
        auto p = fs_.realpath(r.path);
        if (!p) return fail(r, r.path, p.error());
        PacketWriter(out_, kName).u32(r.id).u32(1).str(*p).str(*p).attrs(Attrs{});
        return send();
      }
      case kExtended:
        return extended(r);
      default:
        return reply(r, {kOpUnsupported, "operation unsupported"});
    }
  }

  // limits@openssh.com is answered; no other extension is served. One of
  // OpenSSH's file extensions that names the root, or would change something
  // in a read-only share, could not be allowed there anyway and is refused
  // (permission denied); otherwise, and for extensions not known here, the
  // answer is operation unsupported.
  base::Error extended(const Request& r) {
    if (r.extension == "limits@openssh.com") {
      PacketWriter(out_, kExtendedReply)
          .u32(r.id)
          .u64(o_.max_packet)
          .u64(kMaxReadLength)
          .u64(kMaxWriteLength)
          .u64(o_.max_handles);
      return send();
    }
    for (const auto& op : extension_operands(r.extension, r.data)) {
      std::string path = op.text;
      if (op.is_handle) {
        Handle* h = find(op.text);
        if (!h) continue;  // names nothing of this session
        path = h->path;
      }
      auto place = fs_.place_of(path);
      if (!place) return fail(r, path, place.error());
      if (*place == TarnelFS::Place::kRoot || (op.changes && *place == TarnelFS::Place::kReadOnly))
        return failed(r, {kPermissionDenied, "permission denied"}, true, path);
    }
    return reply(r, {kOpUnsupported, "operation unsupported"});
  }

  base::Error readdir(const Request& r, Handle& h) {
    std::vector<EntryInfo> page(kNamesPerPage);
    size_t n = 0;
    h.list.list_at(page, h.pos, &n);
    if (n == 0) return reply(r, {kEOF, "End of file"});
    time_t now = std::time(nullptr);
    PacketWriter w(out_, kName);
    w.u32(r.id).u32(0);  // the count, set below
    uint32_t count = 0;
    size_t used = 0;
    for (; used < n; ++used) {
      const EntryInfo& fi = page[used];
      std::string ln = long_name(fi, now);
      size_t need = fi.name().size() + ln.size() + kNameEntryOverhead;
      if (w.size() + need > kMaxReply) {
        if (count == 0) continue;  // an entry that can never fit is left out
        break;
      }
      w.str(fi.name()).str(ln).attrs(attrs_of(fi));
      ++count;
    }
    h.pos += used;
    put_u32(out_.data() + 9, count);
    if (count == 0) return readdir(r, h);
    return send();
  }

  Stream& s_;
  TarnelFS& fs_;
  const ServeOptions& o_;
  base::Bytes out_;
  base::Bytes data_;  // DATA replies, kept at its largest size
  std::map<std::string, Handle> handles_;
  size_t listed_ = 0;  // entries held by open listings
  uint64_t next_ = 0;
};

}  // namespace

base::Error serve(Stream& s, TarnelFS& fs, const ServeOptions& opts) {
  base::Error err;
  {
    Session session(s, fs, opts);
    err = session.run();
  }
  s.close();
  if (debug_logging_enabled())
    dlog("sftp: {}session ended → {}", opts.peer.empty() ? "" : "peer=" + opts.peer + " ",
         err ? fmt::format("ERROR ({})", err.message()) : std::string("OK"));
  return err;
}

}  // namespace tarnel::sftp
