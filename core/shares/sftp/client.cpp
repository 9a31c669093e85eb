#include "core/shares/sftp/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "base/bytes.h"
#include "os/os.h"

namespace tarnel::sftp {

namespace {

// Reads the fields of a reply, each length checked against what is left.
class Fields {
 public:
  explicit Fields(base::BytesView b) : b_(b) {}
  bool u8(uint8_t& v) {
    if (b_.size() < 1) return false;
    v = b_[0];
    b_ = b_.subspan(1);
    return true;
  }
  bool u32(uint32_t& v) {
    if (b_.size() < 4) return false;
    v = base::get_be32(b_.data());
    b_ = b_.subspan(4);
    return true;
  }
  bool u64(uint64_t& v) {
    uint32_t hi, lo;
    if (!u32(hi) || !u32(lo)) return false;
    v = (uint64_t(hi) << 32) | lo;
    return true;
  }
  bool bytes(base::BytesView& v) {
    uint32_t n;
    if (!u32(n) || b_.size() < n) return false;
    v = b_.first(n);
    b_ = b_.subspan(n);
    return true;
  }
  bool str(std::string& s) {
    base::BytesView v;
    if (!bytes(v)) return false;
    s.assign(reinterpret_cast<const char*>(v.data()), v.size());
    return true;
  }
  bool attrs(Attrs& a) {
    if (!u32(a.flags)) return false;
    if ((a.flags & kAttrSize) && !u64(a.size)) return false;
    if ((a.flags & kAttrUidGid) && (!u32(a.uid) || !u32(a.gid))) return false;
    if ((a.flags & kAttrPermissions) && !u32(a.permissions)) return false;
    if ((a.flags & kAttrTimes) && (!u32(a.atime) || !u32(a.mtime))) return false;
    if (a.flags & kAttrExtended) {
      uint32_t n;
      if (!u32(n)) return false;
      for (uint32_t i = 0; i < n; ++i) {
        std::string k, v;
        if (!str(k) || !str(v)) return false;
      }
    }
    return true;
  }
  base::BytesView rest() const { return b_; }

