// Shadows and the outbox: the inline bound at its edge, what a shadow item
// holds and what lands on disk and in the offers (same-named entries kept
// apart, references kept in order), its refusals, and the day-old prune.
#include "core/clipboard/shadow.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/statefile.h"
#include "core/env/test_env.h"
#include "core/offers/offers.h"
#include "core/shares/filesource.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sends every info log line into this object for its lifetime. The destructor unhooks the sink so
// later logging doesn't reach a destroyed object. lines() returns a copy taken under the lock.
class InfoLines {
 public:
  InfoLines() { enable_info_logging([this](std::string_view m) { add(m); }); }
  ~InfoLines() { enable_info_logging(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return all_;
  }

 private:
  void add(std::string_view m) {
    std::lock_guard lk(mu_);
    all_.emplace_back(m);
  }
  mutable std::mutex mu_;
  std::vector<std::string> all_;
};

// A fresh peer with its own state folder and offer service. now is fixed once, so names and ages
// derived from it match what the code under test received.
struct Outbox {
  TestPeer pc{"pc"};
  TransferEvents events;
  OfferService offers{pc.env, pc.links, events};
  const base::SysTime now = std::chrono::system_clock::now();

  // The offer behind a reference.
  Offer offer(const ClipFile& ref) const {
    // Linear search by offer id. A miss records a non-fatal failure and returns an empty Offer, so
    // the test goes on to report further mismatches.
    for (const auto& o : offers.offers())
      if (o.id == ref.offer_id) return o;
    ADD_FAILURE() << "no offer " << ref.offer_id;
    return {};
  }
  // Reads the offered file from disk. Files written on the offers' writer thread need wait_writes
  // first.
  base::Bytes bytes_of(const ClipFile& ref) const { return *base::read_file(offer(ref).path); }
};

ClipFile inline_file(std::string name, std::string data, bool dir = false) {
  return ClipFile{std::move(name), dir, base::Bytes(data.begin(), data.end()), "", 0};
}

// One byte more pushes the bound over: ⌈49,545,025/3⌉ = 16,515,009, ×4 = 66,060,036, +256 =
// 66,060,292, above kInlineLimit (63 × 1,048,576 = 66,060,288).
TEST(ClipShadow, InlineBoundIsTheEdge) {
  InfoLines info;
  Outbox t;
  // 4·⌈n/3⌉ + 256 is exactly 66,060,288 here.
  ClipboardItem item;
  item.kind = "image";
  item.data.assign(49'545'024, 0x11);
  item.corr_id = "c0ffee000001";
  item.from = "PC";
  item.unix_time = 42;
  ASSERT_EQ(item.encoded_size_bound(), kInlineLimit);
  // item is passed by value, so the test's own copy keeps its bytes for comparisons after the
  // shadow has moved them.
  auto same = shadow_if_too_big(item, t.pc.dir, t.offers, t.now, t.pc.id.to_string());
  EXPECT_FALSE(same.shadowed);
  EXPECT_EQ(same.item.data.size(), item.data.size());
  // Nothing is written at the bound: make_shadow and its prune never run.
  EXPECT_FALSE(fs::exists(t.pc.dir / "clip-outbox"));

  item.data.push_back(0x22);
  auto s = shadow_if_too_big(item, t.pc.dir, t.offers, t.now, t.pc.id.to_string());
  ASSERT_TRUE(s.shadowed);
  const ClipboardItem& sh = s.item;
  EXPECT_EQ(sh.kind, "files");
  EXPECT_TRUE(sh.text.empty());
  EXPECT_TRUE(sh.data.empty());
  EXPECT_EQ(sh.from, "PC");
  EXPECT_EQ(sh.corr_id, "c0ffee000001");
  EXPECT_EQ(sh.unix_time, 42);
  ASSERT_EQ(sh.files.size(), 1u);
  const ClipFile& ref = sh.files[0];
  EXPECT_TRUE(std::regex_match(ref.name, std::regex(R"(Image \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.png)"))) << ref.name;
  // make_shadow names the image from the now it is given, so the same now reproduces the name.
  EXPECT_EQ(ref.name, shadow_image_name(t.now));
  EXPECT_EQ(clip_label(sh), ref.name);
  EXPECT_FALSE(ref.is_dir);
  EXPECT_TRUE(ref.data.empty());
  EXPECT_EQ(ref.size, 49'545'025);
  // The outbox file is written while the shadow goes on its way.
  t.offers.wait_writes();
  EXPECT_EQ(t.bytes_of(ref), item.data);
  // The file's parent is the numbered entry folder "1", whose parent is the item's correlation-id
  // folder.
  EXPECT_EQ(t.offer(ref).path.parent_path().parent_path(), t.pc.dir / "clip-outbox" / "c0ffee000001");
  auto lines = info.lines();
  // The prune beforehand finds nothing to remove and logs nothing, so only the shadow line
  // appears.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("clip: send kind=image size=>=1M id=c0ffee000001 from="), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" → too big to send inline (63 MB encoded bound) — offered as a shadow instead (1 item(s))"),
            std::string::npos)
      << lines[0];
}

