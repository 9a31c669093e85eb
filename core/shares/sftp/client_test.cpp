// The client's downloads and uploads: against the share session's server over
// an in-memory stream pair (exact bytes for lengths around the request length),
// and against a scripted server that answers out of order, in short pieces,
// with refusals, lies and an early end.
#include "core/shares/sftp/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/shares/sftp/blockingstream.h"
#include "core/shares/sftp/server.h"
#include "core/wire/stream.h"
#include "os/os.h"

namespace tarnel::sftp {
namespace {

namespace fs = std::filesystem;

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}
std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

class SftpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = os::make_temp_dir("sftpclient-");
    ASSERT_TRUE(tmp.ok()) << tmp.error().message();
    dir_ = *tmp;
    fs::create_directories(dir_ / "share");
    fs::create_directories(dir_ / "local");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Names in the local folder.
  std::vector<std::string> local_names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "local")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

// The share session's server on one end of an in-memory pair, the client on
// the other.
struct Session {
  explicit Session(const fs::path& share) {
    auto [a, b] = mem_stream_pair();
    server_end = std::move(b);
    SharedFolder f;
    f.name = "s";
    f.path = share.string();
    f.read_write = true;
    server = std::thread([this, f] {
      TarnelFS fsys({f});
      BlockingStreamAdapter io(*server_end);
      served = serve(io, fsys);
    });
    client = std::make_unique<Client>(std::make_unique<OwnedBlockingStream>(std::move(a)));
  }
  ~Session() {
    client.reset();
    server.join();
    EXPECT_FALSE(served) << served.message();
  }
  std::unique_ptr<tarnel::Stream> server_end;
  std::thread server;
  base::Error served;
  std::unique_ptr<Client> client;
};

TEST_F(SftpClientTest, MovesExactBytesAroundTheRequestLength) {
  Session s(dir_ / "share");
  ASSERT_FALSE(s.client->start());
  EXPECT_EQ(s.client->max_read(), kMaxReadLength);  // from the server's limits
  EXPECT_EQ(s.client->max_write(), kMaxWriteLength);
  constexpr uint32_t kChunk = 4096, kWindow = 4;
  struct Case {
    size_t size;
    TransferOptions o;
  } cases[] = {
      {0, {kChunk, kWindow}},
      {1, {kChunk, kWindow}},
      {kChunk - 1, {kChunk, kWindow}},
      {kChunk, {kChunk, kWindow}},
      {kChunk + 1, {kChunk, kWindow}},
      {3 * kWindow * kChunk + 7, {kChunk, kWindow}},
      {3 * kMaxWriteLength + 1, {}},  // the server's lengths, the default window
  };
  unsigned seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data = random_bytes(c.size, ++seed);
    put(dir_ / "share" / "f.bin", data);
    put(dir_ / "local" / "down.bin", "an older copy, replaced");
    auto got = s.client->download("/s/f.bin", dir_ / "local" / "down.bin", c.o);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.size);
    EXPECT_TRUE(contents(dir_ / "local" / "down.bin") == data);

    const std::string up = random_bytes(c.size, ++seed);
    put(dir_ / "local" / "up.bin", up);
    put(dir_ / "share" / "up.bin", std::string(c.size + 100, 'x'));  // truncated first
    auto sent = s.client->upload(dir_ / "local" / "up.bin", "/s/up.bin", c.o);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, c.size);
    EXPECT_TRUE(contents(dir_ / "share" / "up.bin") == up);
  }
  EXPECT_EQ(local_names(), (std::vector<std::string>{"down.bin", "up.bin"}));

  // Refusals of the server, the session still in step after each.
  auto missing = s.client->download("/s/missing", dir_ / "local" / "m.bin");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), errStatus)) << missing.error().message();
  EXPECT_EQ(missing.error().message(), "sftp: file does not exist (code 2)");
  auto nowhere = s.client->upload(dir_ / "local" / "up.bin", "/s/no/such/folder/f");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(is(nowhere.error(), errStatus)) << nowhere.error().message();
  auto no_source = s.client->upload(dir_ / "local" / "missing", "/s/f.bin");
  ASSERT_FALSE(no_source);
  EXPECT_TRUE(os::is_not_exist_errno(no_source.error().sys_errno())) << no_source.error().message();
  EXPECT_EQ(local_names(), (std::vector<std::string>{"down.bin", "up.bin"}));
  ASSERT_TRUE(s.client->read_file("/s/f.bin"));
}

