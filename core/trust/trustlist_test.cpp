/*
 * Tests the trust-list code against real files in a separate temporary folder for each test. It
 * covers the encoded formats, a round trip through TrustListWriter and load_trust_list, and how
 * loading drops self, bad entries and damaged files. It also checks that write keeps newer
 * snapshots when writes arrive out of order or race, and that writing recovers after a failure.
 * short_peer, confirm_code, sort_paired and collab_sync are checked alone on fixed inputs. Ids
 * come from fixed seeds, so every run uses the same peers.
 */
#include "core/trust/trustlist.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/statefile.h"
#include "core/env/test_env.h"

namespace tarnel {
namespace {

namespace fs = std::filesystem;
using p2p::PeerId;

// All 32 seed bytes are set to n, so the same n always gives the same id; self, a and b use seeds
// 1, 2 and 3.
PeerId peer_from_seed(uint8_t n) {
  base::Bytes seed(32, n);
  auto k = p2p::PrivateKey::from_seed(seed);
  return PeerId::from_public_key(k->public_key());
}

class TrustFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the test and cleared first, so tests share no files and leftovers
    // from an earlier run cannot affect this one.
    dir_ = fs::path(::testing::TempDir()) /
           ("trustlist-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    ASSERT_TRUE(base::make_private_dir(dir_).ok());
  }
  void TearDown() override { fs::remove_all(dir_); }
  void put(std::string_view name, std::string_view text) {
    // Test input is written the same owner-only atomic way the writer uses.
    ASSERT_TRUE(base::write_private_atomic(dir_ / name, base::as_bytes(text)).ok());
  }
  std::string slurp(std::string_view name) {
    // A missing file reads as "", which the exact-text assertions then catch.
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  PeerId self = peer_from_seed(1), a = peer_from_seed(2), b = peer_from_seed(3);
};

TEST_F(TrustFiles, EncodeFormats) {
  TrustList l;
  // An empty list encodes as an empty array and two empty objects, the same forms that loading
  // treats as no data.
  EXPECT_EQ(encode_pinned(l), "[]");
  EXPECT_EQ(encode_names(l), "{}");
  EXPECT_EQ(encode_meta(l), "{}");

  l.pinned = {a, b};
  l.names[a] = "Anna's \"Mac\"";
  l.products[a] = "orvane";
  l.caps[a] = {"clip_receipt", "collab_sync"};
  l.versions[b] = "";              // empty fields are left out...
  l.appids[self] = "not-paired";   // ...and so is everything of unpaired devices
  l.versions[self] = "1.0";
  std::string as = a.to_string(), bs = b.to_string();
  // pinned.json must list ids in text order, however a and b compare as PeerIds.
  auto [lo, hi] = std::minmax(as, bs);
  EXPECT_EQ(encode_pinned(l), "[\"" + lo + "\",\"" + hi + "\"]");
  // The quotes in the name are escaped by the JSON dump, so the expected text holds \" inside the
  // value.
  EXPECT_EQ(encode_names(l), "{\"" + as + "\":\"Anna's \\\"Mac\\\"\"}");
  // Only a appears: b's single field is empty and self is not pinned.
  EXPECT_EQ(encode_meta(l),
            "{\"" + as + "\":{\"product\":\"orvane\",\"caps\":[\"clip_receipt\",\"collab_sync\"]}}");
  l.appids[b] = "app-b";
  l.versions[b] = "4.2";
  // find is used because the order of a's and b's entries depends on their base58 texts.
  EXPECT_NE(encode_meta(l).find("\"" + bs + "\":{\"version\":\"4.2\",\"appid\":\"app-b\"}"),
            std::string::npos);
}

TEST_F(TrustFiles, RoundTripThroughWriter) {
  TrustList l;
  l.pinned = {a, b};
  l.names = {{a, "Mac"}, {b, "Büro"}};
  l.products[a] = "orvane";
  l.versions[a] = "4.2.0";
  l.appids[b] = "app";
  l.caps[b] = {"clip_receipt"};
  TrustListWriter w(dir_);
  ASSERT_TRUE(w.write(w.snapshot_pinned(l)).ok());
  ASSERT_TRUE(w.write(w.snapshot_meta(l)).ok());
  for (auto name : {kPinnedFile, kPairedNamesFile, kPairedMetaFile}) EXPECT_TRUE(owner_only(dir_ / name));
  // Exactly three entries means the atomic writes left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);  // no temporaries

  // self appears nowhere in l, so nothing is removed and every map must come back equal.
  auto got = load_trust_list(dir_, self);
  EXPECT_FALSE(got.removed_self);
  EXPECT_EQ(got.list.pinned, l.pinned);
  EXPECT_EQ(got.list.names, l.names);
  EXPECT_EQ(got.list.products, l.products);
  EXPECT_EQ(got.list.versions, l.versions);
  EXPECT_EQ(got.list.appids, l.appids);
  EXPECT_EQ(got.list.caps, l.caps);
}

TEST_F(TrustFiles, LoadCleansOwnIdAndSkipsBadEntries) {
  std::string s = self.to_string(), as = a.to_string();
  // Only self and a parse as ids, and self is removed afterwards.
  put(kPinnedFile, "[\"" + s + "\",\"not-a-peer\",\"\",null,\"" + as + "\"]");
  put(kPairedNamesFile, "{\"" + s + "\":\"me\",\"garbage\":\"x\",\"" + as + "\":\"Mac\"}");
  // "Product" matches despite its case, "extra" is ignored, the empty appid is not stored, "bad"
  // is not an id, and self's version is not loaded.
  put(kPairedMetaFile, "{\"" + s + "\":{\"version\":\"9\"},\"" + as +
                           "\":{\"Product\":\"orvane\",\"extra\":1,\"caps\":[\"collab_sync\"],"
                           "\"appid\":\"\"},\"bad\":{\"version\":\"1\"}}");
  auto got = load_trust_list(dir_, self);
  EXPECT_TRUE(got.removed_self);
  EXPECT_EQ(got.list.pinned, std::set<PeerId>{a});
  EXPECT_EQ(got.list.names, (std::map<PeerId, std::string>{{a, "Mac"}}));
  EXPECT_EQ(got.list.products, (std::map<PeerId, std::string>{{a, "orvane"}}));
  EXPECT_EQ(got.list.caps, (std::map<PeerId, std::vector<std::string>>{{a, {"collab_sync"}}}));
  EXPECT_TRUE(got.list.versions.empty());  // self's metadata is not loaded
  EXPECT_TRUE(got.list.appids.empty());    // empty fields are not stored

  // The caller rewrites: self is gone from the files.
  TrustListWriter w(dir_);
  // Rewriting the cleaned list is what removes self from disk; the names file must lose self's
  // "me" entry as well.
  ASSERT_TRUE(w.write(w.snapshot_pinned(got.list)).ok());
  EXPECT_EQ(slurp(kPinnedFile), "[\"" + as + "\"]");
  EXPECT_EQ(slurp(kPairedNamesFile).find(s), std::string::npos);
}

TEST_F(TrustFiles, UndecodableFilesGiveNoData) {
  std::string as = a.to_string();
  // Each file is valid JSON but fails its loader, so none of them contributes entries.
  const std::pair<std::string_view, std::string> broken[] = {
      {kPinnedFile, "[\"" + as + "\", 7]"},                      // not all texts
      {kPairedNamesFile, "{\"" + as + "\": 3}"},                  // a name that is not text
      {kPairedMetaFile, "{\"" + as + "\":{\"caps\":\"clip\"}}"},  // caps not a list
  };
  for (const auto& [name, text] : broken) put(name, text);
  auto got = load_trust_list(dir_, self);
  EXPECT_TRUE(got.list.pinned.empty());
  EXPECT_TRUE(got.list.names.empty());
  EXPECT_TRUE(got.list.caps.empty());

  // Text that is not JSON, a missing file and "null" also give no data; a state folder that does
  // not exist gives an empty list, not an error.
  put(kPinnedFile, "{not json");
  fs::remove(dir_ / kPairedNamesFile);
  put(kPairedMetaFile, "null");
  got = load_trust_list(dir_, self);
  EXPECT_TRUE(got.list.pinned.empty());
  EXPECT_TRUE(got.list.names.empty());
  EXPECT_FALSE(got.removed_self);
  EXPECT_TRUE(load_trust_list(dir_ / "missing", self).list.pinned.empty());
}

TEST_F(TrustFiles, DamagedFilesAreKeptAsideAndNamed) {
  std::string as = a.to_string();
  const std::pair<std::string_view, std::string> cases[] = {
      {kPinnedFile, "garbage"},                                   // not JSON
      {kPinnedFile, "[\"" + as + "\", 7]"},                      // not all texts
      {kPairedNamesFile, "[\"" + as + "\"]"},                    // a list, not names
      {kPairedNamesFile, "{\"" + as + "\": 3}"},                  // a name that is not text
      {kPairedMetaFile, "{\"" + as + "\":{\"caps\":\"clip\"}}"},  // caps not a list
      {kPairedMetaFile, "{\"" + as + "\":"},                      // cut short
  };
  // Each case starts from three good files and breaks exactly one, so exactly one damage line is
  // expected.
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(text);
    const std::string kept = std::string(name) + std::string(kDamagedSuffix);
    fs::remove(dir_ / kept);
    put(kPinnedFile, "[\"" + as + "\"]");
    put(kPairedNamesFile, "{\"" + as + "\":\"Mac\"}");
    put(kPairedMetaFile, "{}");
    put(name, text);
    auto got = load_trust_list(dir_, self);
    ASSERT_EQ(got.damaged.size(), 1u);
    EXPECT_NE(got.damaged[0].find(std::string(name) + " is damaged"), std::string::npos) << got.damaged[0];
    EXPECT_NE(got.damaged[0].find("kept it as " + kept), std::string::npos) << got.damaged[0];
    // The file is renamed, not copied: it is gone under its own name and its exact bytes sit under
    // the kept name.
    EXPECT_FALSE(fs::exists(dir_ / name));
    EXPECT_EQ(slurp(kept), text);
    // The other files still load.
    EXPECT_EQ(got.list.pinned.size(), name == kPinnedFile ? 0u : 1u);
    EXPECT_EQ(got.list.names.size(), name == kPairedNamesFile ? 0u : 1u);
    // The next write leaves the damaged copy as it was.
    TrustListWriter w(dir_);
    // snapshot_all rewrites all three files, and the kept copy survives because it has a different
    // name.
    ASSERT_TRUE(w.write(w.snapshot_all(got.list)).ok());
    EXPECT_EQ(slurp(kept), text);
  }

