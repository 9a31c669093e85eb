#include "core/shares/sftp/wire.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <cstring>

#include <fmt/format.h>

namespace tarnel::sftp {

namespace {

// Reads fields off a packet; any read past the end marks it bad and yields zeros.
class Cursor {
 public:
  explicit Cursor(base::BytesView b) : b_(b) {}
  bool ok() const { return ok_; }

  uint8_t u8() {
    if (!need(1)) return 0;
    return b_[i_++];
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    const uint32_t v = base::get_be32(b_.data() + i_);
    i_ += 4;
    return v;
  }
  uint64_t u64() {
    uint64_t hi = u32();
    uint64_t lo = u32();
    return (hi << 32) | lo;
  }
  base::BytesView bytes() {
    uint32_t n = u32();
    if (!need(n)) return {};
    base::BytesView v = b_.subspan(i_, n);
    i_ += n;
    return v;
  }
  std::string str() { return base::to_string(bytes()); }
  Attrs attrs() {
    Attrs a;
    a.flags = u32();
    if (a.flags & kAttrSize) a.size = u64();
    if (a.flags & kAttrUidGid) {
      a.uid = u32();
      a.gid = u32();
    }
    if (a.flags & kAttrPermissions) a.permissions = u32();
    if (a.flags & kAttrTimes) {
      a.atime = u32();
      a.mtime = u32();
    }
    if (a.flags & kAttrExtended) {
      uint32_t count = u32();
      for (uint32_t k = 0; k < count && ok_; ++k) {
        (void)bytes();
        (void)bytes();
      }
    }
    return a;
  }

 private:
  bool need(size_t n) {
    if (!ok_ || b_.size() - i_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  base::BytesView b_;
  size_t i_ = 0;
  bool ok_ = true;
};

}  // namespace

base::Result<Request> decode_request(base::BytesView body) {
  Cursor c(body);
  Request r;
  r.type = c.u8();
  if (!c.ok()) return errMalformed;
  if (r.type == kInit) {
    r.version = c.u32();  // extension pairs may follow; none are read
    if (!c.ok()) return errMalformed;
    return r;
  }
  r.id = c.u32();
  switch (r.type) {
    case kOpen:
      r.path = c.str();
      r.pflags = c.u32();
      r.attrs = c.attrs();
      break;
    case kClose:
    case kFstat:
    case kReaddir:
      r.handle = c.str();
      break;
    case kRead:
      r.handle = c.str();
      r.offset = c.u64();
      r.length = c.u32();
      break;
    case kWrite:
      r.handle = c.str();
      r.offset = c.u64();
      r.data = c.bytes();
      break;
    case kLstat:
    case kStat:
    case kOpendir:
    case kRemove:
    case kRmdir:
    case kRealpath:
    case kReadlink:
      r.path = c.str();
      break;
    case kSetstat:
    case kMkdir:
      r.path = c.str();
      r.attrs = c.attrs();
      break;
    case kFsetstat:
      r.handle = c.str();
      r.attrs = c.attrs();
      break;
    case kRename:
    case kSymlink:
      r.path = c.str();
      r.path2 = c.str();
      break;
    case kExtended: {
      r.extension = c.str();
      size_t used = 1 + 4 + 4 + r.extension.size();
      if (c.ok()) r.data = body.subspan(used);
      break;
    }
    default:
      break;  // answered as unsupported
  }
  if (!c.ok()) return errMalformed;
  return r;
}

namespace {

// The fields of an extension's request data, up to the last one that names
// something.
enum class Field : uint8_t { kEnd, kPath, kChangedPath, kHandle, kChangedHandle, kU64 };
struct KnownExtension {
  std::string_view name;
  std::array<Field, 4> fields;
};
// A hard link changes both ends: a link to a file is a way to write to it.
// expand-path@openssh.com, home-directory and users-groups-by-id@openssh.com
// reach no place in the file system (expand-path works on the path's text, as
// REALPATH does, which is answered anywhere), so they name nothing here.
constexpr KnownExtension kKnownExtensions[] = {
    {"posix-rename@openssh.com", {Field::kChangedPath, Field::kChangedPath}},
    {"hardlink@openssh.com", {Field::kChangedPath, Field::kChangedPath}},
    {"lsetstat@openssh.com", {Field::kChangedPath}},
    {"statvfs@openssh.com", {Field::kPath}},
    {"fstatvfs@openssh.com", {Field::kHandle}},
    {"fsync@openssh.com", {Field::kHandle}},
    {"copy-data", {Field::kHandle, Field::kU64, Field::kU64, Field::kChangedHandle}},
};

}  // namespace

std::vector<ExtensionOperand> extension_operands(std::string_view extension, base::BytesView data) {
  const auto* known = std::find_if(std::begin(kKnownExtensions), std::end(kKnownExtensions),
                                   [&](const KnownExtension& k) { return k.name == extension; });
  if (known == std::end(kKnownExtensions)) return {};
  Cursor c(data);
  std::vector<ExtensionOperand> out;
  for (Field f : known->fields) {
    if (f == Field::kEnd) break;
    if (f == Field::kU64) {
      (void)c.u64();
      continue;
    }
    ExtensionOperand op;
    op.text = c.str();
    op.is_handle = f == Field::kHandle || f == Field::kChangedHandle;
    op.changes = f == Field::kChangedPath || f == Field::kChangedHandle;
    out.push_back(std::move(op));
  }
  if (!c.ok()) return {};
  return out;
}

PacketWriter::PacketWriter(base::Bytes& buf, uint8_t type) : buf_(buf) {
  buf_.clear();
  buf_.resize(4);
  buf_.push_back(type);
}

PacketWriter& PacketWriter::u8(uint8_t v) {
  buf_.push_back(v);
  return *this;
}

PacketWriter& PacketWriter::u32(uint32_t v) {
  uint8_t b[4];
  base::put_be32(b, v);
  buf_.insert(buf_.end(), b, b + 4);
  return *this;
}

PacketWriter& PacketWriter::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v >> 32));
  return u32(static_cast<uint32_t>(v));
}