// A server scripted request by request: a file to read, what was written,
// and how it misbehaves. Replies wait until the client reads, then come in
// order or reversed.
class ScriptedServer final : public Stream {
 public:
  std::string file;               // what READ reads
  std::string written;            // what WRITEs wrote
  bool reverse = false;           // replies in reverse order of their requests
  bool halves = false;            // DATA of about half of what was asked
  uint64_t refuse_at = UINT64_MAX;  // a READ or WRITE from here is refused
  uint64_t eof_at = UINT64_MAX;   // a READ at this offset says EOF, those past it do not
  uint32_t extra = 0;             // DATA longer than asked by this much
  size_t replies_left = SIZE_MAX; // the stream ends after this many replies
  bool stray_id = false;          // the first reply to a READ carries an id never used
  int closes = 0;

  base::Result<size_t> read(base::MutBytesView buf) override {
    if (out_.empty()) {
      if (reverse) std::reverse(held_.begin(), held_.end());
      for (auto& r : held_) out_.insert(out_.end(), r.begin(), r.end());
      held_.clear();
    }
    size_t n = std::min(buf.size(), out_.size());
    std::copy_n(out_.begin(), n, buf.begin());
    out_.erase(out_.begin(), out_.begin() + static_cast<long>(n));
    return n;
  }
  base::Error write(base::BytesView d) override {
    in_.insert(in_.end(), d.begin(), d.end());
    while (in_.size() >= 4) {
      size_t len = base::get_be32(in_.data());
      if (in_.size() < 4 + len) break;
      auto r = decode_request(base::BytesView(in_.data() + 4, len));
      EXPECT_TRUE(r);
      if (r) answer(*r);
      in_.erase(in_.begin(), in_.begin() + static_cast<long>(4 + len));
    }
    return {};
  }
  void close() override {}

 private:
  void reply(uint8_t type, const std::function<void(PacketWriter&)>& fields) {
    if (replies_left == 0) return;
    --replies_left;
    base::Bytes b;
    PacketWriter w(b, type);
    fields(w);
    auto v = w.finish();
    held_.emplace_back(v.begin(), v.end());
  }
  void status(uint32_t id, uint32_t code, const std::string& msg) {
    reply(kStatus, [&](PacketWriter& w) { w.u32(id).u32(code).str(msg).str(""); });
  }
  void answer(const Request& r) {
    switch (r.type) {
      case kInit:
        return reply(kVersion, [](PacketWriter& w) { w.u32(3); });
      case kOpen:
        return reply(kHandle, [&](PacketWriter& w) { w.u32(r.id).str("h"); });
      case kClose:
        ++closes;
        return status(r.id, kOK, "");
      case kRead: {
        if (r.offset >= refuse_at) return status(r.id, kFailure, "refused here");
        if (r.offset == eof_at || r.offset >= file.size()) return status(r.id, kEOF, "");
        size_t n = std::min<size_t>(halves ? r.length / 2 + 1 : r.length, file.size() - r.offset);
        uint32_t id = stray_id ? 999999 : r.id;
        stray_id = false;
        std::string data = file.substr(r.offset, n) + std::string(extra, 'x');
        return reply(kData, [&](PacketWriter& w) { w.u32(id).str(data); });
      }
      case kWrite:
        if (r.offset >= refuse_at) return status(r.id, kFailure, "refused here");
        if (written.size() < r.offset + r.data.size()) written.resize(r.offset + r.data.size());
        std::copy(r.data.begin(), r.data.end(), written.begin() + static_cast<long>(r.offset));
        return status(r.id, kOK, "");
      default:
        return status(r.id, kOpUnsupported, "");
    }
  }
  base::Bytes in_, out_;
  std::vector<base::Bytes> held_;
};

