#include "core/demo/demo.h"

#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"
#include "base/jsonx.h"
#include "base/statefile.h"
#include "core/pairing/directlink.h"
#include "os/os.h"
#include "p2p/peer/peer_id.h"

namespace tarnel {
namespace {

namespace fs = std::filesystem;

// Demo mode on or off for one test, off again after it.
struct DemoFlag {
  explicit DemoFlag(bool on) { set_demo_mode(on); }
  ~DemoFlag() { set_demo_mode(false); }
};

// No demo variable for one test.
struct NoDemoEnv {
  NoDemoEnv() { os::set_env(std::string(kDemoEnvVar).c_str(), nullptr); }
  ~NoDemoEnv() { os::set_env(std::string(kDemoEnvVar).c_str(), nullptr); }
};

struct TempDir {
  fs::path path = *os::make_temp_dir("demo-test-");
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read_text(const fs::path& p) {
  auto b = base::read_file(p);
  return b ? std::string(base::as_text(*b)) : "<missing>";
}

#ifndef _WIN32
unsigned mode_of(const fs::path& p) { return unsigned(fs::status(p).permissions()) & 0777; }
#endif

TEST(DemoEnv, ValuesThatTurnItOn) {
  struct Case {
    const char* value;
    bool on;
  };
  for (auto c : {Case{" TRUE ", true}, Case{"1", true}, Case{"\ttrue\n", true}, Case{"True", true},
                 Case{"yes", false}, Case{"0", false}, Case{"", false}, Case{"truee", false},
                 Case{"1 1", false}, Case{nullptr, false}})
    EXPECT_EQ(demo_env_on(c.value), c.on) << (c.value ? c.value : "(unset)");
}

TEST(DemoEnv, VariableElseMarker) {
  NoDemoEnv env;
  TempDir real;
  EXPECT_FALSE(demo_enabled_for(real.path));
  ASSERT_FALSE(set_demo_marker(real.path, true, base::SysTime(std::chrono::seconds(5))));
  EXPECT_TRUE(demo_enabled_for(real.path));
  ASSERT_FALSE(set_demo_marker(real.path, false, {}));
  EXPECT_FALSE(demo_enabled_for(real.path));
  os::set_env(std::string(kDemoEnvVar).c_str(), " TRUE ");
  EXPECT_TRUE(demo_enabled_for(real.path));
  os::set_env(std::string(kDemoEnvVar).c_str(), "yes");
  EXPECT_FALSE(demo_enabled_for(real.path));
}

TEST(DemoMarker, WrittenDeletedAndRefused) {
  TempDir tmp;
  const fs::path real = tmp.path / "state" / "nested";  // created on the way
  const base::SysTime at{std::chrono::nanoseconds(1'765'432'100'123'456'789)};
  ASSERT_FALSE(set_demo_marker(real, true, at));
  EXPECT_EQ(read_text(demo_marker_path(real)), "1765432100123456789\n");
  EXPECT_EQ(demo_marker_path(real).filename(), "demo-mode.enabled");
#ifndef _WIN32
  EXPECT_EQ(mode_of(demo_marker_path(real)), 0600u);
  EXPECT_EQ(mode_of(real), 0700u);
#endif
  EXPECT_FALSE(set_demo_marker(real, false, {}));
  EXPECT_FALSE(fs::exists(demo_marker_path(real)));
  EXPECT_FALSE(set_demo_marker(real, false, {})) << "an absent marker is already deleted";

  // A real state folder that is a regular file can't take a marker.
  const fs::path file = tmp.path / "not-a-folder";
  ASSERT_FALSE(base::write_private_in_place(file, base::as_bytes(std::string("x"))));
  EXPECT_TRUE(set_demo_marker(file, true, at));
}

TEST(DemoSession, NewOnlyWhenTheMarkerChanged) {
  TempDir real;
  const fs::path demo = demo_state_dir(real.path);
  EXPECT_EQ(demo, real.path / "demo-mode");
#ifndef _WIN32
  EXPECT_EQ(mode_of(demo), 0700u);
#endif
  // The variable alone: "env" is one session.
  EXPECT_TRUE(demo_new_session(real.path, demo));
  EXPECT_EQ(read_text(demo / "session"), "env");
  EXPECT_FALSE(demo_new_session(real.path, demo));
  // A marker starts another, and it lasts until the marker is rewritten.
  ASSERT_FALSE(set_demo_marker(real.path, true, base::SysTime(std::chrono::seconds(10))));
  EXPECT_TRUE(demo_new_session(real.path, demo));
  EXPECT_FALSE(demo_new_session(real.path, demo));
  EXPECT_EQ(read_text(demo / "session"), read_text(demo_marker_path(real.path)));
  ASSERT_FALSE(set_demo_marker(real.path, true, base::SysTime(std::chrono::seconds(11))));
  EXPECT_TRUE(demo_new_session(real.path, demo));
  EXPECT_FALSE(demo_new_session(real.path, demo));
}

TEST(DemoHash, PublishedFnv1aVectors) {
  EXPECT_EQ(demo_hash(""), 0x811c9dc5u);
  EXPECT_EQ(demo_hash("a"), 0xe40c292cu);
  EXPECT_EQ(demo_hash("foobar"), 0xbf9cf968u);
}

TEST(DemoRand, FirstOutputs) {
  DemoRand r;
  for (uint64_t want : {7398613375804113ULL, 913556510215903ULL, 7033981935371928ULL, 2966284863544677ULL})
    EXPECT_EQ(r.next(), want);
  DemoRand s;
  EXPECT_EQ(s.intn(3), 7398613375804113ULL % 3);
  EXPECT_EQ(s.intn(900000), 913556510215903ULL % 900000);
}

TEST(DemoPath, HomeRuleAndLastElement) {
  struct Case {
    const char *path, *home, *want;
  };
  for (auto c : {
           // Under home, home itself, and home written with a trailing separator.
           Case{"C:\\Users\\Al\\Docs\\Plans", "C:\\Users\\Al", "C:\\Users\\Demo\\Docs\\Plans"},
           Case{"C:\\Users\\Al", "C:\\Users\\Al", "C:\\Users\\Demo"},
           Case{"C:\\Users\\Al\\Work", "C:\\Users\\Al\\", "C:\\Users\\Demo\\Work"},
           Case{"/home/al/Work", "/home/al", "C:\\Users\\Demo/Work"},
           Case{"C:\\Users\\Al/Mixed", "C:\\Users\\Al", "C:\\Users\\Demo/Mixed"},
           // A longer name beside home is not under it.
           Case{"C:\\Users\\Alice\\Work", "C:\\Users\\Al", "C:\\Users\\Demo\\Work"},
           Case{"/home/alice", "/home/al", "C:\\Users\\Demo\\alice"},
           // Elsewhere: the last element, with either separator.
           Case{"D:\\Projects\\Plans", "/home/al", "C:\\Users\\Demo\\Plans"},
           Case{"D:\\Projects\\Plans\\", "", "C:\\Users\\Demo\\Plans"},
           Case{"/srv/share", "", "C:\\Users\\Demo\\share"},
           Case{"Plans", "", "C:\\Users\\Demo\\Plans"},
           Case{"\\", "", "C:\\Users\\Demo"},
           Case{".", "", "C:\\Users\\Demo"},
           Case{"D:\\", "", "C:\\Users\\Demo"},
           Case{"", "C:\\Users\\Al", ""},
       })
    EXPECT_EQ(demo_path_for(c.path, c.home), c.want) << c.path << " home " << c.home;
}

TEST(DemoMasks, OffGivesBackTheInput) {
  EXPECT_EQ(demo_mask_path("C:\\Users\\Al\\x"), "C:\\Users\\Al\\x");
  EXPECT_EQ(demo_peer_name("12D3KooW", "Al's Mac"), "Al's Mac");
  EXPECT_EQ(demo_ip("k", true, "192.168.1.9"), "192.168.1.9");
  EXPECT_EQ(demo_notice("Al's Mac", "sent you notes.txt"),
            (std::pair<std::string, std::string>{"Al's Mac", "sent you notes.txt"}));
  EXPECT_EQ(demo_clip_description("files", "notes.txt"), "notes.txt");
  EXPECT_TRUE(demo_devices(1000).empty());
}

TEST(DemoMasks, OnHidesTheUsersOwn) {
  DemoFlag on(true);
  EXPECT_EQ(demo_notice("Al's Mac", "sent you notes.txt"),
            (std::pair<std::string, std::string>{"QX Tarnel", "Something arrived. Open the Tarnel to see it."}));
  struct Case {
    const char *kind, *want;
  };
  for (auto c : {Case{"files", "a file"}, Case{"image", "an image"}, Case{"text", "some text"}, Case{"", "some text"},
                 Case{"Files", "some text"}})
    EXPECT_EQ(demo_clip_description(c.kind, "notes.txt"), c.want) << c.kind;
  EXPECT_EQ(demo_ip("k", true, ""), "") << "no address stays none";
  EXPECT_EQ(demo_ip("k", false, "8.8.8.8"), demo_ip_for("k", false));
  EXPECT_EQ(demo_peer_name("12D3KooW", "Al's Mac"), demo_name_for("12D3KooW"));
  EXPECT_EQ(demo_mask_path("D:\\Projects\\Plans"), "C:\\Users\\Demo\\Plans");
  auto home = os::user_home_dir();
  ASSERT_TRUE(home);
  EXPECT_EQ(demo_mask_path(os::utf8_of(*home / "Work")), "C:\\Users\\Demo" + std::string(1, char(fs::path::preferred_separator)) + "Work");
}

TEST(DemoMasks, NamesAndAddressesInRange) {
  std::set<std::string> names, lan, wan;
  const std::set<std::string> allowed(std::begin(kDemoNames), std::end(kDemoNames));
  for (int i = 0; i < 400; ++i) {
    const std::string key = "12D3KooWkey" + std::to_string(i);
    names.insert(demo_name_for(key));
    for (bool over_lan : {true, false}) {
      const std::string ip = demo_ip_for(key, over_lan);
      const std::string prefix = over_lan ? "10.0.1." : "203.0.113.";
      ASSERT_TRUE(ip.starts_with(prefix)) << ip;
      const int n = std::stoi(ip.substr(prefix.size()));
      EXPECT_GE(n, 20);
      EXPECT_LE(n, 219);
      (over_lan ? lan : wan).insert(ip.substr(prefix.size()));
    }
  }
  EXPECT_EQ(names, allowed) << "every name in use, no other";
  EXPECT_EQ(lan, wan) << "the same number on either network";
  EXPECT_GT(lan.size(), 150u);
}

TEST(DemoPeers, StableDistinctParsable) {
  const std::string a = demo_peer_a(), b = demo_peer_b(), link = demo_peer_id(kDemoKeyLink);
  for (const auto& id : {a, b, link}) {
    ASSERT_FALSE(id.empty());
    auto p = p2p::PeerId::parse(id);
    ASSERT_TRUE(p) << id;
    EXPECT_EQ(p->to_string(), id);
    EXPECT_TRUE(id.starts_with("12D3KooW")) << "an Ed25519 key inlined";
  }
  EXPECT_NE(a, b);
  EXPECT_NE(a, link);
  EXPECT_EQ(demo_peer_a(), a);
  EXPECT_EQ(demo_peer_id("peer-a"), a);
}

TEST(DemoDevices, TheTwoCannedOnes) {
  DemoFlag on(true);
  auto d = demo_devices(1'000'000);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].id, demo_peer_a());
  EXPECT_EQ(d[0].name, "Orvane Mac");
  EXPECT_TRUE(d[0].connected && d[0].over_lan && !d[0].relayed && !d[0].paused);
  EXPECT_EQ(d[0].ip, "10.0.1.24");
  EXPECT_EQ(d[0].transport, "QUIC");
  EXPECT_EQ(d[0].confirm, "592361");
  EXPECT_EQ(d[0].last_beat, 1'000'000 - 4);
  EXPECT_EQ(d[0].total_in, 4'812'390'400);
  EXPECT_EQ(d[1].id, demo_peer_b());
  EXPECT_EQ(d[1].name, "Work Laptop");
  EXPECT_FALSE(d[1].connected || d[1].over_lan);
  EXPECT_EQ(d[1].ip, "");
  EXPECT_EQ(d[1].version, "4.11.2");
  EXPECT_EQ(d[1].last_beat, 1'000'000 - 9400);
  EXPECT_EQ(d[1].rate_in, 0);
  EXPECT_EQ(d[1].total_out, 1'204'887'552);
}

TEST(DemoLink, TheRecordTheParserTakes) {
  const std::string l = demo_direct_link();
  const std::string id = demo_peer_id(kDemoKeyLink);
  const std::vector<std::string> addrs = {"/ip4/203.0.113.42/udp/49152/quic-v1/p2p/" + id,
                                          "/ip4/203.0.113.42/tcp/49152/p2p/" + id};
  EXPECT_EQ(l, encode_direct_link({id, "Demo Mac", addrs}));
  ASSERT_TRUE(l.starts_with("qxt1:"));
  auto raw = base::base64_url_decode(l.substr(5));
  ASSERT_TRUE(raw);
  auto j = base::parse_json(base::as_text(*raw));
  ASSERT_TRUE(j);
  EXPECT_EQ(base::dump_json(*j), base::dump_json(base::json{{"id", id}, {"name", "Demo Mac"}, {"addrs", addrs}}));
  auto parsed = parse_direct_link(l);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->peer.to_string(), id);
  EXPECT_EQ(parsed->name, "Demo Mac");
  EXPECT_EQ(parsed->addrs.size(), 2u);
}

}  // namespace
}  // namespace tarnel
