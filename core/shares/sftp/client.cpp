#include "core/shares/sftp/client.h"

#include <fmt/format.h>

#include <functional>

#include "base/bytes.h"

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
  bool str(std::string& s) {
    uint32_t n;
    if (!u32(n) || b_.size() < n) return false;
    s.assign(reinterpret_cast<const char*>(b_.data()), n);
    b_ = b_.subspan(n);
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

}  // namespace

base::Error status_error(uint32_t code, const std::string& message) {
  return base::Error::make(fmt::format("sftp: {} (code {})", message.empty() ? "failure" : message, code));
}

struct Client::Reply {
  uint8_t type = 0;
  base::Bytes body;  // the fields after the id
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
  return base::Error();
}

base::Result<Client::Reply> Client::call(uint8_t type, const std::function<void(PacketWriter&)>& fields) {
  uint32_t id = next_id_++;
  PacketWriter w(out_, type);
  w.u32(id);
  fields(w);
  if (auto e = s_->write(w.finish())) return e;
  auto p = reader_.next();
  if (!p) return p.error();
  Fields f(*p);
  Reply r;
  uint32_t got;
  if (!f.u8(r.type) || !f.u32(got) || got != id) return errMalformed;
  r.body.assign(f.rest().begin(), f.rest().end());
  if (r.type == kStatus) {
    Fields sf(r.body);
    uint32_t code;
    std::string msg;
    if (!sf.u32(code)) return errMalformed;
    (void)sf.str(msg);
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

base::Error Client::close_handle(const std::string& h) {
  auto r = call(kClose, [&](PacketWriter& w) { w.str(h); });
  return r ? base::Error() : r.error();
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

base::Result<base::Bytes> Client::read_file(const std::string& path) {
  auto r = call(kOpen, [&](PacketWriter& w) { w.str(path).u32(kOpenRead).attrs(Attrs{}); });
  if (!r) return r.error();
  std::string h;
  if (r->type != kHandle || !Fields(r->body).str(h)) return errMalformed;
  base::Bytes out;
  for (;;) {
    auto d = call(kRead, [&](PacketWriter& w) { w.str(h).u64(out.size()).u32(32 * 1024); });
    if (!d) return d.error();
    if (d->type == kStatus) break;  // the end of the file
    std::string data;
    if (d->type != kData || !Fields(d->body).str(data)) return errMalformed;
    out.insert(out.end(), data.begin(), data.end());
  }
  if (auto e = close_handle(h)) return e;
  return out;
}

}  // namespace tarnel::sftp
