// SFTP and WebDAV serving between two peers on fake hosts: the admission they
// are registered behind, the claims a session holds, and the reports of failed
// WebDAV writes.
#include "core/shares/service.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "core/env/test_env.h"
#include "core/trust/trustlist.h"
#include "p2p/core/errors.h"

namespace tarnel {
namespace {

struct SharePeer : TestPeer {
  ShareService shares;
  explicit SharePeer(const std::string& name, std::shared_ptr<base::Clock> clock = base::system_clock())
      : TestPeer(name, std::move(clock)), shares(env, links) {
    register_handler(env, std::string(kSFTPProtocol), ShareService::sftp_admission(),
                     [this](const base::Context& ctx, Stream& s) { shares.handle_sftp(ctx, s); });
    register_handler(env, std::string(kWebDAVProtocol), ShareService::webdav_admission(),
                     [this](const base::Context& ctx, Stream& s) { shares.handle_webdav(ctx, s); });
  }
};

// One request on a stream; the reply's status line, or "" when the stream
// ended first.
std::string http_status(Stream& s, const std::string& req) {
  if (s.write(base::as_bytes(req))) return "";
  std::string in;
  uint8_t buf[4096];
  for (;;) {
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = in.find("Content-Length: ");
      size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
      if (in.size() >= end + 4 + len) return in.substr(0, in.find("\r\n"));
    }
    auto n = s.read(buf);
    if (!n || *n == 0) return "";
    in.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// A storage whose writes fail with a chosen system error number; nothing in
// it exists.
class FailingSource final : public FileSource {
 public:
  explicit FailingSource(int err) : err_(err) {}
  base::Result<std::vector<FileEntry>> list(std::string_view) override { return std::vector<FileEntry>{}; }
  base::Error mkdir(std::string_view) override { return fail("mkdir"); }
  base::Result<base::Bytes> read(std::string_view, int64_t, int) override { return errNotExist; }
  base::Error remove(std::string_view) override { return fail("remove"); }
  base::Error rename(std::string_view, std::string_view) override { return fail("rename"); }
  base::Result<FileEntry> stat(std::string_view) override { return errNotExist; }
  WriteResult write(std::string_view, int64_t, base::BytesView) override { return {0, fail("open")}; }

 private:
  base::Error fail(std::string_view op) const {
    return base::Error::system(std::string(op) + " /disk/secret/f.txt: " + std::strerror(err_), err_);
  }
  int err_;
};

TEST(ShareService, AdmissionAndSessions) {
  SharePeer pc("pc"), mac("mac");
  std::filesystem::create_directories(pc.dir / "docs");
  std::ofstream(pc.dir / "docs" / "a.txt") << "text";
  SharedFolder f;
  f.name = "Docs";
  f.path = (pc.dir / "docs").string();
  pc.shares.set_shares({f});
  mac.trust.pin(pc.id, "pc");
  FakeHost::link(*mac.host, *pc.host);

  // The SFTP handshake fails on a stream the server resets unread.
  auto refused = [&] { return !mac.shares.open_sftp(base::Context::background(), pc.id).ok(); };
  EXPECT_TRUE(refused()) << "not paired on the serving side";
  pc.trust.pin(mac.id, "mac");
  pc.state.pause();
  EXPECT_TRUE(refused()) << "paused";
  pc.state.resume();
  pc.state.set_peer_paused(mac.id, true);
  EXPECT_TRUE(refused()) << "this device paused by us";
  pc.state.set_peer_paused(mac.id, false);

  auto c = mac.shares.open_sftp(base::Context::background(), pc.id);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto root = (*c)->list("/");
  ASSERT_TRUE(root.ok()) << root.error().message();
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].name, "Docs");
  EXPECT_EQ(base::to_string(*(*c)->read_file("/Docs/a.txt")), "text");
  EXPECT_EQ(pc.shares.active_peer(), mac.id) << "the session holds its claim";