PacketWriter& PacketWriter::str(std::string_view s) { return bytes(base::as_bytes(s)); }

PacketWriter& PacketWriter::bytes(base::BytesView b) {
  u32(static_cast<uint32_t>(b.size()));
  buf_.insert(buf_.end(), b.begin(), b.end());
  return *this;
}

PacketWriter& PacketWriter::attrs(const Attrs& a) {
  u32(a.flags);
  if (a.flags & kAttrSize) u64(a.size);
  if (a.flags & kAttrUidGid) {
    u32(a.uid);
    u32(a.gid);
  }
  if (a.flags & kAttrPermissions) u32(a.permissions);
  if (a.flags & kAttrTimes) {
    u32(a.atime);
    u32(a.mtime);
  }
  if (a.flags & kAttrExtended) u32(0);
  return *this;
}

base::BytesView PacketWriter::finish() {
  base::put_be32(buf_.data(), static_cast<uint32_t>(buf_.size() - 4));
  return buf_;
}

base::Error PacketReader::fill(size_t need, bool at_boundary) {
  if (end_ - begin_ >= need) return {};
  if (begin_ + need > buf_.size()) {
    // Move what is left to the front.
    if (end_ > begin_) std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    // Small packets keep a small buffer; once a large one arrives, the buffer
    // takes several, so that one read of the stream brings in a run of
    // pipelined writes instead of one read (or more) each.
    constexpr size_t kSmall = 64 * 1024, kBulk = 1024 * 1024;
    if (need > buf_.size())
      buf_.resize(need <= kSmall ? std::min<size_t>(kSmall, size_t{max_} + 4) : std::max(need, kBulk));
  }
  while (end_ - begin_ < need) {
    auto n = s_.read(base::MutBytesView(buf_.data() + end_, buf_.size() - end_));
    if (!n) return n.error();
    if (*n == 0) {
      if (at_boundary && end_ == begin_) return errEndOfStream;
      return base::Error::make("truncated packet");
    }
    end_ += *n;
  }
  return {};
}

base::Result<base::BytesView> PacketReader::next() {
  if (auto e = fill(4, true)) return e;
  const uint8_t* p = buf_.data() + begin_;
  const uint32_t len = base::get_be32(p);
  if (len == 0) return errMalformed;
  if (len > max_) return base::Error::wrapped(fmt::format("packet too large ({} bytes)", len), errTooLarge);
  if (auto e = fill(size_t{4} + len, false)) return e;
  base::BytesView body(buf_.data() + begin_ + 4, len);
  begin_ += size_t{4} + len;
  if (begin_ == end_) begin_ = end_ = 0;
  return body;
}

}  // namespace tarnel::sftp