TEST(ClipShadow, EntriesKeepTheirOrderAndNeverReplaceEachOther) {
  Outbox t;
  ClipboardItem item;
  item.kind = "files";
  item.corr_id = "c0ffee000002";
  const ClipFile ref{"movie.mkv", false, {}, "0011aabb", 123456789};
  // Two files called alike, copied together from different folders, around
  // a reference that is already a shadow and a folder's archive.
  item.files = {inline_file("report.txt", "from the first folder"), ref, inline_file("folder", "PK-archive", true),
                inline_file("report.txt", "second")};
  // shadow_fallback writes each file whole before offering it, so bytes_of needs no wait_writes
  // here.
  auto s = shadow_fallback(item, t.pc.dir, t.offers, t.now);
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_EQ(s->files.size(), 4u);
  EXPECT_EQ(s->files[1], ref);
  // The inline entries; index 1 is the existing reference, copied unchanged and given no new
  // offer.
  const size_t written[] = {0, 2, 3};
  for (size_t i : written) {
    const ClipFile& f = s->files[i];
    EXPECT_EQ(f.name, item.files[i].name);
    EXPECT_EQ(f.is_dir, item.files[i].is_dir);
    EXPECT_TRUE(f.data.empty());
    EXPECT_EQ(f.size, static_cast<int64_t>(item.files[i].data.size()));
    EXPECT_EQ(t.bytes_of(f), item.files[i].data) << i;
  }
  // Same name, different offers: each entry has its own numbered folder, so neither file replaces
  // the other.
  EXPECT_NE(s->files[0].offer_id, s->files[3].offer_id);
  EXPECT_EQ(t.offers.offers().size(), 3u);
}

TEST(ClipShadow, RefusesWhatItCannotOffer) {
  Outbox t;
  ClipboardItem text;
  text.kind = "text";
  text.text = "x";
  text.corr_id = "c0ffee000003";
  EXPECT_TRUE(base::is(shadow_fallback(text, t.pc.dir, t.offers, t.now).error(), errShadowKind));
  ClipboardItem none;
  none.kind = "files";
  none.corr_id = "c0ffee000004";
  auto r = shadow_fallback(none, t.pc.dir, t.offers, t.now);
  // A files item with no entries adds no references, so errNothingToOffer is returned.
  EXPECT_EQ(r.error().message(), "nothing to offer");
  // A correlation id from elsewhere names no folder outside the outbox.
  ClipboardItem image;
  image.kind = "image";
  image.data = base::Bytes(10, 1);
  // Each id is refused before any folder is made, the empty one included.
  for (const char* cid : {"../escape", "..", "a/b", "a\\b", ""}) {
    image.corr_id = cid;
    EXPECT_FALSE(shadow_fallback(image, t.pc.dir, t.offers, t.now).ok()) << cid;
  }
  EXPECT_FALSE(fs::exists(t.pc.dir / "escape"));
  EXPECT_TRUE(t.offers.offers().empty());
}

TEST(ClipShadow, PruneRemovesWhatIsOverADayOld) {
  InfoLines info;
  TestPeer pc("pc");
  const auto now = std::chrono::system_clock::now();
  // A missing outbox makes the directory iterator fail, so 0 is returned and no line is logged.
  EXPECT_EQ(prune_clip_outbox(pc.dir, now), 0) << "no outbox";
  EXPECT_TRUE(info.lines().empty());

  const fs::path outbox = pc.dir / "clip-outbox";
  struct Entry {
    const char* name;
    std::chrono::seconds age;
    bool stays;
  } entries[] = {{"old", 24h + 1s, false}, {"young", 23h, true}, {"fresh", 0s, true}};
  for (const auto& e : entries) {
    ASSERT_FALSE(base::make_private_dir(outbox / e.name / "1"));
    ASSERT_FALSE(base::write_private_in_place(outbox / e.name / "1" / "f.bin", base::as_bytes(std::string("x"))));
    // Through the shares' own setter: std::filesystem sets no folder's time on Windows.
    const auto at = std::chrono::duration_cast<std::chrono::seconds>((now - e.age).time_since_epoch()).count();
    ASSERT_FALSE(new_os_source(outbox.string()).set_mod_time(e.name, at));
  }
  // Only "old" goes.
  EXPECT_EQ(prune_clip_outbox(pc.dir, now), 1);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(outbox / e.name), e.stays) << e.name;
  // go_duration writes the 24-hour limit as "24h0m0s".
  EXPECT_EQ(info.lines(),
            std::vector<std::string>{"clip: outbox pruned — 1 expired shadow folder(s) removed (older than 24h0m0s)"});
}

}  // namespace
}  // namespace tarnel