  // Another device is kept out while the session runs.
  SharePeer other("other");
  pc.trust.pin(other.id, "other");
  other.trust.pin(pc.id, "pc");
  FakeHost::link(*other.host, *pc.host);
  EXPECT_FALSE(other.shares.open_sftp(base::Context::background(), pc.id).ok());
  c->reset();
  pc.host->close();  // joins the sessions
  EXPECT_FALSE(pc.shares.active_peer()) << "claims released when the session ends";
}

// Over a relay-only link the shares are refused on both sides, with the
// serving side's line.
TEST(ShareService, RelayOnlyLinksCarryNoShares) {
  SharePeer pc("pc"), mac("mac");
  pc.trust.pin(mac.id, "mac");
  mac.trust.pin(pc.id, "pc");
  FakeHost::link(*mac.host, *pc.host, /*limited=*/true, "/ip4/203.0.113.7/tcp/4001/p2p-circuit");
  auto r = mac.shares.open_sftp(base::Context::background(), pc.id);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::is(r.error(), errRelayOnly)) << r.error().message();

  std::vector<std::string> lines;
  std::mutex mu;
  enable_info_logging([&](std::string_view m) {
    std::lock_guard lk(mu);
    lines.emplace_back(m);
  });
  p2p::NewStreamOptions o;
  o.allow_limited = true;
  auto s = mac.host->open_stream(base::Context::background(), pc.id, {std::string(kSFTPProtocol)}, o);
  ASSERT_TRUE(s.ok());
  uint8_t b[1];
  auto rd = (*s)->read(b);
  EXPECT_TRUE(base::is(rd.error(), p2p::errStreamReset));
  pc.host->close();
  enable_info_logging(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("limited: refused peer=" + log_peer(mac.id.to_string()) + " kind=shares inbound"),
            std::string::npos)
      << lines[0];
}

// A failed write over WebDAV: reported with the reason its error number
// gives, logged once per share and error text without the path on disk.
TEST(ShareService, WebDAVWriteFailures) {
  SharePeer pc("pc"), mac("mac");
  pc.trust.pin(mac.id, "mac");
  mac.trust.pin(pc.id, "pc");
  FakeHost::link(*mac.host, *pc.host);
  std::mutex mu;
  std::vector<ShareWriteFailure> got;
  std::vector<std::string> lines;
  pc.shares.set_on_share_write_failure([&](const ShareWriteFailure& f) {
    std::lock_guard lk(mu);
    got.push_back(f);
  });
  enable_info_logging([&](std::string_view m) {
    std::lock_guard lk(mu);
    if (m.find("FAILED") != std::string_view::npos) lines.emplace_back(m);
  });
  struct Case {
    int err;
    bool read_write;
    std::string reason;
  } cases[] = {
      {ENOSPC, true, "disk_full"},
#ifdef EDQUOT
      {EDQUOT, true, "disk_full"},
#endif
      {EACCES, true, "blocked_by_os"},
      {EPERM, true, "blocked_by_os"}, {EIO, true, "other"},
      // In a read-only share the write is refused before the storage is asked.
      {ENOSPC, false, "read_only"},
  };
  for (const auto& c : cases) {
    SharedFolder f;
    f.name = "Fake";
    f.path = "/disk/secret";
    f.read_write = c.read_write;
    f.source = std::make_shared<FailingSource>(c.err);
    pc.shares.set_shares({f});
    auto s = mac.shares.dial_webdav(base::Context::background(), pc.id.to_string());
    ASSERT_TRUE(s.ok()) << s.error().message();
    std::string req = "PUT /Fake/f.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi";
    EXPECT_NE(http_status(**s, req), "") << c.reason;
    EXPECT_NE(http_status(**s, req), "") << "the connection stays open";
    (*s)->close();
  }
  pc.host->close();
  enable_info_logging(nullptr);
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].reason);
    const ShareWriteFailure& f = got[2 * i];
    EXPECT_EQ(f.peer, mac.id);
    EXPECT_EQ(f.share, "Fake");
    EXPECT_EQ(f.rel, "f.txt");
    EXPECT_EQ(f.method, "PUT");
    EXPECT_EQ(f.reason, cases[i].reason);
  }
  // One line per error text, each twice failed; none names the disk's path.
  EXPECT_EQ(lines.size(), 6u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("/disk"), std::string::npos) << l;
    EXPECT_NE(l.find("webdav: PUT Fake/f.txt → FAILED: "), std::string::npos) << l;
  }
}

