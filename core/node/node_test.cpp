#include "core/node/node.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "base/statefile.h"
#include "core/demo/demo.h"
#include "core/discovery/sightings.h"
#include "core/env/test_env.h"
#include "core/link/heartbeat.h"
#include "core/link/links.h"
#include "core/link/reconnect.h"
#include "core/offers/offers.h"
#include "core/pairing/connect.h"
#include "core/pairing/service.h"
#include "core/shares/service.h"
#include "core/trust/store.h"
#include "os/test_acl_win32.h"
#include "p2p/core/errors.h"
#include "p2p/core/network.h"


// Makes path another user's; the reason when this test process cannot
// (node_test_posix.cpp, node_test_win32.cpp).
std::string give_to_other_user(const std::filesystem::path& path);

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
  o.mdns_interfaces.emplace();  // multicast DNS runs, on no interface
  o.host_name = "desk-pc.local";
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
    EXPECT_EQ(device_name(c.host, c.demo), c.want) << c.host;
}

TEST(Node, IdentityIsMadeOnceAndADamagedOneFails) {
  TempDir d;
  PeerId first;
  {
    auto n = new_node_with_options(d.path, true, loopback());
    ASSERT_TRUE(n.ok()) << n.error().message();
    first = (*n)->peer_id();
    EXPECT_EQ((*n)->name(), "desk-pc");
    EXPECT_EQ((*n)->app_id().size(), 32u);
    EXPECT_FALSE((*n)->close());
  }
  EXPECT_TRUE(owner_only(d.path / "identity.key"));
  auto again = new_node_with_options(d.path, true, loopback());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->peer_id(), first);
  std::string appid = (*again)->app_id();
  (void)(*again)->close();

  // A damaged key fails construction and is left as it was.
  std::string damaged = "\x08\x01\x12\x40garbage";
  ASSERT_FALSE(base::write_private_in_place(d.path / "identity.key", base::as_bytes(damaged)));
  auto bad = new_node_with_options(d.path, true, loopback());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(slurp(d.path / "identity.key"), damaged);

  // An app id of fewer than 16 characters is replaced; 16 or more are kept, trimmed.
  fs::remove(d.path / "identity.key");
  ASSERT_FALSE(base::write_private_in_place(d.path / "appid", base::as_bytes("123456789012345   ")));
  auto n2 = new_node_with_options(d.path, true, loopback());
  ASSERT_TRUE(n2.ok());
  EXPECT_EQ((*n2)->app_id().size(), 32u);
  EXPECT_NE((*n2)->app_id(), appid);
  (void)(*n2)->close();
  ASSERT_FALSE(base::write_private_in_place(d.path / "appid", base::as_bytes("  any sixteen chars  ")));
  auto n3 = new_node_with_options(d.path, true, loopback());
  ASSERT_TRUE(n3.ok());
  EXPECT_EQ((*n3)->app_id(), "any sixteen chars");
  (void)(*n3)->close();
}

// A state folder or file that others may write is made owner-only before it
// is used; one of another user is refused, naming it; a damaged key names its
// file.
TEST(Node, TheStateFolderIsTheUsersOwn) {
  TempDir d;
  auto peer = PeerId::from_public_key(p2p::PrivateKey::generate()->public_key());
  fs::create_directories(d.path);
  ASSERT_FALSE(base::write_private_in_place(d.path / "pinned.json", base::as_bytes("[\"" + peer.to_string() + "\"]")));
#ifdef _WIN32
  os::test::open_to_everyone(d.path);
  os::test::open_to_everyone(d.path / "pinned.json");
#else
  fs::permissions(d.path, fs::perms::all);
  fs::permissions(d.path / "pinned.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write |
                                              fs::perms::others_read | fs::perms::others_write);
#endif
  std::vector<std::string> lines;
  std::mutex mu;
  enable_info_logging([&](std::string_view m) {
    std::lock_guard lk(mu);
    if (m.starts_with("state: ")) lines.emplace_back(m);
  });
  {
    auto n = new_node_with_options(d.path, true, loopback());
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_TRUE((*n)->trust().is_pinned(peer));
    (void)(*n)->close();
  }
  enable_info_logging(nullptr);
  EXPECT_TRUE(owner_only(d.path));
  EXPECT_TRUE(owner_only(d.path / "pinned.json"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("pinned.json was open to other users — made owner-only"), std::string::npos) << lines[1];

  std::string damaged = "\x08\x01\x12\x40garbage";
  ASSERT_FALSE(base::write_private_in_place(d.path / "identity.key", base::as_bytes(damaged)));
  auto bad = new_node_with_options(d.path, true, loopback());
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("identity.key: ")) << bad.error().message();
  fs::remove(d.path / "identity.key");

  if (std::string why = give_to_other_user(d.path / "pinned.json"); !why.empty()) GTEST_SKIP() << why;
  auto refused = new_node_with_options(d.path, true, loopback());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("pinned.json: owned by another user"), std::string::npos)
      << refused.error().message();
}

