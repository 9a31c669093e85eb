#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/shares/sftp/server.h"
#include "core/shares/sftp/wire.h"
#include "os/os.h"

namespace tarnel::sftp {
namespace {

namespace fs = std::filesystem;

// Input fed in chunks of at most `chunk` bytes; output collected.
class MemStream final : public Stream {
 public:
  base::Bytes in, out;
  size_t pos = 0, chunk = SIZE_MAX, reads = 0, calls = 0;
  bool closed = false;
  base::Result<size_t> read(base::MutBytesView buf) override {
    size_t n = std::min({buf.size(), in.size() - pos, chunk});
    if (n) std::memcpy(buf.data(), in.data() + pos, n);
    pos += n;
    reads += n;
    ++calls;
    return n;
  }
  base::Error write(base::BytesView d) override {
    out.insert(out.end(), d.begin(), d.end());
    return {};
  }
  void close() override { closed = true; }
};

// One packet, built by fill, appended to to.
void add(base::Bytes& to, uint8_t type, const std::function<void(PacketWriter&)>& fill) {
  base::Bytes b;
  PacketWriter w(b, type);
  fill(w);
  auto v = w.finish();
  to.insert(to.end(), v.begin(), v.end());
}
base::Bytes body(uint8_t type, const std::function<void(PacketWriter&)>& fill) {
  base::Bytes b;
  add(b, type, fill);
  return base::Bytes(b.begin() + 4, b.end());
}

// Reads replies back.
struct Reply {
  uint8_t type = 0;
  base::Bytes b;
  size_t i = 0;
  uint32_t u32() {
    uint32_t v = (uint32_t{b[i]} << 24) | (uint32_t{b[i + 1]} << 16) | (uint32_t{b[i + 2]} << 8) | b[i + 3];
    i += 4;
    return v;
  }
  uint64_t u64() {
    uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  std::string str() {
    uint32_t n = u32();
    std::string s(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(i + n));
    i += n;
    return s;
  }
};
std::vector<Reply> replies(const base::Bytes& out) {
  std::vector<Reply> r;
  for (size_t i = 0; i + 4 <= out.size();) {
    uint32_t n = (uint32_t{out[i]} << 24) | (uint32_t{out[i + 1]} << 16) | (uint32_t{out[i + 2]} << 8) | out[i + 3];
    Reply rep;
    rep.type = out[i + 4];
    rep.b.assign(out.begin() + static_cast<long>(i + 5), out.begin() + static_cast<long>(i + 4 + n));
    r.push_back(std::move(rep));
    i += 4 + n;
  }
  return r;
}

void init(base::Bytes& in) {
  add(in, kInit, [](PacketWriter& w) { w.u32(3); });
}

TEST(SftpWire, DecodesRequestsAndRefusesEveryTruncation) {
  Attrs all{kAttrSize | kAttrUidGid | kAttrPermissions | kAttrTimes | kAttrExtended, 7, 1, 2, 0644, 3, 4};
  std::vector<base::Bytes> packets = {
      body(kInit, [](PacketWriter& w) { w.u32(3); }),
      body(kOpen, [&](PacketWriter& w) { w.u32(1).str("/rw/a").u32(kOpenWrite | kOpenTruncate).attrs(all); }),
      body(kRead, [](PacketWriter& w) { w.u32(2).str("h").u64(1ull << 40).u32(4096); }),
      body(kWrite, [](PacketWriter& w) { w.u32(3).str("h").u64(9).str("data"); }),
      body(kRename, [](PacketWriter& w) { w.u32(4).str("/a").str("/b"); }),
      body(kSetstat, [&](PacketWriter& w) { w.u32(5).str("/a").attrs(all); }),
      body(kExtended, [](PacketWriter& w) { w.u32(6).str("limits@openssh.com"); }),
  };
  auto open = decode_request(packets[1]);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->path, "/rw/a");
  EXPECT_EQ(open->pflags, kOpenWrite | kOpenTruncate);
  EXPECT_EQ(open->attrs.size, 7u);
  EXPECT_EQ(open->attrs.mtime, 4u);
  auto write = decode_request(packets[3]);
  ASSERT_TRUE(write);
  EXPECT_EQ(write->offset, 9u);
  EXPECT_EQ(base::to_string(write->data), "data");
  EXPECT_EQ(decode_request(packets[2])->offset, 1ull << 40);
  EXPECT_EQ(decode_request(packets[4])->path2, "/b");