// A connection that was open when its peer became paused or unpaired: each
// request is refused 403 with the refusal line (the info line muted 30 s per
// peer), and neither logged as a failed request nor reported as a failed write.
TEST(ShareService, WebDAVRefusalsOnAnOpenConnection) {
  auto clock = std::make_shared<base::FakeClock>();
  SharePeer pc("pc", clock), mac("mac");
  std::filesystem::create_directories(pc.dir / "docs");
  SharedFolder f;
  f.name = "Docs";
  f.path = (pc.dir / "docs").string();
  f.read_write = true;
  pc.shares.set_shares({f});
  pc.trust.pin(mac.id, "mac");
  mac.trust.pin(pc.id, "pc");
  FakeHost::link(*mac.host, *pc.host);
  std::atomic<int> reports{0};
  pc.shares.set_on_share_write_failure([&](const ShareWriteFailure&) { ++reports; });

  auto s = mac.shares.dial_webdav(base::Context::background(), pc.id.to_string());
  ASSERT_TRUE(s.ok()) << s.error().message();
  const std::string put = "PUT /Docs/f.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi";
  ASSERT_EQ(http_status(**s, put), "HTTP/1.1 201 Created");

  struct Case {
    std::string name;
    std::function<void()> refuse, restore;
    std::string flags;  // as the lines give them
  } cases[] = {
      {"paused", [&] { pc.state.set_peer_paused(mac.id, true); }, [&] { pc.state.set_peer_paused(mac.id, false); },
       "paused=true paired=true"},
      {"unpaired", [&] { pc.trust.forget(mac.id); }, [&] { pc.trust.pin(mac.id, "mac"); },
       "paused=false paired=false"},
  };
  const std::string mac_log = log_peer(mac.id.to_string()), pc_log = log_peer(pc.id.to_string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines lines;
    c.refuse();
    EXPECT_EQ(http_status(**s, put), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(http_status(**s, "GET /Docs/f.txt HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(lines.info_count("share: webdav REFUSED peer=" + mac_log + " self=" + pc_log + " " + c.flags +
                               " (or stream cap; muted 30s)"),
              1u)
        << lines.all();
    EXPECT_EQ(lines.debug_count("webdav: from " + short_peer(mac.id) + " → REFUSED (" +
                                (c.flags == "paused=true paired=true" ? "paused=true pinned=true"
                                                                      : "paused=false pinned=false") +
                                " or stream cap)"),
              2u)
        << lines.all();
    EXPECT_EQ(lines.count("FAILED"), 0u) << lines.all();
    c.restore();
    EXPECT_EQ(http_status(**s, put), "HTTP/1.1 204 No Content") << "served again";
    clock->advance(std::chrono::seconds(30));
  }
  EXPECT_EQ(reports.load(), 0);
  (*s)->close();
  pc.host->close();
}

// Over a relay-only link WebDAV is refused on both sides; so is a device that
// isn't paired, each with its line.
TEST(ShareService, WebDAVRefusals) {
  SharePeer pc("pc"), mac("mac");
  mac.trust.pin(pc.id, "pc");
  FakeHost::link(*mac.host, *pc.host, /*limited=*/true, "/ip4/203.0.113.7/tcp/4001/p2p-circuit");
  auto r = mac.shares.dial_webdav(base::Context::background(), pc.id.to_string());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::is(r.error(), errRelayOnly)) << r.error().message();
  EXPECT_FALSE(mac.shares.dial_webdav(base::Context::background(), "not-a-peer").ok());

  std::vector<std::string> lines;
  std::mutex mu;
  enable_info_logging([&](std::string_view m) {
    std::lock_guard lk(mu);
    lines.emplace_back(m);
  });
  p2p::NewStreamOptions o;
  o.allow_limited = true;
  auto request = [&] {
    auto s = mac.host->open_stream(base::Context::background(), pc.id, {std::string(kWebDAVProtocol)}, o);
    if (!s.ok()) return std::string("no stream");
    return http_status(**s, "OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n");
  };
  EXPECT_EQ(request(), "") << "not paired";
  EXPECT_EQ(request(), "") << "not paired, muted";
  pc.trust.pin(mac.id, "mac");
  EXPECT_EQ(request(), "") << "relay-only";
  EXPECT_FALSE(pc.shares.active_peer()) << "claims released";
  pc.host->close();
  enable_info_logging(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("share: webdav REFUSED peer=" + log_peer(mac.id.to_string()) +
                          " self=" + log_peer(pc.id.to_string()) + " paused=false paired=false"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("limited: refused peer=" + log_peer(mac.id.to_string()) + " kind=shares inbound"),
            std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace tarnel