TEST(Node, MetadataIsWrittenOnlyOnChange) {
  TempDir d;
  auto n = *new_node_with_options(d.path, true, loopback());
  auto peer = PeerId::from_public_key(p2p::PrivateKey::generate()->public_key());
  n->trust().pin(peer, "Mac");
  fs::path meta = d.path / "paired-meta.json";
  n->trust().set_peer_version(peer, "");
  EXPECT_FALSE(fs::exists(meta)) << "an empty version writes nothing";
  n->trust().set_peer_version(peer, "1.0");
  auto t1 = fs::last_write_time(meta);
  fs::last_write_time(meta, t1 - 1h);
  n->trust().set_peer_version(peer, "1.0");
  EXPECT_EQ(fs::last_write_time(meta), t1 - 1h) << "the same version twice writes once";
  n->trust().set_peer_caps(peer, {"a", "b"});
  n->trust().set_peer_caps(peer, {"b", "a"});
  EXPECT_NE(slurp(meta).find("\"b\",\"a\""), std::string::npos) << "another order writes again";
  EXPECT_TRUE(n->state().paused_for(peer) == false);
  n->state().pause();
  EXPECT_TRUE(n->state().paused_for(peer));
  (void)n->close();
}

// Two nodes on loopback: the gater's verdicts at the secured stage.
TEST(Node, GaterAdmitsPairedPeersAndOpenPairingOnly) {
  TempDir da, db;
  auto a = *new_node_with_options(da.path, true, loopback());
  auto b = *new_node_with_options(db.path, true, loopback());
  auto dial = [&] {
    auto [ctx, cancel] = base::with_timeout(base::Context::background(), 5s);
    auto e = a->host()->run_blocking(a->host()->connect(ctx, p2p::PeerInfo{b->peer_id(), b->host()->listen_addrs()}));
    cancel();
    for (int i = 0; i < 100 && !e && b->host()->conns_to_peer(a->peer_id()).empty(); ++i) std::this_thread::sleep_for(10ms);
    bool up = !e && !b->host()->conns_to_peer(a->peer_id()).empty();
    a->host()->close_peer(b->peer_id());
    for (int i = 0; i < 100 && !b->host()->conns_to_peer(a->peer_id()).empty(); ++i) std::this_thread::sleep_for(10ms);
    return up;
  };
  EXPECT_FALSE(dial()) << "unpaired inbound with pairing closed";
  b->pairing().open_for_pairing();
  EXPECT_TRUE(dial()) << "pairing open";
  b->pairing().close_pairing();
  b->trust().pin(a->peer_id(), "A");
  EXPECT_TRUE(dial()) << "paired";
  EXPECT_FALSE(b->disconnect(a->peer_id()));
  EXPECT_FALSE(dial()) << "disconnected by the user";
  auto [dctx, dcancel] = base::with_timeout(base::Context::background(), 5s);
  auto refused = b->dial(dctx, a->peer_id(), a->host()->listen_addrs());
  dcancel();
  EXPECT_TRUE(base::is(refused, p2p::errGaterDisallowed)) << refused.message();
  b->state().allow_reconnect(a->peer_id());
  EXPECT_TRUE(dial());
  (void)a->close();
  (void)b->close();
  EXPECT_TRUE(base::is(b->disconnect(a->peer_id()), p2p::errHostClosed)) << "a failure is reported";
  EXPECT_TRUE(base::is(b->unpair(a->peer_id()), p2p::errHostClosed));
}

