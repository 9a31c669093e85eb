/*
 * Tests demo mode's seeding, start-up and switch against temporary state folders, with the time
 * zone pinned by ZoneGuard so every seeded time is predictable. The seeds are read back through
 * the state, activity and junk decoders, checked for their file modes, and finally compared byte
 * for byte with the committed golden files. FlagReset restores the process-wide demo flag and
 * environment variable after tests that change them. SwitchRig records every callback the switch
 * makes, in order, so a test can assert the exact sequence.
 */
#include "app/demo/demo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

#include "app/activity/activity.h"
#include "app/activity/test_zone.h"
#include "app/junk/junk.h"
#include "app/model/state_file.h"
#include "app/platform/image_codec.h"
#include "base/encoding.h"
#include "base/jsonx.h"
#include "base/statefile.h"
#include "core/demo/demo.h"
#include "os/os.h"

namespace tarnel::app {
namespace {

namespace fs = std::filesystem;
using test::ZoneGuard;

// 2026-03-10 07:00:00 UTC, a Tuesday.
constexpr std::time_t kSevenUTC = 1773126000;

// Each test gets its own folder, taken straight from make_temp_dir's result and removed on
// destruction with any error ignored.
struct TempDir {
  fs::path path = *os::make_temp_dir("demo-seed-");
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The demo flag and the environment variable are process-wide; resetting them in a destructor
// keeps later tests starting with demo mode off, even when an assertion returns early.
struct FlagReset {
  ~FlagReset() {
    set_demo_mode(false);
    os::set_env(std::string(kDemoEnvVar).c_str(), nullptr);
  }
};

// Turns Unix seconds into the SysTime that the seed and start functions take.
base::SysTime at(std::time_t t) { return std::chrono::system_clock::from_time_t(t); }

std::string read_text(const fs::path& p) {
  auto b = base::read_file(p);
  // A missing file reads as "<missing>", so a comparison fails with a readable value instead of
  // stopping.
  return b ? std::string(base::as_text(*b)) : "<missing>";
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // Only the permission bits are kept; a failed stat gives 0, which no expected mode matches.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

ActivityFile activity_of(const fs::path& dir) {
  auto f = decode_activity(read_text(dir / kActivityFile));
  // A decode failure is recorded as a test failure and an empty file is returned, so the caller's
  // checks still run.
  EXPECT_TRUE(f) << (f ? "" : f.error().message());
  return f ? *f : ActivityFile{};
}

std::vector<JunkItem> junk_of(const fs::path& dir) {
  auto j = decode_junk(read_text(dir / kJunkFile));
  EXPECT_TRUE(j);
  return j ? *j : std::vector<JunkItem>{};
}

TEST(DemoSeed, AStartAtSevenInTheMorning) {
  ZoneGuard utc("UTC");
  TempDir tmp;
  const fs::path dir = tmp.path / "demo-mode";
  ASSERT_FALSE(seed_demo_state(dir, at(kSevenUTC)));
  // In UTC, 07:00 lies 7 × 3600 s after local midnight, the anchor every seeded time is counted
  // from.
  const std::time_t midnight = kSevenUTC - 7 * 3600;

  // The state: the canned folders, totals and switches, two blanks of indent.
  const std::string state_text = read_text(dir / kStateFile);
  // Checks the two-space indent of a top-level key and that the seeded code is empty.
  EXPECT_NE(state_text.find("\n  \"code\": \"\""), std::string::npos) << state_text;
  // The paused-clipboard key is left out of the seed entirely.
  EXPECT_EQ(state_text.find("clipPaused"), std::string::npos);
  auto st = decode_state(state_text);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->folders.size(), 3u);
  EXPECT_EQ(st->folders[1], (PersistedFolder{"Design Assets", "C:\\Users\\Demo\\Work\\Design Assets", true}));
  EXPECT_EQ(st->bytes_in, 5424758784);
  EXPECT_EQ(st->clip_peers, std::vector<std::string>{demo_peer_a()});
  EXPECT_TRUE(st->settings.capture_off && st->settings.share_off && !st->settings.images_off);
  EXPECT_EQ(st->settings.ttl_hours, 24);

  // History: six whole days and today up to 07:00; the draws in their order.
  const std::string act_text = read_text(dir / kActivityFile);
  EXPECT_TRUE(act_text.starts_with("{\n  \"events\": [")) << act_text.substr(0, 40);
  ActivityFile act = activity_of(dir);
  const auto& all = act.hist["all"];
  // Six whole days of 48 half-hour slots, plus today's slots from 00:00 through 07:00 inclusive:
  // 14 steps of 1,800 s and the first slot, so 15.
  ASSERT_EQ(all.size(), 6u * 48 + 15);
  // The first slot is midnight six days back, and the last lands exactly on now.
  EXPECT_EQ(all.front().t, midnight - 6 * 86400);
  EXPECT_EQ(all.back().t, kSevenUTC);
  struct Pin {
    size_t slot;
    double i, o;
  };
  // Pins the "all" series at a few slots; because every slot draws in a fixed order, a change to
  // that order moves these values.
  for (auto p : {Pin{0, 0, 0}, Pin{2, 4677, 7099}, Pin{10, 35770, 4277}, Pin{18, 758660, 183934},
                 Pin{21, 246497, 212064}})
    EXPECT_EQ(all[p.slot], (HistSample{midnight - 6 * 86400 + int64_t(p.slot) * 1800, p.i, p.o})) << p.slot;
  const auto& a = act.hist[demo_peer_a()];
  const auto& b = act.hist[demo_peer_b()];
  ASSERT_EQ(a.size(), all.size());
  ASSERT_EQ(b.size(), all.size());
  // At slot 18, peer A's inbound is 0.82 of the total's inbound and peer B's outbound 0.14 of the
  // total's outbound.
  EXPECT_DOUBLE_EQ(a[18].i, 0.82 * 758660);
  EXPECT_DOUBLE_EQ(b[18].o, 0.14 * 183934);

  // Events: none of today yet (its first is at 08:28), eighteen before.
  ASSERT_EQ(act.events.size(), 18u);
  // The start at 07:00 comes before today's first event, so every event lies before today's
  // midnight.
  for (const auto& e : act.events) EXPECT_LT(e.time, midnight) << e.text;
  // The earliest event is three days back at 09:05, with an empty detail and a file count of zero.
  EXPECT_EQ(act.events.front(), (ActivityEvent{midnight - 3 * 86400 + 9 * 3600 + 5 * 60, "connected", demo_peer_a(),
                                               "Orvane Mac", "Connected", "", 0}));
  // The text keeps its typographic quotes and dash as UTF-8.
  EXPECT_EQ(act.events[2].text, "Sent \u201cmeeting notes \u2014 Thursday\u201d");
  EXPECT_EQ(act.events[2].peer, "");
  EXPECT_EQ(act.events[7].peer, demo_peer_b());
  EXPECT_EQ(act.events[7].file_count, 2);
  // A zero file count is left out of the written JSON rather than written as 0.
  EXPECT_EQ(act_text.find("\"fileCount\": 0"), std::string::npos);

  // The Junk Yard: six scraps, today's later than now.
  auto junk = junk_of(dir);
  ASSERT_EQ(junk.size(), 6u);
  const char* ids[] = {"demo-scrap-1", "demo-scrap-2", "demo-scrap-3", "demo-scrap-4", "demo-scrap-5", "demo-scrap-6"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(junk[i].id, ids[i]);
    EXPECT_EQ(junk[i].ttl_hours, 720);
    // The first four scraps are dated later today, after now; the last two belong to earlier days.
    if (i < 4) {
      EXPECT_GT(junk[i].when, kSevenUTC) << ids[i];
    } else {
      EXPECT_LT(junk[i].when, midnight) << ids[i];
    }
  }
  // Scrap 1 is at 10:12 today, and scrap 5 at 10:34 yesterday.
  EXPECT_EQ(junk[0].when, midnight + 10 * 3600 + 12 * 60);
  EXPECT_EQ(junk[4].when, midnight - 86400 + 10 * 3600 + 34 * 60);
  EXPECT_EQ(junk[4].preview, "Invoice-template.numbers, Rates.csv");
  EXPECT_EQ(junk[2].origin, "This PC");
  EXPECT_NE(junk[2].text.find("example.com"), std::string::npos);

  // The picture: its file, its thumb, its corners.
  const fs::path png = dir / "junk" / "demo-image.png";
  EXPECT_EQ(junk[3].path, png.string());
  auto bytes = base::read_file(png);
  ASSERT_TRUE(bytes);
  // The thumb embeds the exact bytes of the written PNG as a standard-base64 data address.
  EXPECT_EQ(junk[3].thumb, "data:image/png;base64," + base::base64_std_encode(*bytes));
  auto img = platform::decode_image(*bytes);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width, 240);
  ASSERT_EQ(img->height, 160);
  auto px = [&](int x, int y) {
    // Pixels are RGBA and row-major, 4 bytes each, so (x, y) starts at byte (y × 240 + x) × 4.
    const uint8_t* p = &img->rgba[(size_t(y) * 240 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // The corners follow demo_image's integer formula: at x = 239, red is 40 + 28680/240 = 159 and
  // blue is 200 − 14340/240 = 141; at y = 159, green is 90 + 14310/160 = 179.
  EXPECT_EQ(px(0, 0), (std::vector<int>{40, 90, 200, 255}));
  EXPECT_EQ(px(239, 0), (std::vector<int>{159, 90, 141, 255}));
  EXPECT_EQ(px(0, 159), (std::vector<int>{40, 179, 200, 255}));
  EXPECT_EQ(px(239, 159), (std::vector<int>{159, 179, 141, 255}));

  // The demo folder is 0700 and the three seeds 0600, while the picture's folder and file are 0755
  // and 0644.
  EXPECT_EQ(mode_of(dir), 0700u);
  for (auto f : {kStateFile, kActivityFile, kJunkFile}) EXPECT_EQ(mode_of(dir / f), 0600u) << f;
  EXPECT_EQ(mode_of(dir / "junk"), 0755u);
  EXPECT_EQ(mode_of(png), 0644u);
}

TEST(DemoSeed, OnlyMissingFilesAndThePictureEveryTime) {
  ZoneGuard utc("UTC");
  TempDir tmp;
  const fs::path dir = tmp.path;
  ASSERT_FALSE(seed_demo_state(dir, at(kSevenUTC)));
  const fs::path png = dir / "junk" / "demo-image.png";
  // Changes made in demo mode stay.
  ASSERT_FALSE(base::write_private_in_place(dir / kStateFile, base::as_bytes(std::string("{\"code\":\"mine\"}"))));
  ASSERT_FALSE(base::write_private_in_place(dir / kJunkFile, base::as_bytes(std::string("null"))));
  ASSERT_FALSE(seed_demo_state(dir, at(kSevenUTC + 86400)));
  EXPECT_EQ(read_text(dir / kStateFile), "{\"code\":\"mine\"}");
  EXPECT_EQ(read_text(dir / kJunkFile), "null");
  // A deleted Junk Yard comes back whole; a deleted picture alone comes back
  // as a file, the scraps as they were.
  fs::remove(dir / kJunkFile);
  // With junk.json removed, reseeding writes the whole Junk Yard again, all six scraps.
  ASSERT_FALSE(seed_demo_state(dir, at(kSevenUTC)));
  EXPECT_EQ(junk_of(dir).size(), 6u);
  const std::string junk_before = read_text(dir / kJunkFile);
  fs::remove(png);
  // With only the picture removed, the PNG is written again, and junk.json stays byte-identical
  // even though the start is an hour later.
  ASSERT_FALSE(seed_demo_state(dir, at(kSevenUTC + 3600)));
  EXPECT_TRUE(fs::exists(png));
  EXPECT_EQ(read_text(dir / kJunkFile), junk_before);
}

TEST(DemoSeed, FailuresLeaveWhatCouldBeWritten) {
  ZoneGuard utc("UTC");
  TempDir tmp;
  // An empty folder path is refused with this exact message before anything is written.
  EXPECT_EQ(seed_demo_state("", at(kSevenUTC)).message(), "demo: no state dir");
  // No folder for the picture: the image scrap is left out, the rest is there.
  const fs::path dir = tmp.path / "a";
  fs::create_directories(dir);
  // A regular file named "junk" blocks the picture's folder; the seeding still succeeds, but
  // without scrap 4, which needs the picture.
  ASSERT_FALSE(base::write_private_in_place(dir / "junk", base::as_bytes(std::string("in the way"))));
  ASSERT_FALSE(seed_demo_state(dir, at(kSevenUTC)));
  auto junk = junk_of(dir);
  ASSERT_EQ(junk.size(), 5u);
  for (const auto& it : junk) EXPECT_NE(it.id, "demo-scrap-4");
  // A seed that can't be written stops the seeding: the state file's name is
  // a link into a folder that isn't there.
  const fs::path blocked = tmp.path / "b";
  fs::create_directories(blocked);
  // The dangling link makes writing the state file fail; seeding stops there, so the activity and
  // junk files are never created.
  fs::create_symlink(tmp.path / "missing" / "win-state.json", blocked / kStateFile);
  EXPECT_TRUE(seed_demo_state(blocked, at(kSevenUTC)));
  EXPECT_FALSE(fs::exists(blocked / kActivityFile));
  EXPECT_FALSE(fs::exists(blocked / kJunkFile));
  const fs::path file_dir = tmp.path / "file";
  ASSERT_FALSE(base::write_private_in_place(file_dir, base::as_bytes(std::string("x"))));
  // A demo folder under a regular file can't be created, so the seeding reports an error.
  EXPECT_TRUE(seed_demo_state(file_dir / "demo-mode", at(kSevenUTC)));
}

TEST(DemoSeed, ADaylightSavingChangeDay) {
  // 2026-03-08 in New York has 23 hours: 02:00 EST is 03:00 EDT.
  ZoneGuard ny("America/New_York");
  const std::time_t midnight = 1772946000;  // 2026-03-08 00:00 EST
  const std::time_t late = midnight + 23 * 3600 - 60;  // 23:59 EDT
  // Even a minute before the short day ends, the anchor is still that day's midnight.
  ASSERT_EQ(demo_anchor(late), midnight);
  ActivityFile act;
  {
    auto f = decode_activity(demo_activity_seed(late));
    ASSERT_TRUE(f);
    act = *f;
  }
  const auto& all = act.hist["all"];
  // Today's slots stop at 23:00 EDT, 46 half hours after midnight.
  ASSERT_EQ(all.size(), 6u * 48 + 46);
  std::vector<HistSample> today(all.end() - 46, all.end());
  EXPECT_EQ(today.front().t, midnight);
  // Slot 4 is two elapsed hours, which the clock shows as 03:00 because 02:00 was skipped.
  EXPECT_EQ(today[4].t, midnight + 2 * 3600) << "03:00 EDT";
  EXPECT_EQ(today.back().t, midnight + 45 * 1800) << "23:30 EDT";
  // The times rise strictly across every slot, day boundaries included.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].t, all[i].t) << i;
  // The day before has 24 hours, and its events their wall-clock times.
  EXPECT_EQ(all[5 * 48].t, midnight - 86400);
  for (const auto& e : act.events) {
    if (e.text == "Received Logo-final.svg") {
      // Events keep their wall-clock time: 08:54 EDT is only 7 h 54 min after midnight because one
      // hour was skipped.
      EXPECT_EQ(e.time, midnight + 7 * 3600 + 54 * 60) << "08:54 EDT";
    }
  }
}

TEST(DemoStart, FlagFolderAndSession) {
  FlagReset reset;
  // Clears the environment variable, so only the marker can turn demo mode on.
  os::set_env(std::string(kDemoEnvVar).c_str(), nullptr);
  TempDir real;
  ZoneGuard utc("UTC");
  DemoStart off = start_demo(real.path, at(kSevenUTC));
  EXPECT_FALSE(off.on);
  EXPECT_FALSE(demo_mode());
  EXPECT_EQ(off.state_dir, real.path);
  // With demo mode off, no demo folder is created.
  EXPECT_FALSE(fs::exists(real.path / "demo-mode"));

  // Once the marker is written, the first start is a new session; a second start a minute later is
  // not.
  ASSERT_FALSE(set_demo_marker(real.path, true, at(kSevenUTC)));
  DemoStart first = start_demo(real.path, at(kSevenUTC));
  EXPECT_TRUE(first.on && first.new_session);
  EXPECT_TRUE(demo_mode());
  EXPECT_EQ(first.state_dir, real.path / "demo-mode");
  EXPECT_TRUE(fs::exists(first.state_dir / kJunkFile));
  // Only the demo subfolder is seeded.
  EXPECT_FALSE(fs::exists(real.path / kStateFile)) << "the real folder is left alone";
  DemoStart second = start_demo(real.path, at(kSevenUTC + 60));
  EXPECT_TRUE(second.on);
  EXPECT_FALSE(second.new_session);

  // A demo folder that can't be made: demo mode still starts.
  TempDir other;
  // A regular file stands where the demo folder would go; with no marker here, the environment
  // variable alone turns demo mode on, and the failed seeding doesn't stop it.
  ASSERT_FALSE(base::write_private_in_place(other.path / "demo-mode", base::as_bytes(std::string("x"))));
  os::set_env(std::string(kDemoEnvVar).c_str(), "1");
  DemoStart blocked = start_demo(other.path, at(kSevenUTC));
  EXPECT_TRUE(blocked.on);
  EXPECT_EQ(blocked.state_dir, other.path / "demo-mode");
}

// Each callback appends its name to calls; rotate_code returns a fixed code, and adopt_code stores
// what it is given.
struct SwitchRig {
  TempDir real;
  std::vector<std::string> calls;
  std::string adopted;
  DemoSwitch sw() {
    DemoSwitch s;
    s.real_state_dir = real.path;
    s.now = [] { return at(kSevenUTC); };
    s.rotate_code = [this]() -> base::Result<std::string> {
      calls.push_back("rotate");
      return std::string("NEWC-ODE1-2345");
    };
    s.adopt_code = [this](std::string c) {
      calls.push_back("adopt");
      adopted = c;
    };
    s.close_pairing = [this] { calls.push_back("close"); };
    s.save_state = [this] { calls.push_back("save"); };
    s.error = [this](const std::string& i, const std::string& t) { calls.push_back("error: " + i + " / " + t); };
    s.restart = [this] { calls.push_back("restart"); };
    return s;
  }
};

TEST(DemoSwitch, OnOffAndRefused) {
  FlagReset reset;
  {
    SwitchRig r;
    // Switching off while off does nothing; switching on only writes the marker and restarts, with
    // no code rotation.
    switch_demo_mode(false, r.sw());
    EXPECT_TRUE(r.calls.empty()) << "already off";
    switch_demo_mode(true, r.sw());
    EXPECT_EQ(r.calls, std::vector<std::string>{"restart"});
    EXPECT_TRUE(fs::exists(demo_marker_path(r.real.path)));
  }
  {
    SwitchRig r;
    // Sets both the flag and the marker, as in a running demo session.
    set_demo_mode(true);
    ASSERT_FALSE(set_demo_marker(r.real.path, true, at(1)));
    switch_demo_mode(true, r.sw());
    EXPECT_TRUE(r.calls.empty()) << "already on";
    switch_demo_mode(false, r.sw());
    // Turning off rotates and adopts a new code, closes pairing and saves the state, in that
    // order, then restarts.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"rotate", "adopt", "close", "save", "restart"}));
    EXPECT_EQ(r.adopted, "NEWC-ODE1-2345");
    EXPECT_FALSE(fs::exists(demo_marker_path(r.real.path)));
    set_demo_mode(false);
  }
  {
    // The real state folder is a regular file: the dialog, no restart.
    SwitchRig r;
    // A regular file used as the real state folder makes writing the marker fail.
    const fs::path file = r.real.path / "state";
    ASSERT_FALSE(base::write_private_in_place(file, base::as_bytes(std::string("x"))));
    DemoSwitch s = r.sw();
    s.real_state_dir = file;
    switch_demo_mode(true, s);
    ASSERT_EQ(r.calls.size(), 1u);
    // The dialog's instruction is kDemoSwitchFailed, and its text names the offending path.
    EXPECT_TRUE(r.calls[0].starts_with("error: Couldn't change demo mode / ")) << r.calls[0];
    EXPECT_NE(r.calls[0].find(file.string()), std::string::npos) << r.calls[0];
  }
}

// The seeds as files, byte for byte, against the committed ones (testdata/):
// a start at 07:00 UTC, and a late start on New York's 23-hour day.
// TARNEL_WRITE_FIXTURES=1 writes them anew (after a deliberate change).
TEST(DemoSeed, GoldenFiles) {
  struct Case {
    const char* name;
    const char* zone;
    std::time_t now;
  };
  const Case cases[] = {
      {"utc-0700", "UTC", kSevenUTC},
      {"new-york-change-day", "America/New_York", 1772946000 + 23 * 3600 - 60},
  };
  // Only the exact value "1" rewrites the fixtures; anything else just compares.
  const char* w = std::getenv("TARNEL_WRITE_FIXTURES");
  const bool write = w && std::string_view(w) == "1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own zone and its own fresh folder.
    ZoneGuard zone(c.zone);
    TempDir tmp;
    ASSERT_FALSE(seed_demo_state(tmp.path, at(c.now)));
    for (std::string_view file : {kStateFile, kActivityFile, kJunkFile}) {
      SCOPED_TRACE(file);
      std::string text = read_text(tmp.path / file);
      // The scraps' files live under the state folder: name it the same way
      // in every run.
      for (size_t pos = 0; (pos = text.find(tmp.path.string(), pos)) != std::string::npos;)
        text.replace(pos, tmp.path.string().size(), "<state>");
      // TARNEL_DEMO_GOLDEN names the fixture folder; each case has a subfolder holding the three
      // seeds.
      const fs::path golden = fs::path(TARNEL_DEMO_GOLDEN) / c.name / file;
      if (write) {
        fs::create_directories(golden.parent_path());
        ASSERT_FALSE(base::write_private_atomic(golden, base::as_bytes(text)));
        // Fixtures are left at 0644 rather than the private 0600 that the atomic write gives.
        fs::permissions(golden, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
      }
      // After a rewrite, this comparison still runs and passes against the new file.
      EXPECT_EQ(read_text(golden), text) << "the seeds changed; if on purpose, run with TARNEL_WRITE_FIXTURES=1";
    }
  }
}

}  // namespace
}  // namespace tarnel::app