  // Missing files, "null" and an empty list or object are no damage.
  for (const auto& name : {kPinnedFile, kPairedNamesFile, kPairedMetaFile})
    fs::remove(dir_ / (std::string(name) + std::string(kDamagedSuffix)));
  put(kPinnedFile, "null");
  put(kPairedNamesFile, "{}");
  fs::remove(dir_ / kPairedMetaFile);
  auto got = load_trust_list(dir_, self);
  EXPECT_TRUE(got.damaged.empty());
  EXPECT_TRUE(fs::exists(dir_ / kPinnedFile));
  put(kPinnedFile, "[]");
  put(kPairedMetaFile, "null");
  EXPECT_TRUE(load_trust_list(dir_, self).damaged.empty());
}

TEST_F(TrustFiles, StaleSnapshotNeverOverwritesNewer) {
  TrustListWriter w(dir_);
  TrustList l;
  l.pinned = {a};
  l.products[a] = "old";
  // Numbers follow the order taken: older 1, older_meta 2, newer 3, newer_meta 4.
  auto older = w.snapshot_pinned(l);
  auto older_meta = w.snapshot_meta(l);
  l.pinned.insert(b);
  l.products[a] = "new";
  auto newer = w.snapshot_pinned(l);
  auto newer_meta = w.snapshot_meta(l);

  // The two persist calls finish in reverse order.
  ASSERT_TRUE(w.write(newer).ok());
  ASSERT_TRUE(w.write(newer_meta).ok());
  // Written after 3 and 4, so 1 and 2 are skipped for each file and the newer state stays on disk.
  ASSERT_TRUE(w.write(older).ok());
  ASSERT_TRUE(w.write(older_meta).ok());
  EXPECT_EQ(slurp(kPinnedFile), encode_pinned(l));
  EXPECT_EQ(slurp(kPairedMetaFile), encode_meta(l));

  // Pinned and meta snapshots are numbered together but tracked per file: an
  // older meta snapshot still lands when no newer one was written.
  TrustListWriter w2(dir_);
  // meta1 is 1 and pin2 is 2. pin2 records numbers only for pinned and names, so meta1 still beats
  // the zero entry for paired-meta.json.
  auto meta1 = w2.snapshot_meta(l);
  auto pin2 = w2.snapshot_pinned(l);
  ASSERT_TRUE(w2.write(pin2).ok());
  // Removing the file first means its existence afterwards proves meta1 was written.
  fs::remove(dir_ / kPairedMetaFile);
  ASSERT_TRUE(w2.write(meta1).ok());
  EXPECT_TRUE(fs::exists(dir_ / kPairedMetaFile));
}

TEST_F(TrustFiles, RacingWritersLeaveTheLastSnapshot) {
  TrustListWriter w(dir_);
  std::mutex list_mu;  // the node lock
  TrustList l;
  std::vector<std::thread> ts;
  for (uint8_t i = 0; i < 8; ++i) {
    // Each thread changes the list and takes its snapshot under one lock, so the numbers follow
    // the changes; the writes then race without that lock.
    ts.emplace_back([&, i] {
      TrustSnapshot snap;
      {
        std::lock_guard lock(list_mu);
        l.pinned.insert(peer_from_seed(uint8_t(40 + i)));
        snap = w.snapshot_pinned(l);
      }
      (void)w.write(snap);
    });
  }
  for (auto& t : ts) t.join();
  // Whatever order the writes finish in, the file must hold the last snapshot taken, which has all
  // eight ids.
  EXPECT_EQ(slurp(kPinnedFile), encode_pinned(l));
  EXPECT_EQ(l.pinned.size(), 8u);
}

TEST_F(TrustFiles, WriteFailureIsReturnedAndLaterWritesWork) {
  // The writer's folder does not exist yet, so this write fails. The failure records no number, so
  // the next snapshot is written once the folder exists.
  TrustListWriter w(dir_ / "gone");
  TrustList l;
  EXPECT_FALSE(w.write(w.snapshot_pinned(l)).ok());
  ASSERT_TRUE(base::make_private_dir(dir_ / "gone").ok());
  EXPECT_TRUE(w.write(w.snapshot_pinned(l)).ok());
  EXPECT_TRUE(fs::exists(dir_ / "gone" / kPinnedFile));
}

TEST(TrustList, ShortPeer) {
  // These raw bytes give a base58 form of at most 8 characters, to reach the whole-id branch.
  auto small = PeerId::from_bytes(base::Bytes{0x00, 0x02, 'a', 'b'});
  ASSERT_TRUE(small.ok());
  ASSERT_LE(small->to_string().size(), 8u);
  EXPECT_EQ(short_peer(*small), small->to_string());
  auto id = peer_from_seed(7).to_string();
  EXPECT_EQ(short_peer(peer_from_seed(7)), "Device " + id.substr(id.size() - 6));
  // The 8- and 9-character texts sit on either side of the cut-off.
  EXPECT_EQ(short_peer("abcdefgh"), "abcdefgh");
  EXPECT_EQ(short_peer("abcdefghi"), "Device defghi");
}

TEST(TrustList, ConfirmCode) {
  EXPECT_EQ(kConfirmLabel.size(), 32u);
  EXPECT_EQ(kConfirmLabel.back(), '\n');
  // Values from Python's hashlib over the same label and texts.
  const struct {
    const char *a, *b, *want;
  } cases[] = {
      {"12D3KooWA", "12D3KooWB", "905617"},
      {"peer-a", "peer-51", "004395"},  // leading zeros kept
      {"peer-a", "peer-5", "087692"},
  };
  // Each pair is also checked reversed, so these fixed values test order independence too.
  for (const auto& c : cases) {
    EXPECT_EQ(confirm_code(c.a, c.b), c.want) << c.a << " " << c.b;
    EXPECT_EQ(confirm_code(c.b, c.a), c.want) << c.b << " " << c.a;
  }
  for (uint8_t i = 1; i < 20; ++i) {
    auto x = peer_from_seed(i), y = peer_from_seed(uint8_t(i + 100));
    auto code = confirm_code(x, y);
    EXPECT_EQ(code, confirm_code(y, x));
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  }
}

TEST(TrustList, SortPaired) {
  auto p1 = peer_from_seed(10), p2 = peer_from_seed(11), p3 = peer_from_seed(12);
  // lo and hi are the two ids ordered by raw bytes, the same tie-break sort_paired uses.
  auto [lo, hi] = std::minmax(p1, p2, [](const PeerId& x, const PeerId& y) { return x.bytes() < y.bytes(); });
  std::vector<PairedDevice> ds(6);
  ds[0].id = p3, ds[0].name = "Beta";
  ds[1].id = hi, ds[1].name = "mac";
  ds[2].id = lo, ds[2].name = "Mac";
  ds[3].id = p3, ds[3].name = "alpha";
  ds[4].id = hi, ds[4].name = "Ärger";  // equal to "ärger" once lower-cased
  ds[5].id = lo, ds[5].name = "ärger";
  sort_paired(ds);
  std::vector<std::pair<std::string, PeerId>> got;
  for (const auto& d : ds) got.emplace_back(d.name, d.id);
  // "alpha" comes before "Beta" because names compare lower-cased. "Mac"/"mac" and "Ärger"/"ärger"
  // tie on name and are ordered lo first. The ä pair comes last because its lowered bytes are
  // above every ASCII letter.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, PeerId>>{
                     {"alpha", p3}, {"Beta", p3}, {"Mac", lo}, {"mac", hi}, {"ärger", lo}, {"Ärger", hi}}));

  // Equal names and ids keep their order.
  std::vector<PairedDevice> same(2);
  // Same id and same lowered name leave only stability to decide, so "X" must stay first.
  same[0].id = same[1].id = p1;
  same[0].name = "X";
  same[1].name = "x";
  sort_paired(same);
  EXPECT_EQ(same[0].name, "X");
}

TEST(TrustList, CollabSync) {
  // Both the product and a whole capability must match exactly; changes of case or an added suffix
  // fail.
  EXPECT_TRUE(collab_sync("orvane", {"clip_receipt", "collab_sync"}));
  EXPECT_FALSE(collab_sync("orvane", {"clip_receipt"}));
  EXPECT_FALSE(collab_sync("tarnel", {"collab_sync"}));
  EXPECT_FALSE(collab_sync("Orvane", {"collab_sync"}));
  EXPECT_FALSE(collab_sync("orvane", {"collab_sync_v2"}));
}

}  // namespace
}  // namespace tarnel