  for (const auto& p : packets) {
    ASSERT_TRUE(decode_request(p)) << int(p[0]);
    for (size_t n = 0; n < p.size(); ++n)
      EXPECT_TRUE(is(decode_request(base::BytesView(p).first(n)).error(), errMalformed)) << int(p[0]) << " cut at " << n;
  }
  // Lengths that claim more than the packet holds.
  EXPECT_TRUE(is(decode_request(body(kStat, [](PacketWriter& w) { w.u32(1).u32(0xFFFFFFFF); })).error(), errMalformed));
  EXPECT_TRUE(is(decode_request(body(kSetstat, [](PacketWriter& w) {
                   w.u32(1).str("/a").u32(kAttrExtended).u32(0xFFFFFFFF).str("k");
                 })).error(),
                 errMalformed));
  // Unknown types decode to their id and are answered, not dropped.
  auto unknown = decode_request(body(99, [](PacketWriter& w) { w.u32(42); }));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->id, 42u);
}

TEST(SftpWire, ExtensionOperandsByExtension) {
  auto data = [](const std::function<void(PacketWriter&)>& fill) {
    base::Bytes b = body(kExtended, fill);
    return base::Bytes(b.begin() + 1, b.end());  // the fields only
  };
  using Ops = std::vector<std::tuple<std::string, bool, bool>>;  // text, is_handle, changes
  auto ops = [](std::string_view name, base::BytesView d) {
    Ops out;
    for (const auto& o : extension_operands(name, d)) out.emplace_back(o.text, o.is_handle, o.changes);
    return out;
  };
  auto two = data([](PacketWriter& w) { w.str("/a").str("/b"); });
  EXPECT_EQ(ops("posix-rename@openssh.com", two), (Ops{{"/a", false, true}, {"/b", false, true}}));
  EXPECT_EQ(ops("statvfs@openssh.com", two), (Ops{{"/a", false, false}}));  // what follows is not read
  EXPECT_EQ(ops("fsync@openssh.com", two), (Ops{{"/a", true, false}}));
  EXPECT_EQ(ops("copy-data", data([](PacketWriter& w) { w.str("r").u64(1).u64(2).str("w").u64(3); })),
            (Ops{{"r", true, false}, {"w", true, true}}));
  EXPECT_TRUE(ops("limits@openssh.com", two).empty());
  EXPECT_TRUE(ops("Posix-Rename@openssh.com", two).empty());
  EXPECT_TRUE(ops("posix-rename@openssh.com", data([](PacketWriter& w) { w.str("/a"); })).empty());
  EXPECT_TRUE(ops("copy-data", data([](PacketWriter& w) { w.str("r").u64(1); })).empty());
  EXPECT_TRUE(ops("statvfs@openssh.com", {}).empty());
}

TEST(SftpWire, PacketReaderChecksLengthsFirst) {
  MemStream s;
  s.in = {0x40, 0, 0, 0};  // 1 GiB claimed
  s.in.resize(1 << 20, 'x');
  PacketReader r(s);
  EXPECT_TRUE(is(r.next().error(), errTooLarge));
  EXPECT_LE(s.reads, 64u * 1024);

  struct Case {
    base::Bytes in;
    const base::Error* want;  // null: some other error
  } cases[] = {
      {{}, &errEndOfStream},
      {{0, 0, 0, 0}, &errMalformed},
      {{0, 0}, nullptr},
      {{0, 0, 0, 9, kStat, 0, 0}, nullptr},
  };
  for (auto& c : cases) {
    MemStream m;
    m.in = c.in;
    PacketReader pr(m);
    auto got = pr.next();
    ASSERT_FALSE(got);
    if (c.want)
      EXPECT_TRUE(is(got.error(), *c.want)) << got.error().message();
    else
      EXPECT_FALSE(is(got.error(), errEndOfStream)) << got.error().message();
  }

  // Packets split across reads of one byte, and packets sharing one read.
  MemStream m;
  m.chunk = 1;
  add(m.in, kStat, [](PacketWriter& w) { w.u32(1).str("/a"); });
  add(m.in, kStat, [](PacketWriter& w) { w.u32(2).str(std::string(100000, 'b')); });
  PacketReader pr(m);
  EXPECT_EQ(decode_request(*pr.next())->path, "/a");
  EXPECT_EQ(decode_request(*pr.next())->path.size(), 100000u);
  EXPECT_TRUE(is(pr.next().error(), errEndOfStream));
}

// A client's upload: full-size writes between small requests, cut into reads
// of every kind of size, so packets straddle reads and the buffer's end.
TEST(SftpWire, PacketReaderCarriesRunsOfLargeWrites) {
  base::Bytes in;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < 9; ++i) {
    size_t n = i % 3 == 2 ? 10 + i : kMaxWriteLength - i * 777;
    sizes.push_back(n);
    std::string data(n, static_cast<char>('a' + i));
    data.front() = data.back() = static_cast<char>('A' + i);
    add(in, kWrite, [&](PacketWriter& w) { w.u32(static_cast<uint32_t>(i)).str("h").u64(i * kMaxWriteLength).str(data); });
  }
  for (size_t chunk : {size_t{SIZE_MAX}, size_t{1} << 20, size_t{100003}, size_t{4093}}) {
    SCOPED_TRACE(chunk);
    MemStream m;
    m.in = in;
    m.chunk = chunk;
    PacketReader pr(m);
    for (size_t i = 0; i < sizes.size(); ++i) {
      auto body = pr.next();
      ASSERT_TRUE(body) << body.error().message();
      auto r = decode_request(*body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->id, i);
      EXPECT_EQ(r->offset, i * kMaxWriteLength);
      ASSERT_EQ(r->data.size(), sizes[i]);
      EXPECT_EQ(r->data.front(), 'A' + i);
      EXPECT_EQ(r->data.back(), 'A' + i);
      EXPECT_EQ(r->data[sizes[i] / 2], 'a' + i);
    }
    EXPECT_TRUE(is(pr.next().error(), errEndOfStream));
    // Reads as large as the stream allows take in several writes each.
    if (chunk == SIZE_MAX) {
      EXPECT_LE(m.calls, 4u);
    }
  }
}

