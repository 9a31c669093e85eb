// SFTP serving between two peers on fake hosts: the admission it is
// registered behind, and the claims a session holds.
#include "core/shares/service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/env/test_env.h"
#include "p2p/core/errors.h"

namespace tarnel {
namespace {

struct SharePeer : TestPeer {
  ShareService shares;
  explicit SharePeer(const std::string& name) : TestPeer(name), shares(env, links) {
    register_handler(env, std::string(kSFTPProtocol), ShareService::sftp_admission(),
                     [this](const base::Context& ctx, Stream& s) { shares.handle_sftp(ctx, s); });
  }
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

}  // namespace
}  // namespace tarnel
