/*
 * Tests the WebDAV stack at three levels: path routing and TarnelDav file operations on real
 * temporary folders, the header and XML readers, and whole HTTP exchanges. Dirs builds a fresh
 * tree with a read-only share Pics and read-write shares Docs and Other, and deletes it when
 * destroyed. Served runs serve on its own thread against one end of an in-memory stream pair,
 * while the test writes raw request bytes to the other end and splits what comes back into
 * replies. The lock tests pass a FakeClock through DavOptions, so expiry follows advance rather
 * than real time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/shares/webdav/davfs.h"
#include "core/shares/webdav/handler.h"
#include "core/shares/webdav/http.h"
#include "core/shares/webdav/locks.h"
#include "core/shares/webdav/modtime.h"
#include "core/shares/webdav/xml.h"
#include "os/os.h"
#include "p2p/core/errors.h"

namespace tarnel::webdav {
namespace {

namespace fs = std::filesystem;

// Sets only name, path and read_write; the other SharedFolder fields keep their defaults.
SharedFolder share(std::string name, std::string path, bool rw) {
  SharedFolder s;
  s.name = std::move(name);
  s.path = std::move(path);
  s.read_write = rw;
  return s;
}

// Binary mode keeps the text byte for byte; the temporary stream is flushed and closed at the end
// of the statement.
void put_file(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string file_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A read-only share Pics, read-write shares Docs and Other, each a folder
// with a few files.
class Dirs {
 public:
  // A temporary directory that cannot be made aborts the whole test binary rather than failing one
  // test.
  Dirs() {
    auto dir = os::make_temp_dir("webdav-test-");
    if (!dir.ok()) std::abort();
    root_ = *dir;
    // create_directories makes "rw" and "rw/d" in one call.
    for (const char* d : {"ro", "rw/d", "other"}) fs::create_directories(root_ / d);
    put_file(root_ / "ro/f.txt", "read only");
    put_file(root_ / "rw/f.txt", "0123456789");
    put_file(root_ / "rw/d/in.txt", "inside");
  }
  // The error_code overload keeps remove_all from throwing out of a destructor.
  ~Dirs() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::vector<SharedFolder> shares() const {
    return {share("Pics", (root_ / "ro").string(), false), share("Docs", (root_ / "rw").string(), true),
            share("Other", (root_ / "other").string(), true)};
  }
  // A path on disk under the tree, for checking files directly.
  fs::path operator/(std::string_view rel) const { return root_ / rel; }

 private:
  fs::path root_;
};

// Two shares are named Docs and every Docs case expects index 0, so the first one listed wins.
// Paths that reduce to the root give -1 with an empty rel; a first segment naming no share gives
// -1 with rel "__missing__".
TEST(webdav, Route) {
  // ".." is resolved before routing, and a ".." above the root stays at the root, as
  // "/../../Docs/a" shows.
  std::vector<SharedFolder> shares{share("Docs", "/d", true), share("Pics", "/p", false), share("Docs", "/x", true)};
  struct Case {
    std::string path;
    int share;
    std::string rel;
  } cases[] = {
      {"", -1, ""},
      {"/", -1, ""},
      {"/..", -1, ""},
      {"/Docs", 0, ""},
      {"/Docs/", 0, ""},
      {"Docs/a/b", 0, "a/b"},
      {"//Docs//a/./b/", 0, "a/b"},
      {"/Docs/../Pics/x", 1, "x"},
      {"/../../Docs/a", 0, "a"},
      {"/Docs/a\\b", 0, "a\\b"},            // "\" is no separator here
      {"/Docs\\a", -1, "__missing__"},
      {"/docs/x", -1, "__missing__"},       // case matters
      {"/Nope", -1, "__missing__"},
  };
  for (const auto& c : cases) {
    Routed r = route(shares, c.path);
    EXPECT_EQ(r.share, c.share) << c.path;
    EXPECT_EQ(r.rel, c.rel) << c.path;
  }
}

// Every operation of the file system at each place a path can lie.
TEST(webdav, OperationTable) {
  // kPerm and kMissing are checked with is_permission and is_not_exist, so any error of that kind
  // passes, whatever its text.
  enum Want { kOk, kPerm, kMissing };
  struct Case {
    std::string what;
    std::function<base::Error(TarnelDav&)> op;
    Want want;
    // Runs after the operation on the same tree, to check what happened on disk.
    std::function<void(const Dirs&)> after = nullptr;
  };
  // Each factory captures the path by value, so the returned operation outlives the factory's
  // argument.
  auto stat = [](std::string p) { return [p](TarnelDav& d) { return d.stat(p).error(); }; };
  auto open_trunc = [](std::string p) {
    return [p](TarnelDav& d) { return d.open_file(p, {.write = true, .truncate = true}).error(); };
  };
  auto mkdir = [](std::string p) { return [p](TarnelDav& d) { return d.mkdir(p); }; };
  auto rm = [](std::string p) { return [p](TarnelDav& d) { return d.remove_all(p); }; };
  auto mv = [](std::string a, std::string b) { return [a, b](TarnelDav& d) { return d.rename(a, b); }; };
  auto exists = [](std::string rel, bool want) {
    return [rel, want](const Dirs& d) { EXPECT_EQ(fs::exists(d / rel), want) << rel; };
  };
  // The top level and share folders can be stat'ed and opened, even for writing with truncate, but
  // not removed or renamed, and mkdir succeeds there only on Docs, which already exists. Writes
  // into Pics, renames across shares and renames into Pics are refused and leave the files in
  // place.
  Case cases[] = {
      {"stat root", stat("/"), kOk},
      {"stat unknown", stat("/Nope/x"), kMissing},
      {"stat share", stat("/Docs"), kOk},
      {"stat ro", stat("/Pics/f.txt"), kOk},
      {"stat rw", stat("/Docs/f.txt"), kOk},
      {"open root", open_trunc("/"), kOk},
      {"open unknown", open_trunc("/Nope/x"), kMissing},
      {"open share", open_trunc("/Docs"), kOk},
      {"open ro truncating", open_trunc("/Pics/f.txt"), kPerm,
       [](const Dirs& d) { EXPECT_EQ(file_text(d / "ro/f.txt"), "read only"); }},
      {"open rw truncating", open_trunc("/Docs/f.txt"), kOk,
       [](const Dirs& d) { EXPECT_EQ(file_text(d / "rw/f.txt"), ""); }},
      {"mkdir root", mkdir("/"), kPerm},
      {"mkdir unknown", mkdir("/Nope"), kPerm},
      {"mkdir rw share", mkdir("/Docs"), kOk},
      {"mkdir ro share", mkdir("/Pics"), kPerm},
      {"mkdir ro", mkdir("/Pics/n"), kPerm, exists("ro/n", false)},
      {"mkdir rw", mkdir("/Docs/n/m"), kOk, exists("rw/n/m", true)},
      {"remove root", rm("/"), kPerm},
      {"remove unknown", rm("/Nope"), kPerm},
      {"remove rw share", rm("/Docs"), kPerm, exists("rw/f.txt", true)},
      {"remove ro share", rm("/Pics"), kPerm, exists("ro/f.txt", true)},
      {"remove ro", rm("/Pics/f.txt"), kPerm, exists("ro/f.txt", true)},
      {"remove rw", rm("/Docs/d"), kOk, exists("rw/d", false)},
      {"rename root", mv("/", "/Docs/x"), kPerm},
      {"rename unknown", mv("/Nope/a", "/Docs/a"), kPerm},
      {"rename share", mv("/Docs", "/Docs/z"), kPerm, exists("rw/f.txt", true)},
      {"rename ro", mv("/Pics/f.txt", "/Pics/g.txt"), kPerm, exists("ro/f.txt", true)},
      {"rename rw", mv("/Docs/f.txt", "/Docs/g.txt"), kOk, exists("rw/g.txt", true)},
      {"rename across shares", mv("/Docs/f.txt", "/Other/f.txt"), kPerm, exists("other/f.txt", false)},
      {"rename into ro", mv("/Docs/f.txt", "/Pics/f2.txt"), kPerm, exists("rw/f.txt", true)},
  };
  // A fresh tree and file system for each case, so a case that removes or renames files cannot
  // change the next one.
  for (const auto& c : cases) {
    Dirs d;
    TarnelDav dav(d.shares());
    base::Error e = c.op(dav);
    switch (c.want) {
      case kOk: EXPECT_FALSE(e) << c.what << ": " << e.message(); break;
      case kPerm: EXPECT_TRUE(is_permission(e)) << c.what << ": " << e.message(); break;
      case kMissing: EXPECT_TRUE(is_not_exist(e)) << c.what << ": " << e.message(); break;
    }
    if (c.after) c.after(d);
  }
}

// The top and a share's folder report a folder named "/" or after the share, with size and time 0;
// the trailing slash of "/Docs/" does not reach the name.
TEST(webdav, StatAtTheTop) {
  Dirs d;
  TarnelDav dav(d.shares());
  for (auto [path, name] : {std::pair{"/", "/"}, {"/Docs/", "Docs"}}) {
    auto st = dav.stat(path);
    ASSERT_TRUE(st) << path;
    EXPECT_EQ(st->name(), name);
    EXPECT_TRUE(st->is_dir());
    EXPECT_EQ(st->size(), 0);
    EXPECT_EQ(st->mod_unix(), 0);
  }
}

TEST(webdav, OpenCreates) {
  Dirs d;
  TarnelDav dav(d.shares());
  // Created on open, written or not; exclusive refuses what exists.
  ASSERT_TRUE(dav.open_file("/Docs/new.txt", {.write = true, .create = true, .truncate = true}));
  EXPECT_TRUE(fs::exists(d / "rw/new.txt"));
  EXPECT_EQ(fs::file_size(d / "rw/new.txt"), 0u);
  // An exclusive create on a file that exists fails with errExist and leaves its content.
  EXPECT_TRUE(is(dav.open_file("/Docs/f.txt", {.write = true, .create = true, .exclusive = true}).error(), errExist));
  EXPECT_EQ(file_text(d / "rw/f.txt"), "0123456789");
  // A read-only share creates nothing.
  auto ro = dav.open_file("/Pics/new.txt", {.write = true, .create = true});
  ASSERT_TRUE(ro);
  EXPECT_FALSE(fs::exists(d / "ro/new.txt"));
  // The refusal comes at the write, not at the open.
  EXPECT_TRUE(is_permission(ro->write(base::as_bytes("x")).err));
}

TEST(webdav, FileSeekAndRead) {
  Dirs d;
  TarnelDav dav(d.shares());
  auto f = dav.open_file("/Docs/f.txt", {.read = true});
  ASSERT_TRUE(f);
  struct Seek {
    int64_t off;
    int whence;
    int64_t want;
  } seeks[] = {{3, DavFile::kSet, 3}, {2, DavFile::kCur, 5}, {-2, DavFile::kEnd, 8},
               {5, 7, 8},  // unknown whence: unchanged
               {0, DavFile::kEnd, 10}};
  // Traced on the 10-byte file: set 3 gives 3, current +2 gives 5, end -2 gives 8, an unknown
  // whence 7 leaves 8, end +0 gives 10.
  for (const auto& s : seeks) EXPECT_EQ(f->seek(s.off, s.whence), s.want) << s.off << " " << s.whence;
  // A missing file opens for reading; kSet still moves the offset to 4, and only the end-relative
  // seek fails.
  auto gone = dav.open_file("/Docs/gone.txt", {.read = true});
  ASSERT_TRUE(gone);
  gone->seek(4, DavFile::kSet);
  EXPECT_EQ(gone->seek(1, DavFile::kEnd), 4);  // stat fails: unchanged

  // At 6 a 4-byte buffer gets "6789" with eof false although the file ends there, while at 8 the
  // short read "89" has eof true: eof comes with a read that stops short. The offset always
  // advances by the bytes read, even from 20, past the end.
  struct ReadCase {
    int64_t at;
    size_t buf;
    std::string want;
    bool eof;
  } reads[] = {{0, 4, "0123", false}, {8, 4, "89", true}, {6, 4, "6789", false},
               {10, 4, "", true},    {20, 4, "", true}};
  for (const auto& r : reads) {
    f->seek(r.at, DavFile::kSet);
    base::Bytes buf(r.buf);
    auto n = f->read(buf);
    ASSERT_TRUE(n) << r.at;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), n->n), r.want) << r.at;
    EXPECT_EQ(n->eof, r.eof) << r.at;
    EXPECT_EQ(f->offset(), r.at + static_cast<int64_t>(n->n));
  }

  // Reading the top fails with errInvalid and writing it with a permission error; readdir lists
  // the shares in the order given, not sorted, each a folder with size and time 0.
  auto root = dav.open_file("/", {.read = true});
  ASSERT_TRUE(root);
  base::Bytes buf(4);
  EXPECT_TRUE(is(root->read(buf).error(), errInvalid));
  EXPECT_TRUE(is_permission(root->write(base::as_bytes("x")).err));
  auto list = root->readdir();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  const char* names[] = {"Pics", "Docs", "Other"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*list)[i].name(), names[i]);
    EXPECT_TRUE((*list)[i].is_dir());
    EXPECT_EQ((*list)[i].size(), 0);
    EXPECT_EQ((*list)[i].mod_unix(), 0);
  }
}

// On a 10-byte file: "bytes=-3" is the last 3 (start 7), "-30" is clamped to the whole file yet
// still a part, and "5-100" is cut to 5 bytes. A start at or past the end, "-0" and any range of
// an empty file are unsatisfiable; several ranges, a reversed one, another unit or garbage mean
// the whole file.
TEST(webdav, Ranges) {
  struct Case {
    std::string h;
    int64_t size;
    ByteRange::Kind kind;
    int64_t start = 0, length = 0;
  } cases[] = {
      {"bytes=0-3", 10, ByteRange::kPart, 0, 4},
      {"bytes=8-", 10, ByteRange::kPart, 8, 2},
      {"bytes=5-100", 10, ByteRange::kPart, 5, 5},
      {"bytes=-3", 10, ByteRange::kPart, 7, 3},
      {"bytes=-30", 10, ByteRange::kPart, 0, 10},
      {"bytes=10-", 10, ByteRange::kUnsatisfiable},
      {"bytes=-0", 10, ByteRange::kUnsatisfiable},
      {"bytes=0-", 0, ByteRange::kUnsatisfiable},
      {"bytes=0-1,4-5", 10, ByteRange::kWhole},  // several: served whole
      {"bytes=5-2", 10, ByteRange::kWhole},
      {"items=0-1", 10, ByteRange::kWhole},
      {"bytes=x-", 10, ByteRange::kWhole},
  };
  for (const auto& c : cases) {
    ByteRange r = parse_range(c.h, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.h;
    if (c.kind == ByteRange::kPart) {
      EXPECT_EQ(r.start, c.start) << c.h;
      EXPECT_EQ(r.length, c.length) << c.h;
    }
  }
}

// Targets are decoded exactly once, the absolute form is reduced to its path and the query is
// dropped; a fragment, a bad or short escape, an encoded NUL and "*" are refused.
TEST(webdav, TargetPaths) {
  struct Case {
    std::string target;
    bool ok;
    std::string want;
  } cases[] = {
      {"/Docs/a%20b.txt", true, "/Docs/a b.txt"},
      {"/Docs/%C3%BC?x=1", true, "/Docs/\xC3\xBC"},
      {"/Docs/%2541", true, "/Docs/%41"},  // decoded once
      {"http://127.0.0.1:8080/Docs/x", true, "/Docs/x"},
      {"/Docs/frag/#ment", false, ""},
      {"/Docs/%zz", false, ""},
      {"/Docs/%4", false, ""},
      {"/Docs/%00", false, ""},
      {"*", false, ""},
  };
  for (const auto& c : cases) {
    auto p = target_path(c.target);
    EXPECT_EQ(p.ok(), c.ok) << c.target;
    if (p && c.ok) {
      EXPECT_EQ(*p, c.want) << c.target;
    }
  }
  // encode_path escapes space, non-ASCII bytes, '%' and '#', and keeps '/' and '.'.
  EXPECT_EQ(encode_path("/Docs/a b/\xC3\xBC%#.txt"), "/Docs/a%20b/%C3%BC%25%23.txt");
}

TEST(webdav, XmlBodies) {
  // Properties keep document order and their namespace; an unprefixed element under xmlns="" has
  // the empty namespace.
  auto pf = parse_propfind(
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:getetag/>"
      "<x:color xmlns:x=\"urn:c\"/><plain xmlns=\"\"/></D:prop></D:propfind>");
  ASSERT_TRUE(pf) << pf.error().message();
  EXPECT_EQ(pf->kind, PropFind::kProp);
  ASSERT_EQ(pf->props.size(), 3u);
  EXPECT_EQ(pf->props[0], (PropName{"DAV:", "getetag"}));
  EXPECT_EQ(pf->props[1], (PropName{"urn:c", "color"}));
  EXPECT_EQ(pf->props[2], (PropName{"", "plain"}));
  // A body of only whitespace asks for all properties.
  EXPECT_EQ(parse_propfind("  \r\n")->kind, PropFind::kAllProp);
  EXPECT_EQ(parse_propfind("<propfind xmlns=\"DAV:\"><propname/></propfind>")->kind, PropFind::kPropName);

  // A prefix may not be bound to "", though a default namespace may; a DOCTYPE is refused even
  // when well formed.
  const char* bad[] = {
      "<foo>",                                                                      // not well formed
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><bar:foo xmlns:bar=\"\"/></D:prop></D:propfind>",  // prefix bound to ""
      "<D:propfind xmlns:D=\"DAV:\"><z:prop/></D:propfind>",                        // undeclared prefix
      "<propfind><allprop/></propfind>",                                            // not in DAV:
      "<propfind xmlns=\"DAV:\"/>",                                                 // nothing asked
      "<!DOCTYPE d [<!ENTITY a \"aaaa\">]><propfind xmlns=\"DAV:\"><allprop/></propfind>",
  };
  for (const char* b : bad) EXPECT_FALSE(parse_propfind(b)) << b;

  // Set and remove operations come back in document order, with entities decoded in the text.
  auto pp = parse_proppatch(
      "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop><Z:a>one &amp; two</Z:a></D:prop></D:set>"
      "<D:remove><D:prop><Z:b/></D:prop></D:remove></D:propertyupdate>");
  ASSERT_TRUE(pp) << pp.error().message();
  ASSERT_EQ(pp->ops.size(), 2u);
  EXPECT_FALSE(pp->ops[0].remove);
  EXPECT_EQ(pp->ops[0].name, (PropName{"urn:z", "a"}));
  EXPECT_EQ(pp->ops[0].text, "one & two");
  EXPECT_TRUE(pp->ops[1].remove);
  // An update with no set or remove is refused.
  EXPECT_FALSE(parse_proppatch("<D:propertyupdate xmlns:D=\"DAV:\"/>"));
  EXPECT_EQ(xml_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#39;");
}

// The server on one end of an in-memory stream pair, as on a peer stream.
class Served {
 public:
  // dav_ and handler_ are declared before listener_ and thread_, so the handler exists before the
  // thread that serves with it starts, last, in the body.
  explicit Served(std::vector<SharedFolder> shares, DavOptions opts = {})
      : dav_(std::move(shares)), handler_(dav_, std::move(opts)) {
    auto [a, b] = mem_stream_pair();
    client_ = std::move(a);
    server_ = std::move(b);
    // The listener is handed the server end as its only connection, so serve returns once that
    // connection ends.
    listener_.hand(std::make_unique<StreamConn>(*server_, listener_));
    thread_ = std::thread([this] { err_ = serve(listener_, handler_); });
  }
  ~Served() {
    if (thread_.joinable()) client_->reset();  // a failed test must not leave the server waiting
    join();
  }
  // Returns once the server has stopped: its connection closed and its task joined.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  tarnel::Stream& client() { return *client_; }
  // ASSERT_FALSE here ends only this helper, not the calling test.
  void send(std::string_view s) { ASSERT_FALSE(client_->write(base::as_bytes(s))); }

  struct Reply {
    int status = 0;
    std::string head, body;
  };
  // The next reply (interim 100 replies included); status 0 at the end of the stream.
  Reply next() {
    Reply r;
    size_t end;
    // Bytes past one reply stay in in_ for the next, so replies that arrive in one read are split
    // correctly.
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return r;
    r.head = in_.substr(0, end + 4);
    in_.erase(0, end + 4);
    r.status = std::stoi(r.head.substr(9, 3));
    size_t cl = r.head.find("Content-Length: ");
    size_t len = cl == std::string::npos ? 0 : std::stoul(r.head.substr(cl + 16));
    if (head_only_) len = 0;
    while (in_.size() < len)
      if (!more()) return r;
    r.body = in_.substr(0, len);
    in_.erase(0, len);
    return r;
  }
  // True when the server ended the stream (nothing more to read).
  bool ended() { return in_.empty() && !more(); }
  void head_only(bool v) { head_only_ = v; }

 private:
  bool more() {
    char buf[4096];
    auto n = client_->read(base::MutBytesView(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    if (!n || *n == 0) return false;
    in_.append(buf, *n);
    return true;
  }
  TarnelDav dav_;
  DavHandler handler_;
  OneConnListener listener_;
  std::unique_ptr<tarnel::Stream> client_, server_;
  std::thread thread_;
  base::Error err_;
  std::string in_;
  bool head_only_ = false;
};

TEST(webdav, PipelinedRequestsOnOneStream) {
  Dirs d;
  Served s(d.shares());
  // Three requests in one write, each answered in order; the body of the
  // first must not be read as the start of the second.
  s.send(
      "PUT /Docs/p.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nfirst"
      "PUT /Docs/p.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world"
      "GET /Docs/p.txt HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /Docs/p.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=6-\r\n\r\n"
      "PROPFIND /Docs/p.txt HTTP/1.1\r\nHost: x\r\nDepth: 0\r\nContent-Length: 0\r\n\r\n");
  auto put = s.next();
  EXPECT_EQ(put.status, 201) << put.head;
  auto again = s.next();  // replaced: 204, which carries no length
  EXPECT_EQ(again.status, 204) << again.head;
  EXPECT_EQ(again.head.find("Content-Length"), std::string::npos) << again.head;
  auto get = s.next();
  EXPECT_EQ(get.status, 200) << get.head;
  EXPECT_EQ(get.body, "hello world");
  auto part = s.next();
  EXPECT_EQ(part.status, 206) << part.head;
  EXPECT_EQ(part.body, "world");
  // 6-10/11 is the first byte, the last byte and the file's length, for the Range bytes=6- on 11
  // bytes.
  EXPECT_NE(part.head.find("Content-Range: bytes 6-10/11\r\n"), std::string::npos) << part.head;
  auto pf = s.next();
  EXPECT_EQ(pf.status, 207);
  // The length is the second PUT's 11 bytes, so its body replaced the first one whole.
  EXPECT_NE(pf.body.find("<D:getcontentlength>11</D:getcontentlength>"), std::string::npos) << pf.body;
  EXPECT_NE(pf.body.find("<D:href>/Docs/p.txt</D:href>"), std::string::npos) << pf.body;
  // The client ending its side ends the server.
  ASSERT_FALSE(s.client().close_write());
  EXPECT_TRUE(s.ended());
  s.join();
}

// Bodies longer than the server's largest reads, by length and chunked, each
// followed on the same stream by a request that reads the file back.
TEST(webdav, LargeUploadsThenTheNextRequest) {
  Dirs d;
  Served s(d.shares());
  // Over 3 MiB of lowercase letters in a repeating pattern, so bytes that are lost, doubled or
  // moved change the comparison.
  std::string data(3 * 1024 * 1024 + 12345, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7919) % 26);
  std::string chunked;
  // Chunk sizes grow 1, 4, 13, 40, and so on (n = 3n + 1), with the last cut to what is left, so
  // both tiny and large chunks cross the server's reads.
  for (size_t at = 0, n = 1; at < data.size(); at += n, n = n * 3 + 1) {
    n = std::min(n, data.size() - at);
    std::ostringstream len;
    len << std::hex << n;
    chunked += len.str() + "\r\n" + data.substr(at, n) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    std::string name, head, body;
  } cases[] = {
      {"len.bin", "Content-Length: " + std::to_string(data.size()), data},
      {"chunked.bin", "Transfer-Encoding: chunked", chunked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.send("PUT /Docs/" + c.name + " HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n\r\n" + c.body + "GET /Docs/" +
           c.name + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto put = s.next();
    EXPECT_EQ(put.status, 201) << put.head;
    auto get = s.next();
    EXPECT_EQ(get.status, 200) << get.head;
    // Comparing with == keeps multi-megabyte bodies out of the failure message; only the size is
    // printed.
    EXPECT_TRUE(get.body == data) << get.body.size();
  }
  ASSERT_FALSE(s.client().close_write());
  EXPECT_TRUE(s.ended());
  s.join();
}

// Bodies of every length around the handler's piece (its reads of the body),
// sized and chunked, each sent in one write with a request that reads the
// file back: the body's bytes are split between what the header's read took
// in and what comes after at every boundary, and none of the next request is
// taken for the body, nor any of the body for the next request.
TEST(webdav, BodiesAroundEveryPieceBoundary) {
  Dirs d;
  // One tree serves every piece and length, so b.bin exists after the first upload and later PUTs
  // replace it.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{64 * 1024}, size_t{1024 * 1024}}) {
    DavOptions opts;
    opts.piece = piece;
    Served s(d.shares(), std::move(opts));
    // For piece 1, piece - 1 is 0, so the empty body is tested twice.
    for (size_t len : {size_t{0}, size_t{1}, piece - 1, piece, piece + 1, 3 * piece + 5}) {
      std::string data(len, '\0');
      for (size_t i = 0; i < len; ++i) data[i] = static_cast<char>('a' + (i * 31 + len) % 26);
      std::ostringstream chunk_len;
      chunk_len << std::hex << len;
      // An empty chunked body is only the last chunk, since a chunk of size 0 ends the body.
      std::string chunked = len ? chunk_len.str() + "\r\n" + data + "\r\n0\r\n\r\n" : "0\r\n\r\n";
      for (bool is_chunked : {false, true}) {
        SCOPED_TRACE(testing::Message() << "piece " << piece << ", length " << len << (is_chunked ? ", chunked" : ""));
        std::string head = is_chunked ? "Transfer-Encoding: chunked" : "Content-Length: " + std::to_string(len);
        s.send("PUT /Docs/b.bin HTTP/1.1\r\nHost: x\r\n" + head + "\r\n\r\n" + (is_chunked ? chunked : data) +
               "GET /Docs/b.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        auto put = s.next();
        // 201 when b.bin is new, 204 when it replaced an earlier one.
        EXPECT_TRUE(put.status == 201 || put.status == 204) << put.head;
        auto get = s.next();
        EXPECT_EQ(get.status, 200) << get.head;
        EXPECT_TRUE(get.body == data) << get.body.size();
      }
    }
    ASSERT_FALSE(s.client().close_write());
    EXPECT_TRUE(s.ended());
  }
}

TEST(webdav, ConnectionEnds) {
  Dirs d;
  // A client gone in the middle of a body ends the connection and its task.
  {
    Served s(d.shares());
    // The declared 100000 bytes never come; reset must still end the connection so that join
    // returns.
    s.send("PUT /Docs/cut.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nonly a few bytes");
    s.client().reset();
    s.join();
  }
  {
    Served s(d.shares());
    // The stream ends after one chunk, before the terminating chunk.
    s.send("PUT /Docs/cut.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n");
    ASSERT_FALSE(s.client().close_write());
    s.join();
  }
  // An oversized header is refused and the connection closed.
  {
    Served s(d.shares());
    // 40000 bytes in one header line draw 431 Request Header Fields Too Large, and then the stream
    // ends.
    s.send("GET /Docs/f.txt HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n");
    EXPECT_EQ(s.next().status, 431);
    EXPECT_TRUE(s.ended());
  }
  // "Connection: close" is honoured after the reply; so is HTTP/1.0.
  for (std::string req : {"GET /Docs/f.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                          "GET /Docs/f.txt HTTP/1.0\r\n\r\n"}) {
    Served s(d.shares());
    // The second GET must get no reply: the first reply carries Connection: close and the stream
    // ends.
    s.send(req + "GET /Docs/f.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = s.next();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Connection: close"), std::string::npos) << r.head;
    EXPECT_TRUE(s.ended()) << req;
  }
  // Garbage is answered 400 and ends the connection.
  {
    Served s(d.shares());
    s.send("NOT HTTP AT ALL\r\n\r\n");
    EXPECT_EQ(s.next().status, 400);
    EXPECT_TRUE(s.ended());
  }
}

// An upload that never completes, cut or ended early, leaves the file it
// would have replaced as it was, and nothing beside it.
TEST(webdav, CutUploadsKeepTheOldFile) {
  Dirs d;
  // Each body is cut both ways: reset aborts the stream, and close_write ends it cleanly before
  // the body is complete.
  for (bool reset : {true, false}) {
    for (std::string req : {"PUT /Docs/f.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nnew bytes",
                            "PUT /Docs/f.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "5\r\nabcde\r\n"}) {
      SCOPED_TRACE(req);
      Served s(d.shares());
      s.send(req);
      if (reset) s.client().reset();
      else ASSERT_FALSE(s.client().close_write());
      s.join();
      EXPECT_EQ(file_text(d / "rw/f.txt"), "0123456789");
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(d / "rw")) names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      // Only d and f.txt remain: no partial or temporary file is left beside the old one.
      EXPECT_EQ(names, (std::vector<std::string>{"d", "f.txt"}));
    }
  }
  // A complete one replaces it.
  Served s(d.shares());
  s.send("PUT /Docs/f.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nnew");
  // 204 because f.txt exists; a complete upload replaces it.
  EXPECT_EQ(s.next().status, 204);
  EXPECT_EQ(file_text(d / "rw/f.txt"), "new");
}

TEST(webdav, BodiesLeftUnread) {
  Dirs d;
  Served s(d.shares());
  // A refused PUT with a small body: the body is dropped and the connection
  // goes on. A refused "Expect: 100-continue" upload never gets its 100, and
  // the connection closes rather than read a body the client may not send.
  s.send("PUT /Pics/x.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"
         "GET /Docs/f.txt HTTP/1.1\r\nHost: x\r\n\r\n"
         "PUT /Pics/y.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(s.next().status, 403);
  // The GET gets its reply, so the refused PUT's 5 body bytes were read and dropped rather than
  // taken as a request.
  EXPECT_EQ(s.next().body, "0123456789");
  auto r = s.next();
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.head.find("Connection: close"), std::string::npos) << r.head;
  EXPECT_TRUE(s.ended());
  EXPECT_FALSE(fs::exists(d / "ro/x.txt"));
}

}  // namespace
}  // namespace tarnel::webdav

namespace tarnel::webdav {
namespace {

// Content-Length is always sent, 0 for an empty body, so every request built here has a framed
// body.
std::string request(std::string_view head, std::string_view body) {
  return std::string(head) + "Host: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// One response element of a multistatus body, by its href.
std::string response_for(const std::string& body, const std::string& href) {
  // From the href up to, but not including, </D:response>; with no closing tag, substr keeps the
  // rest of the body.
  size_t at = body.find("<D:href>" + href + "</D:href>");
  if (at == std::string::npos) return "";
  size_t end = body.find("</D:response>", at);
  return body.substr(at, end - at);
}

TEST(webdav, PropertyReplies) {
  Dirs d;
  Served s(d.shares());
  s.send(request("PROPFIND /Docs/ HTTP/1.1\r\nDepth: 1\r\n",
                 "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getcontentlength/><D:resourcetype/>"
                 "<x:color xmlns:x=\"urn:x\"/></D:prop></D:propfind>"));
  auto r = s.next();
  ASSERT_EQ(r.status, 207) << r.head;
  std::string dir = response_for(r.body, "/Docs/"), file = response_for(r.body, "/Docs/f.txt"),
              sub = response_for(r.body, "/Docs/d/");
  ASSERT_FALSE(dir.empty()) << r.body;
  ASSERT_FALSE(file.empty()) << r.body;
  ASSERT_FALSE(sub.empty()) << r.body;
  // Found properties in a 200 propstat, the rest (a folder's length, the
  // unknown one) in a 404 one.
  EXPECT_NE(file.find("<D:prop><D:getcontentlength>10</D:getcontentlength><D:resourcetype/></D:prop>"
                      "<D:status>HTTP/1.1 200 OK</D:status>"),
            std::string::npos)
      << file;
  // The unknown property comes back under the server's own prefix X, whatever prefix the request
  // used.
  EXPECT_NE(file.find("<D:prop><X:color xmlns:X=\"urn:x\"/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status>"),
            std::string::npos)
      << file;
  EXPECT_NE(dir.find("<D:resourcetype><D:collection/></D:resourcetype>"), std::string::npos) << dir;
  // A folder has no getcontentlength, so it joins the unknown property in the 404 propstat.
  EXPECT_NE(dir.find("<D:prop><D:getcontentlength/><X:color xmlns:X=\"urn:x\"/></D:prop>"
                     "<D:status>HTTP/1.1 404 Not Found</D:status>"),
            std::string::npos)
      << dir;

  s.send(request("PROPFIND /Docs/f.txt HTTP/1.1\r\nDepth: 0\r\n",
                 "<propfind xmlns=\"DAV:\"><propname/></propfind>"));
  r = s.next();
  EXPECT_EQ(r.status, 207);
  EXPECT_NE(r.body.find("<D:getetag/>"), std::string::npos) << r.body;
  // propname replies carry names only, so f.txt's length 10 must not appear as text.
  EXPECT_EQ(r.body.find(">10<"), std::string::npos) << r.body;  // names only

  s.send(request("PROPPATCH /Docs/f.txt HTTP/1.1\r\n",
                 "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><Z:a xmlns:Z=\"urn:z\">v</Z:a>"
                 "</D:prop></D:set></D:propertyupdate>"));
  r = s.next();
  // A dead property cannot be set: it is refused with 403 inside the 207.
  EXPECT_EQ(r.status, 207);
  EXPECT_NE(r.body.find("<D:prop><X:a xmlns:X=\"urn:z\"/></D:prop><D:status>HTTP/1.1 403 Forbidden</D:status>"),
            std::string::npos)
      << r.body;

  // Depth infinity and a missing Depth are both refused with 403, an unknown depth with 400; a
  // missing resource is 404 for both PROPFIND and PROPPATCH.
  struct Refused {
    std::string head, body;
    int status;
  } refused[] = {
      {"PROPFIND /Docs/ HTTP/1.1\r\nDepth: 0\r\n", "<foo>", 400},
      {"PROPFIND /Docs/ HTTP/1.1\r\nDepth: infinity\r\n", "", 403},
      {"PROPFIND /Docs/ HTTP/1.1\r\n", "", 403},
      {"PROPFIND /Docs/ HTTP/1.1\r\nDepth: 2\r\n", "", 400},
      {"PROPFIND /Docs/none HTTP/1.1\r\nDepth: 0\r\n", "", 404},
      {"PROPPATCH /Docs/f.txt HTTP/1.1\r\n", "<D:propertyupdate xmlns:D=\"DAV:\"/>", 400},
      {"PROPPATCH /Docs/none HTTP/1.1\r\n",
       "<D:propertyupdate xmlns:D=\"DAV:\"><D:remove><D:prop><D:x/></D:prop></D:remove></D:propertyupdate>", 404},
  };
  for (const auto& c : refused) {
    s.send(request(c.head, c.body));
    r = s.next();
    EXPECT_EQ(r.status, c.status) << c.head << c.body;
  }
  // None of the refused requests touched the file.
  EXPECT_EQ(file_text(d / "rw/f.txt"), "0123456789");
}

}  // namespace
}  // namespace tarnel::webdav

namespace tarnel::webdav {
namespace {

TEST(webdav, CopyAndMoveAcrossShares) {
  Dirs d;
  Served s(d.shares());
  struct Case {
    std::string method, from, to;
    int status;
  } cases[] = {
      {"COPY", "/Pics/f.txt", "/Docs/c.txt", 201},      // out of a read-only share
      {"COPY", "/Pics/f.txt", "/Docs/c.txt", 204},      // again, over the copy
      {"MOVE", "/Docs/f.txt", "/Other/f.txt", 403},     // between shares
      {"MOVE", "/Docs/c.txt", "/Docs/f.txt", 412},      // Overwrite F onto a file there
      {"MOVE", "/Pics/f.txt", "/Pics/g.txt", 403},      // inside a read-only share
      {"COPY", "/Docs/f.txt", "/Pics/f2.txt", 403},     // into a read-only share
      {"COPY", "/Docs/f.txt", "/Nope/f.txt", 409},      // no such share
      {"COPY", "/Docs/f.txt", "/top.txt", 403},         // the root holds only shares
  };
  // Cases run in order on one tree: the second COPY finds the first one's c.txt (204), and the
  // MOVE with Overwrite: F finds f.txt in place (412). A destination in no share gets 409, one at
  // the top 403.
  for (const auto& c : cases) {
    // Only the MOVE onto /Docs/f.txt sends Overwrite: F.
    std::string overwrite = c.to == "/Docs/f.txt" ? "Overwrite: F\r\n" : "";
    s.send(c.method + " " + c.from + " HTTP/1.1\r\nHost: x\r\nDestination: http://x" + c.to + "\r\n" + overwrite +
           "\r\n");
    EXPECT_EQ(s.next().status, c.status) << c.method << " " << c.from << " " << c.to;
  }
  // c.txt holds the read-only share's text, f.txt is unmoved and unchanged, and nothing reached
  // Other.
  EXPECT_EQ(file_text(d / "rw/c.txt"), "read only");
  EXPECT_EQ(file_text(d / "rw/f.txt"), "0123456789");
  EXPECT_FALSE(fs::exists(d / "other/f.txt"));
  EXPECT_TRUE(fs::exists(d / "ro/f.txt"));
}

}  // namespace
}  // namespace tarnel::webdav

namespace tarnel::webdav {
namespace {

TEST(webdav, ModTimeTexts) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {" 1700000000.75 ", 1700000000}, {"1", 1}, {"4102444800", 4102444800}, {"+5.9", 5},
      {"0", std::nullopt}, {"4102444801", std::nullopt}, {"-3", std::nullopt}, {"soon", std::nullopt},
      {"", std::nullopt}, {".5", std::nullopt}, {"12x", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  // Traced: " 1700000000.75 " is trimmed and cut at '.', giving 1700000000; "99999999999999999999"
  // overflows int64_t and is refused, and "12x" fails on its trailing letter.
  for (const auto& c : cases) EXPECT_EQ(parse_unix(c.text), c.want) << '"' << c.text << '"';

  // The root element is in another namespace, showing that only DAV:set and DAV:lastmodified are
  // matched.
  auto body = [](std::string inner) {
    return "<x:anything xmlns:x=\"urn:x\" xmlns:d=\"DAV:\">" + inner + "</x:anything>";
  };
  struct Body {
    std::string body;
    std::optional<int64_t> want;
  } bodies[] = {
      {body("<d:set><d:prop><d:lastmodified>1600000000</d:lastmodified></d:prop></d:set>"), 1600000000},
      // The first in document order decides, even when it is no time.
      {body("<d:set><d:prop><d:lastmodified>never</d:lastmodified></d:prop></d:set>"
            "<d:set><d:prop><d:lastmodified>1600000000</d:lastmodified></d:prop></d:set>"),
       std::nullopt},
      {body("<d:remove><d:prop><d:lastmodified>1600000000</d:lastmodified></d:prop></d:remove>"), std::nullopt},
      {body("<d:set><d:prop><x:lastmodified>1600000000</x:lastmodified></d:prop></d:set>"), std::nullopt},
      {"<d:propertyupdate xmlns:d=\"DAV:\"><d:set><d:prop><d:lastmodified>16", std::nullopt},
  };
  for (const auto& b : bodies) EXPECT_EQ(last_modified_from_proppatch(b.body), b.want) << b.body;
  // Everything before the path is 88 bytes.
  std::string m = modtime_multistatus("/a%20b&c");
  EXPECT_EQ(m.find("/a%20b&amp;c"), 88u) << m;
}

}  // namespace
}  // namespace tarnel::webdav

namespace tarnel::webdav {
namespace {
// --- locks and the If header

TEST(webdavlocks, IfHeader) {
  using C = IfCondition;
  // want gives each list's resource and conditions, with a condition written as {negate, etag,
  // value}.
  struct Case {
    std::string header;
    bool ok;
    std::vector<IfList> want;
  } cases[] = {
      {"(<opaquelocktoken:a>)", true, {{"", {C{false, false, "opaquelocktoken:a"}}}}},
      {"(Not <DAV:no-lock> [\"e1\"])", true, {{"", {C{true, false, "DAV:no-lock"}, C{false, true, "\"e1\""}}}}},
      {" (<a:1>) (not[W/\"w\"]) ", true, {{"", {C{false, false, "a:1"}}}, {"", {C{true, true, "W/\"w\""}}}}},
      {"<http://h/Docs/a> (<a:1>) (<a:2>) </Docs/b> ([\"x\"])", true,
       {{"http://h/Docs/a", {C{false, false, "a:1"}}}, {"http://h/Docs/a", {C{false, false, "a:2"}}},
        {"/Docs/b", {C{false, true, "\"x\""}}}}},
      {"", false, {}},
      {"()", false, {}},                      // a list needs a condition
      {"(<a:1>", false, {}},                  // unterminated list
      {"(<a:1)", false, {}},                  // unterminated token
      {"(<>)", false, {}},                    // empty token
      {"(<a 1>)", false, {}},                 // a space in a token
      {"([e1])", false, {}},                  // an entity tag needs quotes
      {"([\"e1\")", false, {}},
      {"(Not)", false, {}},
      {"(opaquelocktoken:a)", false, {}},     // a bare word
      {"<http://h/a>", false, {}},            // a tag without a list
      {"(<a:1>) <http://h/a> (<a:2>)", false, {}},  // untagged then tagged
      {"<http://h/a> (<a:1>) x", false, {}},
  };
  for (const auto& c : cases) {
    auto got = parse_if(c.header);
    // ASSERT stops the test at the first header accepted or refused wrongly, before its lists are
    // compared.
    ASSERT_EQ(static_cast<bool>(got), c.ok) << c.header;
    if (!got) continue;
    ASSERT_EQ(got->size(), c.want.size()) << c.header;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].resource, c.want[i].resource) << c.header;
      EXPECT_EQ((*got)[i].conditions, c.want[i].conditions) << c.header;
    }
  }
}

TEST(webdavlocks, Timeouts) {
  using std::chrono::seconds;
  EXPECT_EQ(parse_timeout(""), std::nullopt);
  // The first understood value decides: Infinite wins over the Second-10 after it, while in the
  // next case "Bogus" is skipped and "second-7" is read without regard to case.
  EXPECT_EQ(parse_timeout("Infinite, Second-10"), std::nullopt);
  EXPECT_EQ(parse_timeout("Second-10"), seconds(10));
  EXPECT_EQ(parse_timeout("Bogus, second-7"), seconds(7));
  EXPECT_EQ(parse_timeout("Second-99999999999999999999999"), seconds(4294967295));
  // "Second-" with no digits is not understood and nothing else follows, so the result is
  // Infinite.
  EXPECT_EQ(parse_timeout("Second-"), std::nullopt);
}

TEST(webdavlocks, Conflicts) {
  auto clock = std::make_shared<base::FakeClock>();
  LockSystem ls(clock);
  auto tree = ls.create("/Docs/d", false, true, "", std::nullopt);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->token.rfind("opaquelocktoken:", 0), 0u);
  // An exclusive depth-infinity lock covers what lies beneath, and nothing
  // else can lock there or above it.
  EXPECT_EQ(ls.covering("/Docs/d/x/y").size(), 1u);
  EXPECT_TRUE(ls.covering("/Docs/dd").empty());
  // A shared depth-0 lock inside the exclusive tree conflicts.
  EXPECT_FALSE(ls.create("/Docs/d/x", true, false, "", std::nullopt));
  // A depth-infinity lock on /Docs would cover /Docs/d, so it conflicts with the lock beneath.
  EXPECT_FALSE(ls.create("/Docs", false, true, "", std::nullopt));
  EXPECT_TRUE(ls.create("/Docs", false, false, "", std::nullopt));  // depth 0 above it is fine
  // /Docs/dd is a sibling, not beneath /Docs/d.
  EXPECT_TRUE(ls.create("/Docs/dd", false, true, "", std::nullopt));
  // Shared locks share, and keep exclusive ones out.
  auto s1 = ls.create("/Other/f", true, false, "", std::nullopt);
  auto s2 = ls.create("/Other/f", true, false, "", std::nullopt);
  ASSERT_TRUE(s1 && s2);
  EXPECT_NE(s1->token, s2->token);
  EXPECT_FALSE(ls.create("/Other/f", false, false, "", std::nullopt));
  EXPECT_TRUE(ls.unlock(tree->token));
  EXPECT_FALSE(ls.unlock(tree->token));
  // With the tree lock gone, only the depth-0 lock on /Docs is left, and it does not cover
  // /Docs/d/x.
  EXPECT_TRUE(ls.create("/Docs/d/x", false, false, "", std::nullopt));
  // drop removes the locks on /Docs, /Docs/dd and /Docs/d/x, and leaves both shared locks on
  // /Other/f.
  ls.drop("/Docs");
  EXPECT_TRUE(ls.covering("/Docs/d/x").empty());
  EXPECT_EQ(ls.covering("/Other/f").size(), 2u);
}

TEST(webdavlocks, Expiry) {
  auto clock = std::make_shared<base::FakeClock>();
  LockSystem ls(clock);
  auto l = ls.create("/Docs/f", false, false, "", std::chrono::seconds(100));
  ASSERT_TRUE(l);
  // Timeline: created at 0 for 100 s, with 40 s left at 60; the refresh at 60 moves expiry to 160,
  // so at 159 the lock lives and at 160 it is gone.
  clock->advance(std::chrono::seconds(60));
  EXPECT_EQ(ls.timeout_text(*ls.find(l->token)), "Second-40");
  ASSERT_TRUE(ls.refresh(l->token, std::chrono::seconds(100)));  // a refresh starts it again
  clock->advance(std::chrono::seconds(99));
  EXPECT_TRUE(ls.find(l->token));
  clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(ls.find(l->token));
  // An expired exclusive lock no longer conflicts.
  EXPECT_TRUE(ls.create("/Docs/f", false, false, "", std::nullopt));
}

// 13 is the length of "Lock-Token: <"; the token runs to the next '>'.
std::string token_of(const std::string& head) {
  size_t at = head.find("Lock-Token: <");
  if (at == std::string::npos) return "";
  at += 13;
  return head.substr(at, head.find('>', at) - at);
}

// The owner is an href "me", which the LOCK reply must echo.
std::string lock_body(bool shared) {
  return std::string("<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>") +
         (shared ? "<D:shared/>" : "<D:exclusive/>") +
         "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner><D:href>me</D:href></D:owner></D:lockinfo>";
}

// Writes under locks on one connection: refused without the token, let
// through with it, free again once unlocked or expired; a lock on a folder
// guards what is inside it; a fresh connection sees none of them.
TEST(webdavlocks, WritesUnderLocks) {
  Dirs d;
  // The test keeps the clock so that it can move time for this connection's locks.
  auto clock = std::make_shared<base::FakeClock>();
  {
    DavOptions opts;
    opts.clock = clock;
    Served s(d.shares(), opts);
    // One request, then one reply; every request here carries Content-Length, so the stream stays
    // in step.
    auto rt = [&](std::string head, std::string_view body = {}) {
      s.send(request(head, body));
      return s.next();
    };
    // Exclusive, depth 0, 30 seconds, on f.txt.
    auto lk = rt("LOCK /Docs/f.txt HTTP/1.1\r\nTimeout: Second-30\r\nDepth: 0\r\n", lock_body(false));
    ASSERT_EQ(lk.status, 200) << lk.head << lk.body;
    std::string tok = token_of(lk.head);
    ASSERT_FALSE(tok.empty()) << lk.head;
    EXPECT_NE(lk.body.find("<D:owner><D:href>me</D:href></D:owner>"), std::string::npos) << lk.body;
    EXPECT_NE(lk.body.find("<D:timeout>Second-30</D:timeout>"), std::string::npos) << lk.body;

    EXPECT_EQ(rt("PUT /Docs/f.txt HTTP/1.1\r\n", "x").status, 423);
    EXPECT_EQ(rt("DELETE /Docs/f.txt HTTP/1.1\r\n").status, 423);
    EXPECT_EQ(rt("MOVE /Docs/f.txt HTTP/1.1\r\nDestination: /Docs/g.txt\r\n").status, 423);
    // Copying onto the locked file is a write to it, and so is refused.
    EXPECT_EQ(rt("COPY /Docs/d/in.txt HTTP/1.1\r\nDestination: /Docs/f.txt\r\n").status, 423);
    EXPECT_EQ(file_text(d / "rw/f.txt"), "0123456789");
    // A copy of it elsewhere is no write to it.
    EXPECT_EQ(rt("COPY /Docs/f.txt HTTP/1.1\r\nDestination: /Docs/c.txt\r\n").status, 201);
    // An If header naming a token of no lock here, or a wrong ETag, is false.
    EXPECT_EQ(rt("PUT /Docs/f.txt HTTP/1.1\r\nIf: (<opaquelocktoken:nope>)\r\n", "x").status, 412);
    EXPECT_EQ(rt("PUT /Docs/f.txt HTTP/1.1\r\nIf: (<" + tok + "> [\"bad\"])\r\n", "x").status, 412);
    // An If header that does not parse is 400, not 412.
    EXPECT_EQ(rt("PUT /Docs/f.txt HTTP/1.1\r\nIf: (<" + tok + "\r\n", "x").status, 400);
    // True but without the token: still locked.
    EXPECT_EQ(rt("PUT /Docs/f.txt HTTP/1.1\r\nIf: (Not <DAV:no-lock>)\r\n", "x").status, 423);
    auto pf = rt("PROPFIND /Docs/f.txt HTTP/1.1\r\nDepth: 0\r\n");
    size_t at = pf.body.find("<D:getetag>");
    ASSERT_NE(at, std::string::npos) << pf.body;
    // 11 is the length of "<D:getetag>"; the ETag's quotes come escaped in the XML and are put
    // back.
    std::string etag = pf.body.substr(at + 11, pf.body.find("</D:getetag>") - at - 11);
    for (size_t q; (q = etag.find("&quot;")) != std::string::npos;) etag.replace(q, 6, "\"");
    EXPECT_NE(pf.body.find("<D:locktoken><D:href>" + tok + "</D:href></D:locktoken>"), std::string::npos) << pf.body;
    EXPECT_NE(pf.body.find("<D:supportedlock><D:lockentry>"), std::string::npos) << pf.body;
    // A tagged list for f.txt holding both the token and the current ETag is true and names the
    // lock, so the write goes through.
    EXPECT_EQ(rt("PUT /Docs/f.txt HTTP/1.1\r\nIf: <http://x/Docs/f.txt> (<" + tok + "> [" + etag + "])\r\n", "new")
                  .status,
              204);
    EXPECT_EQ(file_text(d / "rw/f.txt"), "new");
    // Taken by another LOCK: no.
    EXPECT_EQ(rt("LOCK /Docs/f.txt HTTP/1.1\r\n", lock_body(true)).status, 423);
    // Refreshed, then left to expire on the clock.
    auto re = rt("LOCK /Docs/f.txt HTTP/1.1\r\nTimeout: Second-100\r\nIf: (<" + tok + ">)\r\n");
    EXPECT_EQ(re.status, 200) << re.body;
    EXPECT_NE(re.body.find("<D:timeout>Second-100</D:timeout>"), std::string::npos) << re.body;
    // The refreshed 100 seconds end here, so the lock is gone by the next request.
    clock->advance(std::chrono::seconds(100));
    EXPECT_EQ(rt("PUT /Docs/f.txt HTTP/1.1\r\n", "after expiry").status, 204);
    // UNLOCK of a token that is no longer held gives 409.
    EXPECT_EQ(rt("UNLOCK /Docs/f.txt HTTP/1.1\r\nLock-Token: <" + tok + ">\r\n").status, 409);

    // A depth-infinity lock on a folder guards what is inside it, new
    // members included.
    auto dl = rt("LOCK /Docs/d/ HTTP/1.1\r\n", lock_body(false));
    ASSERT_EQ(dl.status, 200);
    std::string dtok = token_of(dl.head);
    EXPECT_EQ(rt("PUT /Docs/d/in.txt HTTP/1.1\r\n", "x").status, 423);
    EXPECT_EQ(rt("PUT /Docs/d/new.txt HTTP/1.1\r\n", "x").status, 423);
    EXPECT_EQ(rt("MKCOL /Docs/d/sub HTTP/1.1\r\n").status, 423);
    EXPECT_EQ(rt("DELETE /Docs/d HTTP/1.1\r\n").status, 423);
    // Deleting /Docs would remove the locked folder, so it is refused too.
    EXPECT_EQ(rt("DELETE /Docs HTTP/1.1\r\n").status, 423);  // holds the locked folder
    EXPECT_EQ(rt("PUT /Docs/d/new.txt HTTP/1.1\r\nIf: (<" + dtok + ">)\r\n", "x").status, 201);
    // The folder's token unlocks it even when UNLOCK names a member inside it.
    EXPECT_EQ(rt("UNLOCK /Docs/d/new.txt HTTP/1.1\r\nLock-Token: <" + dtok + ">\r\n").status, 204);
    EXPECT_EQ(rt("PUT /Docs/d/in.txt HTTP/1.1\r\n", "free").status, 204);

    // A lock of an unmapped URL makes the empty file; one at the top or in a
    // read-only share is refused.
    auto um = rt("LOCK /Docs/made.txt HTTP/1.1\r\n", lock_body(false));
    // 201: the LOCK made an empty file where none was.
    EXPECT_EQ(um.status, 201) << um.body;
    EXPECT_TRUE(fs::is_regular_file(d / "rw/made.txt"));
    EXPECT_EQ(fs::file_size(d / "rw/made.txt"), 0u);
    EXPECT_EQ(rt("LOCK /Pics/no.txt HTTP/1.1\r\n", lock_body(false)).status, 403);
    // A missing parent folder gives 409.
    EXPECT_EQ(rt("LOCK /Docs/none/no.txt HTTP/1.1\r\n", lock_body(false)).status, 409);
    // A lockinfo without lockscope or locktype is 400.
    EXPECT_EQ(rt("LOCK /Docs/f.txt HTTP/1.1\r\n", "<D:lockinfo xmlns:D=\"DAV:\"/>").status, 400);
    // UNLOCK without a Lock-Token header is 400.
    EXPECT_EQ(rt("UNLOCK /Docs/f.txt HTTP/1.1\r\n").status, 400);
  }
  // A new connection: the lock on made.txt ended with the old one.
  Served s(d.shares());
  s.send(request("PUT /Docs/made.txt HTTP/1.1\r\n", "mine"));
  // 204 because made.txt exists from the LOCK above.
  EXPECT_EQ(s.next().status, 204);
}

}  // namespace
}  // namespace tarnel::webdav
