#include "core/node/node.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <thread>

#include "base/statefile.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("node-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  TempDir() { fs::remove_all(path); }
  ~TempDir() { fs::remove_all(path); }
  static inline int n = 0;
};

NodeOptions loopback() {
  NodeOptions o;
  o.listen = {"/ip4/127.0.0.1/tcp/0"};
  o.mdnsInterfaces.emplace();  // multicast DNS runs, on no interface
  o.hostName = "desk-pc.local";
  return o;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(Node, DeviceName) {
  struct Case {
    std::string host;
    bool demo;
    std::string want;
  };
  for (const auto& c : {Case{"desk-pc.local", false, "desk-pc"}, Case{".local", false, "Device"},
                        Case{"desk-pc.LOCAL", false, "desk-pc.LOCAL"}, Case{"  pc  ", false, "pc"},
                        Case{"", false, "Device"}, Case{"desk-pc", true, "Demo Mac"}})
    EXPECT_EQ(deviceName(c.host, c.demo), c.want) << c.host;
}

TEST(Node, IdentityIsMadeOnceAndADamagedOneFails) {
  TempDir d;
  PeerId first;
  {
    auto n = newNodeWithOptions(d.path, true, loopback());
    ASSERT_TRUE(n.ok()) << n.error().message();
    first = (*n)->PeerID();
    EXPECT_EQ((*n)->Name(), "desk-pc");
    EXPECT_EQ((*n)->AppID().size(), 32u);
    EXPECT_FALSE((*n)->Close());
  }
  EXPECT_EQ(fs::status(d.path / "identity.key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto again = newNodeWithOptions(d.path, true, loopback());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->PeerID(), first);
  std::string appid = (*again)->AppID();
  (void)(*again)->Close();

  // A damaged key fails construction and is left as it was.
  std::string damaged = "\x08\x01\x12\x40garbage";
  ASSERT_FALSE(base::write_private_in_place(d.path / "identity.key", base::as_bytes(damaged)));
  auto bad = newNodeWithOptions(d.path, true, loopback());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(slurp(d.path / "identity.key"), damaged);

  // An app id of fewer than 16 characters is replaced; 16 or more are kept, trimmed.
  fs::remove(d.path / "identity.key");
  ASSERT_FALSE(base::write_private_in_place(d.path / "appid", base::as_bytes("123456789012345   ")));
  auto n2 = newNodeWithOptions(d.path, true, loopback());
  ASSERT_TRUE(n2.ok());
  EXPECT_EQ((*n2)->AppID().size(), 32u);
  EXPECT_NE((*n2)->AppID(), appid);
  (void)(*n2)->Close();
  ASSERT_FALSE(base::write_private_in_place(d.path / "appid", base::as_bytes("  any sixteen chars  ")));
  auto n3 = newNodeWithOptions(d.path, true, loopback());
  ASSERT_TRUE(n3.ok());
  EXPECT_EQ((*n3)->AppID(), "any sixteen chars");
  (void)(*n3)->Close();
}

TEST(Node, MetadataIsWrittenOnlyOnChange) {
  TempDir d;
  auto n = *newNodeWithOptions(d.path, true, loopback());
  auto peer = PeerId::from_public_key(p2p::PrivateKey::generate()->public_key());
  n->pin(peer, "Mac");
  fs::path meta = d.path / "paired-meta.json";
  n->setPeerVersion(peer, "");
  EXPECT_FALSE(fs::exists(meta)) << "an empty version writes nothing";
  n->setPeerVersion(peer, "1.0");
  auto t1 = fs::last_write_time(meta);
  fs::last_write_time(meta, t1 - 1h);
  n->setPeerVersion(peer, "1.0");
  EXPECT_EQ(fs::last_write_time(meta), t1 - 1h) << "the same version twice writes once";
  n->setPeerCaps(peer, {"a", "b"});
  n->setPeerCaps(peer, {"b", "a"});
  EXPECT_NE(slurp(meta).find("\"b\",\"a\""), std::string::npos) << "another order writes again";
  EXPECT_TRUE(n->pausedFor(peer) == false);
  n->Pause();
  EXPECT_TRUE(n->pausedFor(peer));
  (void)n->Close();
}

// Two nodes on loopback: the gater's verdicts at the secured stage.
TEST(Node, GaterAdmitsPairedPeersAndOpenPairingOnly) {
  TempDir da, db;
  auto a = *newNodeWithOptions(da.path, true, loopback());
  auto b = *newNodeWithOptions(db.path, true, loopback());
  auto dial = [&] {
    auto [ctx, cancel] = base::with_timeout(base::Context::background(), 5s);
    auto e = a->host()->run_blocking(a->host()->connect(ctx, p2p::PeerInfo{b->PeerID(), b->host()->listen_addrs()}));
    cancel();
    for (int i = 0; i < 100 && !e && b->host()->conns_to_peer(a->PeerID()).empty(); ++i) std::this_thread::sleep_for(10ms);
    bool up = !e && !b->host()->conns_to_peer(a->PeerID()).empty();
    a->host()->close_peer(b->PeerID());
    for (int i = 0; i < 100 && !b->host()->conns_to_peer(a->PeerID()).empty(); ++i) std::this_thread::sleep_for(10ms);
    return up;
  };
  EXPECT_FALSE(dial()) << "unpaired inbound with pairing closed";
  b->OpenForPairing();
  EXPECT_TRUE(dial()) << "pairing open";
  b->ClosePairing();
  b->pin(a->PeerID(), "A");
  EXPECT_TRUE(dial()) << "paired";
  EXPECT_FALSE(b->Disconnect(a->PeerID()));
  EXPECT_FALSE(dial()) << "disconnected by the user";
  b->allowReconnect(a->PeerID());
  EXPECT_TRUE(dial());
  (void)a->Close();
  (void)b->Close();
}

TEST(Node, ShareSessionsLogOneOpenAndOneClose) {
  TempDir d;
  auto clock = std::make_shared<base::FakeClock>();
  NodeOptions o = loopback();
  o.clock = clock;
  auto n = *newNodeWithOptions(d.path, true, o);
  std::vector<std::string> lines;
  std::mutex mu;
  EnableInfoLogging([&](std::string_view m) {
    std::lock_guard lk(mu);
    lines.emplace_back(m);
  });
  auto peer = PeerId::from_public_key(p2p::PrivateKey::generate()->public_key());
  auto r1 = n->TrackShareStream("serve", "sftp", peer, {"Docs", "Photos"});
  auto r2 = n->TrackShareStream("serve", "sftp", peer, {"Docs", "Photos"});
  clock->advance(65s);
  r1();
  r1();  // a second call does nothing
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("share: session OPEN role=serve proto=sftp"), std::string::npos);
  EXPECT_NE(lines[0].find("shares=[Docs,Photos]"), std::string::npos);
  r2();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("share: session CLOSE role=serve proto=sftp"), std::string::npos);
  EXPECT_NE(lines[1].find("streams=2 dur=1m5s"), std::string::npos) << lines[1];
  EnableInfoLogging(nullptr);
  (void)n->Close();
}

int count_entries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

TEST(Node, StartAndCloseLeaveNothingBehind) {
  TempDir d;
  int fds = count_entries("/proc/self/fd"), threads = count_entries("/proc/self/task");
  for (int i = 0; i < 100; ++i) {
    auto n = newNodeWithOptions(d.path, true, loopback());
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_FALSE((*n)->Close());
  }
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  // The context watcher thread may start on first use and stays.
  EXPECT_LE(count_entries("/proc/self/task"), threads + 1);
}

}  // namespace
}  // namespace tarnel