TEST(Node, ShareSessionsLogOneOpenAndOneClose) {
  TempDir d;
  auto clock = std::make_shared<base::FakeClock>();
  NodeOptions o = loopback();
  o.clock = clock;
  auto n = *new_node_with_options(d.path, true, o);
  std::vector<std::string> lines;
  std::mutex mu;
  enable_info_logging([&](std::string_view m) {
    std::lock_guard lk(mu);
    lines.emplace_back(m);
  });
  auto peer = PeerId::from_public_key(p2p::PrivateKey::generate()->public_key());
  auto r1 = n->shares().track_share_stream("serve", "sftp", peer, {"Docs", "Photos"});
  auto r2 = n->shares().track_share_stream("serve", "sftp", peer, {"Docs", "Photos"});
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
  enable_info_logging(nullptr);
  (void)n->close();
}

int count_entries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Open files and sockets: descriptors on POSIX, handles on Windows (under
// wine /proc/self/fd also counts wine's own descriptors, which it keeps and
// drops as it likes).
int open_handles() {
#ifdef _WIN32
  DWORD n = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &n);
  return static_cast<int>(n);
#else
  return count_entries("/proc/self/fd");
#endif
}

// With its internet features on (relay client, automatic relays, hole
// punching, AutoNAT, the DHT), kept off the network: the automatic-relay
// finder asks the relay source while the host is still being built, which
// must not race with the node's construction (the sanitizer build runs this).
TEST(Node, StartsAndClosesWithItsInternetFeatures) {
  TempDir d;
  for (int i = 0; i < 3; ++i) {
    NodeOptions o = loopback();
    o.bootstrap_peers.emplace();
    o.nat_mapping = false;
    auto n = new_node_with_options(d.path, false, o);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_FALSE((*n)->local_only());
    EXPECT_FALSE((*n)->close());
  }
}

// What callers act on is told by identity, never by text.
TEST(Node, ErrorsAreToldByIdentity) {
  TempDir da, db;
  auto a = *new_node_with_options(da.path, true, loopback());
  auto b = *new_node_with_options(db.path, true, loopback());
  auto bg = base::Context::background();
  // Two loopback ports nothing listens on.
  std::vector<p2p::Multiaddr> refused = {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/9"),
                                         *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/7")};
  auto stranger = PeerId::from_public_key(p2p::PrivateKey::generate()->public_key());
  b->state().suppress_reconnect(a->peer_id());
  struct Case {
    const char* name;
    base::Error err;
    base::Error sentinel;
    bool want;
  } cases[] = {
      {"a dial over two refused addresses is refused", b->dial(bg, stranger, refused), p2p::errConnRefused, true},
      {"a dial of a device kept disconnected is the gater's", b->dial(bg, a->peer_id(), a->host()->listen_addrs()),
       p2p::errGaterDisallowed, true},
  };
  for (const auto& c : cases) EXPECT_EQ(base::is(c.err, c.sentinel), c.want) << c.name << ": " << c.err.message();
  // A share named after a word of a dropped link is no dropped link.
  EXPECT_FALSE(is_dropped_connection(base::Error::make("open /Geoffrey/eof.txt: stream reset by the user")));
  (void)a->close();
  (void)b->close();
}

// Two paired nodes on loopback: a round records each side in the other's
// paired list. Then b stops answering, and a closes with its exchanges still
// waiting: close ends them and leaves no thread behind.
// In demo mode the device list, and with it the session header, shows made-up
// names and addresses, never the stored name or the real address.
TEST(Node, DemoModeMasksThePairedDevices) {
  TempDir da, db;
  NodeOptions demo = loopback();
  demo.demo = true;
  auto a = *new_node_with_options(da.path, true, demo);
  auto b = *new_node_with_options(db.path, true, loopback());
  a->trust().pin(b->peer_id(), "Al's MacBook");
  b->trust().pin(a->peer_id(), "A");
  const std::string id = b->peer_id().to_string();
  auto listed = a->list_paired();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, demo_name_for(id));
  EXPECT_EQ(listed[0].ip, "") << "no connection, no address to mask";
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), 5s);
  ASSERT_FALSE(a->connect(ctx, b->peer_id(), b->host()->listen_addrs()));
  cancel();
  listed = a->list_paired();
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(listed[0].connected);
  EXPECT_EQ(listed[0].ip, demo_ip_for(id, listed[0].over_lan));
  EXPECT_NE(listed[0].ip.find(listed[0].over_lan ? "10.0.1." : "203.0.113."), std::string::npos);
  const std::string header = a->session_header("startup");
  EXPECT_NE(header.find(id + ":" + demo_name_for(id)), std::string::npos) << header;
  EXPECT_EQ(header.find("Al's MacBook"), std::string::npos) << header;
  EXPECT_EQ(b->list_paired().at(0).name, "A") << "a node outside demo mode shows its own";
  (void)a->close();
  (void)b->close();
}