TEST_F(SftpClientTest, ScriptedServers) {
  constexpr uint32_t kChunk = 1000, kWindow = 4;
  const TransferOptions o{kChunk, kWindow};
  const std::string data = random_bytes(10 * kChunk + 3, 7);
  put(dir_ / "local" / "up.bin", data);
  const fs::path dest = dir_ / "local" / "down.bin";
  struct Row {
    const char* what;
    std::function<void(ScriptedServer&)> setup;
    const base::Error* want;  // null: success
    bool reads_only = false;  // the server misbehaves only in answering READs
    bool keeps_step = true;   // the session can be used after it
  } rows[] = {
      {"in order", [](ScriptedServer&) {}, nullptr},
      {"reversed", [](ScriptedServer& s) { s.reverse = true; }, nullptr},
      {"in short pieces", [](ScriptedServer& s) { s.halves = true; }, nullptr},
      {"short pieces reversed", [](ScriptedServer& s) { s.halves = s.reverse = true; }, nullptr},
      {"refused in the middle", [](ScriptedServer& s) { s.refuse_at = 5 * kChunk; }, &errStatus},
      {"refused in the middle, reversed", [](ScriptedServer& s) { s.refuse_at = 5 * kChunk; s.reverse = true; },
       &errStatus},
      {"refused at the first", [](ScriptedServer& s) { s.refuse_at = 0; }, &errStatus},
      {"the end comes before bytes sent", [](ScriptedServer& s) { s.eof_at = 2 * kChunk; }, &errFileChanged, true},
      {"the end comes before bytes sent, reversed",
       [](ScriptedServer& s) { s.eof_at = 2 * kChunk; s.reverse = true; }, &errFileChanged, true},
      {"more bytes than asked", [](ScriptedServer& s) { s.extra = 1; }, &errMalformed, true},
      {"a reply to no request", [](ScriptedServer& s) { s.stray_id = true; }, &errMalformed, true, false},
      {"the stream ends", [](ScriptedServer& s) { s.replies_left = 4; }, &errEndOfStream, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (bool upload : {false, true}) {
      SCOPED_TRACE(upload ? "upload" : "download");
      if (upload && row.reads_only) continue;
      auto owned = std::make_unique<ScriptedServer>();
      ScriptedServer& srv = *owned;
      srv.file = data;
      Client c(std::move(owned));
      ASSERT_FALSE(c.start());
      EXPECT_EQ(c.max_read(), 32u * 1024);  // no limits offered
      row.setup(srv);
      put(dest, "an older copy");
      auto r = upload ? c.upload(dir_ / "local" / "up.bin", "/f", o) : c.download("/f", dest, o);
      if (!row.want) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, data.size());
        EXPECT_TRUE((upload ? srv.written : contents(dest)) == data);
      } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(is(r.error(), *row.want)) << r.error().message();
        EXPECT_EQ(contents(dest), "an older copy");  // left as it was
      }
      EXPECT_EQ(local_names(), (std::vector<std::string>{"down.bin", "up.bin"}));  // no part file left
      if (!row.keeps_step) continue;
      EXPECT_EQ(srv.closes, 1);  // the handle closed, the replies outstanding read
      srv = ScriptedServer{};    // a well-behaved server from now on, on the same session
      srv.file = "after";
      auto again = c.read_file("/f", o);
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(base::to_string(*again), "after");
    }
  }
}

}  // namespace
}  // namespace tarnel::sftp