TEST(SftpStatus, ErrorsReadAsStatuses) {
  struct Case {
    base::Error err;
    uint32_t code;
    std::string msg;
  } cases[] = {
      {{}, kOK, "Success"},
      {errPermission, kFailure, "permission denied"},
      {base::wrap("stat", errNotExist), kNoSuchFile, "file does not exist"},
      {errUnsupported, kOpUnsupported, "operation unsupported"},
      {os::path_error("open", "/secret/a", ENOENT), kNoSuchFile, os::errno_text(ENOENT)},
      {os::path_error("open", "/secret/a", EACCES), kPermissionDenied, os::errno_text(EACCES)},
      {os::path_error("open", "/secret/a", EPERM), kPermissionDenied, os::errno_text(EPERM)},
      {os::path_error("open", "/secret/a", ENOSYS), kOpUnsupported, os::errno_text(ENOSYS)},
      {os::path_error("open", "/secret/a", EOPNOTSUPP), kOpUnsupported, os::errno_text(EOPNOTSUPP)},
      {os::path_error("open", "/secret/a", EIO), kFailure, os::errno_text(EIO)},
      {base::Error::make("is a directory"), kFailure, "is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err ? c.err.message() : "no error");
    StatusReply st = status_for(c.err);
    EXPECT_EQ(st.code, c.code);
    EXPECT_EQ(st.message, c.msg);
    EXPECT_EQ(st.message.find("/secret"), std::string::npos);  // never a path on disk
  }
}

class SftpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = os::make_temp_dir("sftpserver-");
    ASSERT_TRUE(tmp.ok()) << tmp.error().message();
    dir_ = *tmp;
    fs::create_directories(dir_ / "rw" / "sub");
    std::ofstream(dir_ / "rw" / "f.txt") << "a long first version";
    for (int i = 0; i < 250; ++i) std::ofstream(dir_ / "rw" / "sub" / fmt::format("n{:03}", i)) << i;
    fs::create_directories(dir_ / "ro");
    std::ofstream(dir_ / "ro" / "f.txt") << "read only";
    for (const char* name : {"rw", "ro"}) {
      SharedFolder s;
      s.name = name;
      s.path = (dir_ / name).string();
      s.read_write = s.name == "rw";
      shares_.push_back(s);
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::vector<SharedFolder> shares_;
};

TEST_F(SftpServerTest, AnswersAndEndsOnAnOversizedPacket) {
  MemStream s;
  init(s.in);
  add(s.in, kOpen, [](PacketWriter& w) { w.u32(1).str("/rw/f.txt").u32(kOpenWrite | kOpenCreate | kOpenTruncate).u32(0); });
  add(s.in, kWrite, [](PacketWriter& w) { w.u32(2).str("0").u64(0).str("short"); });
  add(s.in, kRead, [](PacketWriter& w) { w.u32(3).str("0").u64(0).u32(10); });  // opened for writing only
  add(s.in, kClose, [](PacketWriter& w) { w.u32(4).str("0"); });
  add(s.in, kOpen, [](PacketWriter& w) { w.u32(5).str("/rw/sub").u32(kOpenRead).u32(0); });
  add(s.in, kRead, [](PacketWriter& w) { w.u32(6).str("1").u64(0).u32(10); });
  add(s.in, kOpen, [](PacketWriter& w) { w.u32(7).str("/").u32(kOpenRead).u32(0); });
  add(s.in, kStat, [](PacketWriter& w) { w.u32(8).str("/rw/nope"); });
  add(s.in, 99, [](PacketWriter& w) { w.u32(9); });
  add(s.in, kExtended, [](PacketWriter& w) { w.u32(10).str("limits@openssh.com"); });
  add(s.in, kExtended, [](PacketWriter& w) { w.u32(11).str("statvfs@openssh.com").str("/rw"); });
  add(s.in, kStat, [](PacketWriter& w) { w.u32(12).str("/rw/f.txt"); });
  s.in.insert(s.in.end(), {0, 0x04, 0x04, 0x01});  // one byte over the limit
  s.in.resize(s.in.size() + kMaxPacket + 1, 0);

  TarnelFS fsys(shares_);
  base::Error err = serve(s, fsys);
  EXPECT_TRUE(is(err, errTooLarge)) << err.message();
  EXPECT_TRUE(s.closed);
  EXPECT_EQ(fs::file_size(dir_ / "rw" / "f.txt"), 5u);

  auto r = replies(s.out);
  ASSERT_EQ(r.size(), 13u);
  EXPECT_EQ(r[0].type, kVersion);
  EXPECT_EQ(r[0].u32(), 3u);
  EXPECT_EQ(r[0].str(), "limits@openssh.com");
  struct Want {
    size_t at;
    uint32_t code;
    std::string msg;
  } statuses[] = {
      {2, kOK, "Success"},
      {3, kFailure, "permission denied"},
      {4, kOK, "Success"},
      {6, kFailure, "is a directory"},  // the system's text, no path
      {7, kFailure, "permission denied"},
      {8, kNoSuchFile, "file does not exist"},
      {9, kOpUnsupported, "operation unsupported"},
      {11, kOpUnsupported, "operation unsupported"},
  };
  for (auto& w : statuses) {
    SCOPED_TRACE(w.at);
    ASSERT_EQ(r[w.at].type, kStatus);
    EXPECT_EQ(r[w.at].u32(), w.at);  // request ids match reply positions
    EXPECT_EQ(r[w.at].u32(), w.code);
    EXPECT_EQ(r[w.at].str(), w.msg);
  }
  EXPECT_EQ(r[1].type, kHandle);
  EXPECT_EQ(r[10].type, kExtendedReply);
  r[10].u32();
  EXPECT_EQ(r[10].u64(), kMaxPacket);
  EXPECT_EQ(r[10].u64(), kMaxReadLength);
  EXPECT_EQ(r[12].type, kAttrs);
  r[12].u32();
  EXPECT_EQ(r[12].u32(), kAttrSize | kAttrPermissions | kAttrTimes);
  EXPECT_EQ(r[12].u64(), 5u);
  EXPECT_EQ(r[12].u32(), kModeRegular | 0644);
}

// Requests answered in one session, each checked against the status it must
// get (or only its reply type, for a request that sets up the next ones).
TEST_F(SftpServerTest, StatusesSayWhatWentWrong) {
  using Fill = std::function<void(PacketWriter&)>;
  auto path = [](std::string p) -> Fill { return [p](PacketWriter& w) { w.str(p); }; };
  auto path_attrs = [](std::string p, Attrs a) -> Fill { return [p, a](PacketWriter& w) { w.str(p).attrs(a); }; };
  // An extension request: its name, then strings.
  auto ext = [](std::string name, std::vector<std::string> args) -> Fill {
    return [name, args](PacketWriter& w) {
      w.str(name);
      for (const auto& a : args) w.str(a);
    };
  };
  const Attrs none{};
  const Attrs size4{kAttrSize, 4};
  const uint32_t kDenied = kPermissionDenied;
  const std::string denied = "permission denied";
  const std::string unsupported = "operation unsupported";
  struct Row {
    const char* what;
    uint8_t type;
    Fill fill;  // the fields after the request id
    uint8_t reply = kStatus;
    uint32_t code = kOK;
    std::string msg = "Success";
  } rows[] = {
      {"setstat of a missing file", kSetstat, path_attrs("/rw/missing", none), kStatus, kNoSuchFile,
       "file does not exist"},
      {"a size for a missing file", kSetstat, path_attrs("/rw/missing", size4), kStatus, kNoSuchFile,
       "file does not exist"},
      {"a size for a file", kSetstat, path_attrs("/rw/f.txt", size4)},
      {"setstat in a read-only share", kSetstat, path_attrs("/ro/f.txt", none), kStatus, kFailure,
       "permission denied"},
      {"open a file", kOpen,
       [](PacketWriter& w) { w.str("/rw/gone.txt").u32(kOpenWrite | kOpenCreate).attrs({}); }, kHandle},
      {"remove it", kRemove, path("/rw/gone.txt")},
      {"fsetstat of the removed file", kFsetstat, [](PacketWriter& w) { w.str("0").attrs({}); }, kStatus,
       kNoSuchFile, "file does not exist"},
      // Extensions are not served; where the request could not be allowed
      // anyway (the root, a change in a read-only share) it is refused.
      {"posix-rename in a read-only share", kExtended, ext("posix-rename@openssh.com", {"/ro/f.txt", "/ro/g.txt"}),
       kStatus, kDenied, denied},
      {"posix-rename into a read-only share", kExtended,
       ext("posix-rename@openssh.com", {"/rw/f.txt", "/ro/g.txt"}), kStatus, kDenied, denied},
      {"posix-rename to the root", kExtended, ext("posix-rename@openssh.com", {"/rw/f.txt", "/"}), kStatus, kDenied,
       denied},
      {"posix-rename in a read-write share", kExtended,
       ext("posix-rename@openssh.com", {"/rw/f.txt", "/rw/g.txt"}), kStatus, kOpUnsupported, unsupported},
      {"posix-rename without its second path", kExtended, ext("posix-rename@openssh.com", {"/ro/f.txt"}), kStatus,
       kOpUnsupported, unsupported},
      {"hardlink to a file in a read-only share", kExtended, ext("hardlink@openssh.com", {"/ro/f.txt", "/rw/l"}),
       kStatus, kDenied, denied},
      {"lsetstat in a read-only share", kExtended,
       [](PacketWriter& w) { w.str("lsetstat@openssh.com").str("/ro/f.txt").attrs({}); }, kStatus, kDenied, denied},
      {"statvfs at the root", kExtended, ext("statvfs@openssh.com", {"/"}), kStatus, kDenied, denied},
      {"statvfs of a read-only share", kExtended, ext("statvfs@openssh.com", {"/ro"}), kStatus, kOpUnsupported,
       unsupported},
      {"statvfs of no share", kExtended, ext("statvfs@openssh.com", {"/nope"}), kStatus, kOpUnsupported,
       unsupported},
      {"statvfs at the root, spelt otherwise", kExtended, ext("statvfs@openssh.com", {"/rw/.."}), kStatus, kDenied,
       denied},
      {"expand-path, which reaches no place", kExtended, ext("expand-path@openssh.com", {"/"}), kStatus,
       kOpUnsupported, unsupported},
      {"an unknown extension at the root", kExtended, ext("frobnicate@example.com", {"/"}), kStatus,
       kOpUnsupported, unsupported},
      {"open the root", kOpendir, path("/"), kHandle},
      {"fstatvfs of the root", kExtended, ext("fstatvfs@openssh.com", {"1"}), kStatus, kDenied, denied},
      {"open a read-only file", kOpen, [](PacketWriter& w) { w.str("/ro/f.txt").u32(kOpenRead).attrs({}); },
       kHandle},
      {"fsync of it", kExtended, ext("fsync@openssh.com", {"2"}), kStatus, kOpUnsupported, unsupported},
      {"copy-data into it", kExtended,
       [](PacketWriter& w) { w.str("copy-data").str("2").u64(0).u64(0).str("2").u64(0); }, kStatus, kDenied,
       denied},
      {"fstatvfs of no handle", kExtended, ext("fstatvfs@openssh.com", {"9"}), kStatus, kOpUnsupported,
       unsupported},
  };
  MemStream s;
  init(s.in);
  uint32_t id = 0;
  for (const auto& row : rows) {
    ++id;
    add(s.in, row.type, [&](PacketWriter& w) {
      w.u32(id);
      row.fill(w);
    });
  }
  TarnelFS fsys(shares_);
  EXPECT_FALSE(serve(s, fsys));

  auto r = replies(s.out);
  ASSERT_EQ(r.size(), std::size(rows) + 1);
  for (size_t k = 0; k < std::size(rows); ++k) {
    const Row& row = rows[k];
    Reply& got = r[k + 1];
    SCOPED_TRACE(row.what);
    ASSERT_EQ(got.type, row.reply);
    EXPECT_EQ(got.u32(), k + 1);
    if (row.reply != kStatus) continue;
    EXPECT_EQ(got.u32(), row.code);
    EXPECT_EQ(got.str(), row.msg);
  }
  EXPECT_EQ(fs::file_size(dir_ / "rw" / "f.txt"), 4u);
  EXPECT_FALSE(fs::exists(dir_ / "rw" / "missing"));
  EXPECT_TRUE(fs::exists(dir_ / "ro" / "f.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "ro" / "g.txt"));
}

TEST_F(SftpServerTest, ListingsPageAndHandlesAreCapped) {
  MemStream s;
  init(s.in);
  add(s.in, kOpendir, [](PacketWriter& w) { w.u32(1).str("/rw/sub"); });
  add(s.in, kOpendir, [](PacketWriter& w) { w.u32(2).str("/"); });
  add(s.in, kOpendir, [](PacketWriter& w) { w.u32(3).str("/"); });  // over the cap of 2
  for (uint32_t id = 4; id < 8; ++id) add(s.in, kReaddir, [&](PacketWriter& w) { w.u32(id).str("0"); });
  add(s.in, kClose, [](PacketWriter& w) { w.u32(8).str("0"); });
  add(s.in, kOpendir, [](PacketWriter& w) { w.u32(9).str("/"); });
  TarnelFS fsys(shares_);
  ServeOptions o;
  o.max_handles = 2;
  EXPECT_FALSE(serve(s, fsys, o));  // the stream ended between packets

  auto r = replies(s.out);
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[3].type, kStatus);
  r[3].u32();
  EXPECT_EQ(r[3].u32(), kFailure);
  EXPECT_EQ(r[3].str(), "too many open handles");
  std::vector<std::string> names;
  for (size_t k = 4; k < 7; ++k) {
    ASSERT_EQ(r[k].type, kName);
    r[k].u32();
    uint32_t n = r[k].u32();
    EXPECT_EQ(n, k < 6 ? 100u : 50u);
    for (uint32_t j = 0; j < n; ++j) {
      names.push_back(r[k].str());
      std::string longname = r[k].str();
      EXPECT_TRUE(longname.starts_with("-rw-r--r--")) << longname;
      uint32_t flags = r[k].u32();
      r[k].i += 8 + 4 + 8;  // size, permissions, times
      EXPECT_EQ(flags, kAttrSize | kAttrPermissions | kAttrTimes);
    }
  }
  ASSERT_EQ(names.size(), 250u);
  EXPECT_EQ(names.front(), "n000");
  EXPECT_EQ(names.back(), "n249");
  EXPECT_EQ(r[7].type, kStatus);  // end of the listing
  r[7].u32();
  EXPECT_EQ(r[7].u32(), kEOF);
  EXPECT_EQ(r[9].type, kHandle);
}

}  // namespace
}  // namespace tarnel::sftp