TEST(Node, HeartbeatsBetweenNodesAndCloseWithExchangesInFlight) {
  TempDir da, db;
  int threads = count_entries("/proc/self/task");
  {
    auto a = *new_node_with_options(da.path, true, loopback());
    auto b = *new_node_with_options(db.path, true, loopback());
    a->trust().pin(b->peer_id(), "B");
    b->trust().pin(a->peer_id(), "A");
    b->state().set_version("9.9");
    std::mutex mu;
    std::condition_variable cv;
    int beats = 0, waiting = 0;
    a->heartbeat().set_on_heartbeat([&](const PeerId&) {
      std::lock_guard lk(mu);
      ++beats;
      cv.notify_all();
    });
    auto [ctx, cancel] = base::with_timeout(base::Context::background(), 5s);
    ASSERT_FALSE(a->connect(ctx, b->peer_id(), b->host()->listen_addrs()));
    cancel();
    a->heartbeat().send_heartbeats();
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return beats == 1; }));
    }
    auto listed = a->list_paired();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].version, "9.9");
    EXPECT_NE(listed[0].last_beat_unix, 0);

    p2p::BlockingHandlers silent(b->host());
    silent.set(std::string(kHeartbeatProtocol), [&](const base::Context&, p2p::BlockingStream& s) {
      {
        std::lock_guard lk(mu);
        ++waiting;
        cv.notify_all();
      }
      uint8_t buf[64];
      while (s.read(base::MutBytesView(buf, sizeof buf))) {
      }
    });
    a->heartbeat().send_heartbeats();
    a->heartbeat().send_heartbeats();
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return waiting == 2; }));
    }
    EXPECT_FALSE(a->close());
    silent.close();
    EXPECT_FALSE(b->close());
    EXPECT_EQ(beats, 1);
  }
  EXPECT_LE(count_entries("/proc/self/task"), threads + 1);
}

TEST(Node, StartAndCloseLeaveNothingBehind) {
  TempDir d;
  int fds = open_handles(), threads = count_entries("/proc/self/task");
  for (int i = 0; i < 100; ++i) {
    auto n = new_node_with_options(d.path, true, loopback());
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_FALSE((*n)->close());
  }
  EXPECT_EQ(open_handles(), fds);
  // The context watcher thread may start on first use and stays.
  EXPECT_LE(count_entries("/proc/self/task"), threads + 1);
}

// A TCP listener that takes connections and never says a word: a dial to it
// waits for the handshake until its context ends.
struct SilentListener {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<boost::asio::ip::tcp::socket> held;
  std::thread runner;

  SilentListener() {
    accept();
    runner = std::thread([this] { io.run(); });
  }
  ~SilentListener() {
    io.stop();
    runner.join();
  }
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      {
        std::lock_guard lk(mu);
        held.push_back(std::move(s));
      }
      cv.notify_all();
      accept();
    });
  }
  p2p::Multiaddr addr() const {
    return *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(acceptor.local_endpoint().port()));
  }
  bool wait_for(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return held.size() >= n; });
  }
};

