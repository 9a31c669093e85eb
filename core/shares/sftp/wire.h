// The SFTP version 3 wire format (draft-ietf-secsh-filexfer-02): packets of a
// 4-byte big-endian length, a type byte and the fields of that type; strings as
// a 4-byte length and bytes. Decoding checks every length against what is left
// of the packet, and the packet length against a limit before anything is read
// into memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace tarnel::sftp {

inline constexpr uint32_t kProtocolVersion = 3;
// The longest packet accepted (the value of its length field): a 256 KiB write
// with room for its header.
inline constexpr uint32_t kMaxPacket = 256 * 1024 + 1024;
// Replies stay within 256 KiB, the most that common clients accept.
inline constexpr uint32_t kMaxReply = 256 * 1024;
// A READ asks for at most this much (longer requests get this much).
inline constexpr uint32_t kMaxReadLength = kMaxReply - 1024;
inline constexpr uint32_t kMaxWriteLength = 256 * 1024;
// Open file and folder handles per session.
inline constexpr uint32_t kMaxHandles = 256;

enum PacketType : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kSymlink = 20,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

enum StatusCode : uint32_t {
  kOK = 0,
  kEOF = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

enum AttrFlag : uint32_t {
  kAttrSize = 0x1,
  kAttrUidGid = 0x2,
  kAttrPermissions = 0x4,
  kAttrTimes = 0x8,
  kAttrExtended = 0x80000000,
};

enum OpenFlag : uint32_t {
  kOpenRead = 0x1,
  kOpenWrite = 0x2,
  kOpenAppend = 0x4,
  kOpenCreate = 0x8,
  kOpenTruncate = 0x10,
  kOpenExclusive = 0x20,
};

struct Attrs {
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t uid = 0, gid = 0;
  uint32_t permissions = 0;
  uint32_t atime = 0, mtime = 0;
};

// One request, decoded. Which fields are set depends on the type.
struct Request {
  uint8_t type = 0;
  uint32_t id = 0;       // every type but INIT
  uint32_t version = 0;  // INIT
  std::string path;      // the path; OPEN's file name; RENAME's old path; SYMLINK's first path
  std::string path2;     // RENAME's new path; SYMLINK's second path
  std::string handle;
  uint32_t pflags = 0;   // OPEN
  Attrs attrs;           // OPEN, MKDIR, SETSTAT, FSETSTAT
  uint64_t offset = 0;   // READ, WRITE
  uint32_t length = 0;   // READ
  base::BytesView data;  // WRITE's data, EXTENDED's request data: a view into the packet
  std::string extension; // EXTENDED's request name
};

inline const base::Error errMalformed = base::Error::sentinel("malformed packet");
inline const base::Error errTooLarge = base::Error::sentinel("packet too large");
inline const base::Error errEndOfStream = base::Error::sentinel("end of stream");

// Decodes one packet body (from the type byte on). A type this server does not
// know decodes to its type and id only; a packet too short for its fields is
// errMalformed.
base::Result<Request> decode_request(base::BytesView body);

// A path or handle that an extension request names.
struct ExtensionOperand {
  std::string text;       // the peer's path, or the handle
  bool is_handle = false;
  bool changes = false;   // the request would change what it names
};
// What a request of one of OpenSSH's file extensions (posix-rename, hardlink,
// lsetstat, statvfs, fstatvfs, fsync, copy-data) names, in the order its data
// carries them. Nothing for any other extension, or for data too short for the
// fields.
std::vector<ExtensionOperand> extension_operands(std::string_view extension, base::BytesView data);

// Builds one packet in a reused buffer: the length is filled in by finish().
class PacketWriter {
 public:
  PacketWriter(base::Bytes& buf, uint8_t type);
  PacketWriter& u8(uint8_t v);
  PacketWriter& u32(uint32_t v);
  PacketWriter& u64(uint64_t v);
  PacketWriter& str(std::string_view s);
  PacketWriter& bytes(base::BytesView b);  // as a string
  PacketWriter& attrs(const Attrs& a);
  // Bytes of the packet so far, its length field included.
  size_t size() const { return buf_.size(); }
  base::BytesView finish();

 private:
  base::Bytes& buf_;
};

// The byte stream a session runs on.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte into buf; 0 at the end of the stream.
  virtual base::Result<size_t> read(base::MutBytesView buf) = 0;
  // Writes all of data.
  virtual base::Error write(base::BytesView data) = 0;
  virtual void close() = 0;
};

// Reads whole packets from a stream, refusing a length above the limit before
// reading the packet.
class PacketReader {
 public:
  explicit PacketReader(Stream& s, uint32_t max_packet = kMaxPacket) : s_(s), max_(max_packet) {}
  // The next packet body (type byte on), valid until the next call.
  // errEndOfStream when the stream ends between packets; errTooLarge,
  // errMalformed (a zero length) or a "truncated packet" error otherwise.
  base::Result<base::BytesView> next();

 private:
  base::Error fill(size_t need, bool at_boundary);
  Stream& s_;
  uint32_t max_;
  base::Bytes buf_;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace tarnel::sftp