 private:
  base::BytesView b_;
};

// The code and message of a STATUS reply (its fields after the id).
bool status_of(base::BytesView body, uint32_t& code, std::string& message) {
  Fields f(body);
  if (!f.u32(code)) return false;
  (void)f.str(message);  // servers before version 3 send none
  return true;
}

}  // namespace

base::Error status_error(uint32_t code, const std::string& message) {
  return base::Error::wrapped(fmt::format("sftp: {} (code {})", message.empty() ? "failure" : message, code),
                              errStatus);
}

struct Client::Reply {
  uint8_t type = 0;
  base::Bytes body;  // the fields after the id
};

// A reply as read: the fields after the id are valid until the next read.
struct Client::Incoming {
  uint8_t type = 0;
  uint32_t id = 0;
  base::BytesView body;
};

Client::Client(std::unique_ptr<Stream> s) : s_(std::move(s)), reader_(*s_) {}
Client::~Client() { s_->close(); }

base::Error Client::start() {
  PacketWriter w(out_, kInit);
  w.u32(kProtocolVersion);
  if (auto e = s_->write(w.finish())) return e;
  auto p = reader_.next();
  if (!p) return p.error();
  Fields f(*p);
  uint8_t type;
  uint32_t version;
  if (!f.u8(type) || type != kVersion || !f.u32(version)) return errMalformed;
  if (version < kProtocolVersion) return base::Error::make(fmt::format("sftp: server speaks version {}", version));
  // Extension names and their data follow.
  bool limits = false;
  for (std::string name, data; f.str(name) && f.str(data);) limits = limits || name == "limits@openssh.com";
  if (!limits) return base::Error();
  // Lengths of 0 are no limit. A refusal leaves the lengths every server takes.
  auto r = call(kExtended, [](PacketWriter& x) { x.str("limits@openssh.com"); });
  if (!r) return is(r.error(), errStatus) ? base::Error() : r.error();
  Fields lf(r->body);
  uint64_t max_packet, max_read, max_write;
  if (r->type != kExtendedReply || !lf.u64(max_packet) || !lf.u64(max_read) || !lf.u64(max_write))
    return errMalformed;
  auto cap = [](uint64_t limit, uint64_t ours) {
    return static_cast<uint32_t>(std::max<uint64_t>(1, limit ? std::min(limit, ours) : ours));
  };
  max_read_ = cap(max_read, kMaxReadLength);
  // A WRITE's fields besides its data fit in 1 KiB, the handle being at most 256 bytes.
  const uint64_t packet_room = max_packet ? max_packet - std::min<uint64_t>(max_packet, 1024) : kMaxWriteLength;
  max_write_ = cap(max_write, std::min<uint64_t>(packet_room, kMaxWriteLength));
  return base::Error();
}

base::Result<uint32_t> Client::send(uint8_t type, const std::function<void(PacketWriter&)>& fields) {
  uint32_t id = next_id_++;
  PacketWriter w(out_, type);
  w.u32(id);
  fields(w);
  if (auto e = s_->write(w.finish())) return e;
  return id;
}

base::Result<Client::Incoming> Client::next_reply() {
  auto p = reader_.next();
  if (!p) return p.error();
  Fields f(*p);
  Incoming r;
  if (!f.u8(r.type) || !f.u32(r.id)) return errMalformed;
  r.body = f.rest();
  return r;
}

base::Result<Client::Reply> Client::call(uint8_t type, const std::function<void(PacketWriter&)>& fields) {
  auto id = send(type, fields);
  if (!id) return id.error();
  auto in = next_reply();
  if (!in) return in.error();
  if (in->id != *id) return errMalformed;
  Reply r{in->type, base::Bytes(in->body.begin(), in->body.end())};
  if (r.type == kStatus) {
    uint32_t code;
    std::string msg;
    if (!status_of(r.body, code, msg)) return errMalformed;
    if (code != kOK && code != kEOF) return status_error(code, msg);
  }
  return r;
}

base::Result<Attrs> Client::stat(const std::string& path) {
  auto r = call(kStat, [&](PacketWriter& w) { w.str(path); });
  if (!r) return r.error();
  Attrs a;
  Fields f(r->body);
  if (r->type != kAttrs || !f.attrs(a)) return errMalformed;
  return a;
}

base::Result<std::string> Client::open_handle(const std::string& path, uint32_t pflags) {
  auto r = call(kOpen, [&](PacketWriter& w) { w.str(path).u32(pflags).attrs(Attrs{}); });
  if (!r) return r.error();
  std::string h;
  if (r->type != kHandle || !Fields(r->body).str(h)) return errMalformed;
  return h;
}

base::Error Client::close_handle(const std::string& h) {
  auto r = call(kClose, [&](PacketWriter& w) { w.str(h); });
  if (!r) return r.error();
  return r->type == kStatus ? base::Error() : errMalformed;
}

base::Result<std::vector<NameEntry>> Client::list(const std::string& path) {
  auto r = call(kOpendir, [&](PacketWriter& w) { w.str(path); });
  if (!r) return r.error();
  std::string h;
  if (r->type != kHandle || !Fields(r->body).str(h)) return errMalformed;
  std::vector<NameEntry> out;
  for (;;) {
    auto d = call(kReaddir, [&](PacketWriter& w) { w.str(h); });
    if (!d) return d.error();
    if (d->type == kStatus) break;  // the end of the listing
    Fields f(d->body);
    uint32_t n;
    if (d->type != kName || !f.u32(n)) return errMalformed;
    for (uint32_t i = 0; i < n; ++i) {
      NameEntry e;
      std::string longname;
      if (!f.str(e.name) || !f.str(longname) || !f.attrs(e.attrs)) return errMalformed;
      if (e.name != "." && e.name != "..") out.push_back(std::move(e));
    }
  }
  if (auto e = close_handle(h)) return e;
  return out;
}

// READs of chunk bytes go out ahead, up to the window, until the file's end is
// known. A short DATA reply asks again for the rest of its range; bytes that
// come before the bytes ahead of them wait in memory (a window at most). A
// failure stops the asking: the replies still outstanding are read and
// dropped, so that the session stays in step, and the handle is closed.
base::Result<uint64_t> Client::read_to(const std::string& path, const TransferOptions& o,
                                       const std::function<base::Error(base::BytesView)>& sink) {
  auto h = open_handle(path, kOpenRead);
  if (!h) return h.error();
  const uint32_t chunk = o.chunk ? std::min(o.chunk, max_read_) : max_read_;
  const uint32_t window = std::max<uint32_t>(o.window, 1);
  struct Range {
    uint64_t off;
    uint32_t len;
  };
  constexpr uint64_t kUnknown = UINT64_MAX;
  std::map<uint32_t, Range> asked;        // by request id
  std::map<uint64_t, base::Bytes> early;  // by offset
  uint64_t next = 0;        // the next offset to ask for
  uint64_t done = 0;        // bytes handed to the sink
  uint64_t end = kUnknown;  // where the file ends
  base::Error err;
  auto ask = [&](uint64_t off, uint32_t len) -> base::Error {
    auto id = send(kRead, [&](PacketWriter& w) { w.str(*h).u64(off).u32(len); });
    if (!id) return id.error();
    asked[*id] = {off, len};
    return base::Error();
  };
  auto hand_on = [&](uint64_t off, base::BytesView b) -> base::Error {
    if (off != done) {
      early.emplace(off, base::Bytes(b.begin(), b.end()));
      return base::Error();
    }
    if (auto e = sink(b)) return e;
    done += b.size();
    for (auto it = early.begin(); it != early.end() && it->first == done; it = early.erase(it)) {
      if (auto e = sink(it->second)) return e;
      done += it->second.size();
    }
    return base::Error();
  };
  do {
    for (; !err && end == kUnknown && asked.size() < window; next += chunk)
      if (auto e = ask(next, chunk)) return e;
    auto in = next_reply();
    if (!in) return in.error();
    auto it = asked.find(in->id);
    if (it == asked.end()) return errMalformed;
    const Range r = it->second;
    asked.erase(it);
    if (err) continue;
    Fields f(in->body);
    base::BytesView data;
    uint32_t code;
    std::string msg;
    if (in->type == kData) {
      if (!f.bytes(data) || data.empty() || data.size() > r.len) {
        err = errMalformed;
      } else if (r.off + data.size() > end) {
        err = errFileChanged;
      } else {
        if (data.size() < r.len) {
          if (auto e = ask(r.off + data.size(), static_cast<uint32_t>(r.len - data.size()))) return e;
        }
        err = hand_on(r.off, data);
      }
    } else if (in->type == kStatus && status_of(in->body, code, msg)) {
      if (code != kEOF) err = status_error(code, msg);
      else end = std::min(end, r.off);
    } else {
      err = errMalformed;
    }
  } while (!asked.empty());
  // Bytes past the end, or missing before it.
  if (!err && (done != end || !early.empty())) err = errFileChanged;
  base::Error closed = close_handle(*h);
  if (err) return err;
  if (closed) return closed;
  return done;
}

base::Result<base::Bytes> Client::read_file(const std::string& path, const TransferOptions& o) {
  base::Bytes out;
  auto n = read_to(path, o, [&](base::BytesView b) {
    out.insert(out.end(), b.begin(), b.end());
    return base::Error();
  });
  if (!n) return n.error();
  return out;
}

base::Result<uint64_t> Client::download(const std::string& path, const std::filesystem::path& dest,
                                        const TransferOptions& o) {
  std::filesystem::path dir = dest.parent_path();
  if (dir.empty()) dir = ".";
  auto part = os::create_temp_owner_only(dir, ".sftp-download-");
  if (!part) return part.error();
  const std::filesystem::path tmp = part->path();
  auto n = read_to(path, o, [&](base::BytesView b) { return part->write_all(b); });
  base::Error e = n ? part->close() : n.error();
  if (!e) e = os::rename_replace(tmp, dest);
  if (e) {
    (void)part->close();
    (void)os::remove_file(tmp);
    return e;
  }
  return *n;
}

// WRITEs of chunk bytes, read from the file straight into the packet after
// its header, go out up to the window; each STATUS must be OK. After a failure
// no more are sent, and the replies still outstanding are read and dropped.
base::Result<uint64_t> Client::upload(const std::filesystem::path& src, const std::string& path,
                                      const TransferOptions& o) {
  std::ifstream in(src, std::ios::binary);
  if (!in) return os::path_error("open", src, errno ? errno : ENOENT);
  auto h = open_handle(path, kOpenWrite | kOpenCreate | kOpenTruncate);
  if (!h) return h.error();
  const uint32_t chunk = o.chunk ? std::min(o.chunk, max_write_) : max_write_;
  const uint32_t window = std::max<uint32_t>(o.window, 1);
  const size_t head = 4 + 1 + 4 + 4 + h->size() + 8 + 4;  // up to the data
  base::Bytes packet(head + chunk);
  std::set<uint32_t> asked;
  uint64_t off = 0;
  bool read_all = false;
  base::Error err;
  for (;;) {
    while (!err && !read_all && asked.size() < window) {
      in.read(reinterpret_cast<char*>(packet.data() + head), chunk);
      const auto n = static_cast<uint32_t>(in.gcount());
      if (in.bad()) {
        err = os::path_error("read", src, errno ? errno : EIO);
        break;
      }
      read_all = n < chunk;
      if (n == 0) break;
      const uint32_t id = next_id_++;
      PacketWriter w(out_, kWrite);
      w.u32(id).str(*h).u64(off).u32(n);
      std::copy(out_.begin(), out_.end(), packet.begin());
      base::put_be32(packet.data(), static_cast<uint32_t>(head - 4 + n));
      if (auto e = s_->write(base::BytesView(packet.data(), head + n))) return e;
      asked.insert(id);
      off += n;
    }
    if (asked.empty()) break;
    auto r = next_reply();
    if (!r) return r.error();
    if (asked.erase(r->id) == 0) return errMalformed;
    if (err) continue;
    uint32_t code;
    std::string msg;
    if (r->type != kStatus || !status_of(r->body, code, msg)) err = errMalformed;
    else if (code != kOK) err = status_error(code, msg);
  }
  base::Error closed = close_handle(*h);
  if (err) return err;
  if (closed) return closed;
  return off;
}

}  // namespace tarnel::sftp