// A paired device sighted at an address that never answers: its sighting
// dial (on the node's work) and a reconnect job (on the reconnect service's
// tasks) both wait in the handshake when the node closes. Close cancels and
// joins both, and no thread is left behind.
TEST(Node, CloseEndsReconnectJobsAndSightingDials) {
  TempDir d;
  SilentListener silent;
  int threads = count_entries("/proc/self/task");
  {
    NodeOptions o = loopback();
    o.reconnect_loop = false;  // the pass below is the only one
    auto n = *new_node_with_options(d.path, true, o);
    auto mac = PeerId::from_public_key(p2p::PrivateKey::generate()->public_key());
    n->trust().pin(mac, "Mac");
    n->discovery().handle_peer_found(p2p::PeerInfo{mac, {silent.addr()}});
    ASSERT_TRUE(silent.wait_for(1)) << "the sighting did not dial";
    n->reconnect().reconnect_all();
    ASSERT_TRUE(silent.wait_for(2)) << "the pass started no LAN dial";
    EXPECT_EQ(n->reconnect().running(), 1u);
    EXPECT_FALSE(n->close());
    EXPECT_EQ(n->reconnect().running(), 0u);
    // The job's mark was released on its way out.
    EXPECT_TRUE(n->links().begin(mac));
    n->links().end(mac);
  }
  EXPECT_LE(count_entries("/proc/self/task"), threads + 1);
}

}  // namespace
}  // namespace tarnel

namespace tarnel {
namespace {

// An offer outlives the node that made it: saved, loaded by the next node on
// the same state folder, served to a paired node over loopback.
TEST(Node, OffersLiveAcrossRunsAndAreFetchedOverTheHost) {
  TempDir da, db, files;
  fs::create_directories(files.path);
  const std::string data(600'000, 'q');
  std::ofstream(files.path / "big.bin", std::ios::binary) << data;
  std::string id;
  PeerId a_id;
  {
    auto a = *new_node_with_options(da.path, true, loopback());
    a_id = a->peer_id();
    auto o = a->offers().offer_file(files.path / "big.bin");
    ASSERT_TRUE(o) << o.error().message();
    id = o->id;
    (void)a->close();
  }
  auto a = *new_node_with_options(da.path, true, loopback());
  ASSERT_EQ(a->offers().offers().size(), 1u);
  auto b = *new_node_with_options(db.path, true, loopback());
  a->trust().pin(b->peer_id(), "B");
  b->trust().pin(a_id, "A");
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), 10s);
  ASSERT_FALSE(b->connect(ctx, a_id, a->host()->listen_addrs()));
  auto got = b->offers().fetch_file_logged(ctx, a_id.to_string(), id, "big.bin", false, files.path / "in");
  cancel();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(slurp(*got), data);
  (void)b->close();
  (void)a->close();
}

}  // namespace
}  // namespace tarnel

namespace tarnel {
namespace {

// The node's connect job belongs to the node: closing the node while connect
// by code searches ends the job and leaves no task behind.
TEST(Node, CloseEndsARunningConnectJob) {
  TempDir d;
  auto n = new_node_with_options(d.path, true, loopback());
  ASSERT_TRUE(n.ok()) << n.error().message();
  Node& node = **n;
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  std::string outcome;
  ASSERT_TRUE(node.connect_job().start([&](const base::Context& job) {
    {
      std::lock_guard lk(mu);
      running = true;
    }
    cv.notify_all();
    auto [ctx, cancel] = base::with_timeout(job, 45s);
    auto r = node.connecting().connect_by_code(ctx, "ABCD-EFGH-JKMN");
    cancel();
    std::lock_guard lk(mu);
    outcome = r.err.message();
    return r.err;
  }));
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return running; });
  }
  EXPECT_FALSE(node.connect_job().start([](const base::Context&) { return base::Error(); }));
  EXPECT_FALSE(node.close());
  EXPECT_EQ(node.connect_job().running(), 0u);
  EXPECT_FALSE(node.connect_job().busy());
  EXPECT_TRUE(outcome.starts_with("no device found")) << outcome;
}

}  // namespace
}  // namespace tarnel
