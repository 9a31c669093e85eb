// The model on the fake platform over a real node on loopback: folders and
// the picker, a failing new code, unknown devices, the folders and switches
// rebuilt from the saved state, and the automatic disconnect on the fake clock.
#include "app/model/model.h"

#include <gtest/gtest.h>

#include "app/model/test_held_list.h"
#include "app/model/test_model.h"
#include "core/shares/service.h"
#include "core/trust/store.h"

namespace tarnel::app {
namespace {

using namespace std::chrono_literals;
using test::Rig;

std::vector<std::tuple<std::string, std::string, bool>> triples(const std::vector<SharedFolder>& v) {
  std::vector<std::tuple<std::string, std::string, bool>> out;
  for (const auto& s : v) out.emplace_back(s.name, s.path, s.read_write);
  return out;
}

TEST(Model, FoldersFromThePickerReachTheNode) {
  AppState loaded;
  loaded.folders = {{" /Music/ ", "/srv/music", true}, {"", "D:\\", false}, {"music", "/b", false}};
  loaded.clip_peers = {"12D3KooWA", "12D3KooWB"};
  loaded.code = "K7M3-Q9TX-2HDA";
  test::RigSetup setup;
  setup.loaded = loaded;
  Rig r(setup);
  auto& dialogs = r.platform.dialogs_;
  platform::FakeWindow win;
  r.model->set_window(&win);

  // As loaded: names trimmed, named after the path, made unique; fresh ids.
  auto f = r.model->folders();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].name, "Music");
  EXPECT_EQ(f[1].name, "D drive");
  EXPECT_EQ(f[2].name, "music (2)");
  EXPECT_TRUE(f[0].rw);
  EXPECT_EQ(f[0].id.size(), 12u);
  EXPECT_NE(f[0].id, f[1].id);
  EXPECT_EQ(r.model->clip_peers(), (std::map<std::string, bool>{{"12D3KooWA", true}, {"12D3KooWB", true}}));
  EXPECT_EQ(r.model->code(), "K7M3-Q9TX-2HDA");

  // A cancel changes nothing and pushes nothing.
  dialogs.answer_folder(std::nullopt);
  EXPECT_FALSE(r.model->add_folder(false));
  EXPECT_EQ(r.model->folders(), f);
  EXPECT_EQ(r.push_count(), 0);
  EXPECT_TRUE(r.node->shares().shares().empty());
  EXPECT_FALSE(std::filesystem::exists(r.state_file()));

  // Picked folders: "Photos" beside "photos" is "Photos (2)", then "(3)".
  for (const char* p : {"/data/photos", "/other/Photos", "/third/PHOTOS/", "C:\\"}) dialogs.answer_folder(p);
  EXPECT_TRUE(r.model->add_folder(false));
  EXPECT_TRUE(r.model->add_folder(true));
  EXPECT_TRUE(r.model->add_folder(false));
  EXPECT_TRUE(r.model->add_folder(true));
  f = r.model->folders();
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(f[3].name, "photos");
  EXPECT_EQ(f[4].name, "Photos (2)");
  EXPECT_EQ(f[5].name, "PHOTOS (3)");
  EXPECT_EQ(f[6].name, "C drive");
  EXPECT_EQ(f[6].path, "C:\\");
  EXPECT_EQ(r.model->unique_folder_name("MUSIC"), "MUSIC (3)");  // "music (2)" is taken too
  EXPECT_EQ(r.push_count(), 4);
  for (const auto& s : dialogs.shown()) {
    EXPECT_EQ(s.kind, "folder");
    EXPECT_EQ(s.title, "Choose a folder to share");
    EXPECT_EQ(s.owner, &win);
  }
  EXPECT_EQ(dialogs.shown().size(), 5u);
  EXPECT_EQ(triples(r.node->shares().shares()), triples(r.model->shares_from_model()));

  // The flag and the removal follow to the node and the file.
  r.model->set_folder_rw(f[4].id, true);
  r.model->remove_folder(f[3].id);
  r.model->remove_folder("no such id");
  EXPECT_EQ(r.push_count(), 7);
  auto now = r.model->shares_from_model();
  ASSERT_EQ(now.size(), 6u);
  EXPECT_EQ(now[3].name, "Photos (2)");
  EXPECT_TRUE(now[3].read_write);
  EXPECT_EQ(triples(r.node->shares().shares()), triples(now));
  auto saved = decode_state(test::slurp(r.state_file()));
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->folders.size(), 6u);
  EXPECT_EQ(saved->folders[3], (PersistedFolder{"Photos (2)", "/other/Photos", true}));
  EXPECT_EQ(saved->code, "K7M3-Q9TX-2HDA");
  EXPECT_EQ(saved->clip_peers, (std::vector<std::string>{"12D3KooWA", "12D3KooWB"}));
}

// A failing rotation shows the core's text in the error dialog, owned by the
// window, and keeps the old code; nothing is saved, pushed or told.
TEST(Model, AFailedNewCodeKeepsTheOldOne) {
  AppState loaded;
  loaded.code = "K7M3-Q9TX-2HDA";
  test::RigSetup setup;
  setup.loaded = loaded;
  setup.rotate_code = []() -> base::Result<std::string> { return base::Error::make("random source: no entropy"); };
  Rig r(setup);
  platform::FakeWindow win;
  r.model->set_window(&win);
  auto err = r.model->rotate_code();
  EXPECT_EQ(err.message(), "random source: no entropy");
  auto shown = r.platform.dialogs_.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, "error");
  EXPECT_EQ(shown[0].owner, &win);
  EXPECT_EQ(shown[0].title, "QX Tarnel");
  EXPECT_EQ(shown[0].instruction, "Couldn't make a new code");
  EXPECT_EQ(shown[0].content, "random source: no entropy");
  EXPECT_EQ(r.model->code(), "K7M3-Q9TX-2HDA");
  EXPECT_TRUE(r.platform.tray_.balloons().empty());
  EXPECT_EQ(r.push_count(), 0);
  EXPECT_FALSE(std::filesystem::exists(r.state_file()));
}

// An id that names no paired device reaches nothing on the node; forget still
// drops its switch, saves and pushes.
TEST(Model, UnknownDevices) {
  auto paired = test::random_peer();
  test::RigSetup setup;
  setup.pinned = {paired.to_string()};
  Rig r(setup);
  r.model->set_clip_peer("not-a-device", true);
  r.model->set_clip_peer(paired.to_string(), true);
  const std::string pinned = test::slurp(r.dir / "pinned.json");
  ASSERT_TRUE(r.model->device_by_id(paired.to_string()));
  EXPECT_FALSE(r.model->device_by_id(paired.to_string().substr(1)));

  r.model->disconnect("not-a-device");
  EXPECT_EQ(r.push_count(), 1);
  r.model->forget("not-a-device");
  EXPECT_EQ(r.push_count(), 2);
  EXPECT_EQ(r.model->clip_peers(), (std::map<std::string, bool>{{paired.to_string(), true}}));
  auto saved = decode_state(test::slurp(r.state_file()));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->clip_peers, std::vector<std::string>{paired.to_string()});
  // The paired device is untouched: still listed, still allowed to reconnect.
  EXPECT_EQ(test::slurp(r.dir / "pinned.json"), pinned);
  EXPECT_TRUE(r.node->trust().is_pinned(paired));
  EXPECT_FALSE(r.node->state().reconnect_suppressed(paired));
}

// Paired devices whose connections a test sets.
struct Devices {
  std::mutex mu;
  std::vector<PairedDevice> list;
  std::vector<PairedDevice> get() {
    std::lock_guard lk(mu);
    return list;
  }
  void set(size_t i, bool connected) {
    std::lock_guard lk(mu);
    list.at(i).connected = connected;
  }
};

// 2024-01-01 at h:m:s, UTC.
base::SysTime at(int h, int m, int s = 0) { return base::SysTime(std::chrono::seconds(1'704'067'200 + h * 3600 + m * 60 + s)); }
int64_t unix_at(int h, int m, int s = 0) { return 1'704'067'200 + h * 3600 + m * 60 + s; }

// The automatic disconnect with keepConnectedMin 30 (and 0, and 2^62), each
// scenario on its own rig: the timers move the fake clock; "fired" is both
// devices disconnected by the node (kept from reconnecting).
TEST(Model, AutomaticDisconnect) {
  enum Act { kConnect0, kConnect1, kDropAll, kSettings, kChange, kLate };
  struct Step {
    int h, m, s;
    Act act;
    int64_t want;  // the deadline after the step (0: none)
  };
  struct Scenario {
    const char* name;
    int64_t keep;
    std::vector<Step> steps;
    std::optional<base::SysTime> fires_at;  // none: nothing fires within a day
  };
  const int64_t huge = int64_t{1} << 62;
  const Scenario scenarios[] = {
      {"a second device joins", 30,
       {{10, 0, 0, kConnect0, unix_at(10, 30)}, {10, 20, 0, kConnect1, unix_at(10, 30)}},
       at(10, 30)},
      {"every device gone, then back", 30,
       {{10, 0, 0, kConnect0, unix_at(10, 30)}, {10, 15, 0, kDropAll, 0}, {10, 20, 0, kConnect0, unix_at(10, 50)}},
       at(10, 50)},
      {"settings saved while connected", 30,
       {{10, 0, 0, kConnect0, unix_at(10, 30)}, {10, 25, 0, kSettings, unix_at(10, 55)}},
       at(10, 55)},
      // The clock passes the deadline without the timer running; the next
      // connection change arms it for 1 s.
      {"a deadline passed", 30,
       {{10, 0, 0, kConnect0, unix_at(10, 30)}, {10, 40, 0, kLate, unix_at(10, 30)}},
       at(10, 40, 1)},
      {"never (0)", 0, {{10, 0, 0, kConnect0, 0}, {10, 5, 0, kSettings, 0}}, std::nullopt},
      {"no device connected", 30, {{10, 0, 0, kChange, 0}, {10, 5, 0, kSettings, 0}}, std::nullopt},
      // Kept as given; the deadline saturates far off instead of wrapping.
      {"2^62 minutes", huge, {{10, 0, 0, kConnect0, -1}, {10, 1, 0, kSettings, -1}}, std::nullopt},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    Devices devs;
    for (int i = 0; i < 2; ++i) devs.list.push_back(test::device(test::random_peer()));
    test::RigSetup setup;
    setup.start = at(10, 0);
    setup.list_paired = [&] { return devs.get(); };
    Rig r(setup);
    AppSettings cfg;
    cfg.keep_connected_min = sc.keep;
    r.model->apply_settings(cfg);  // nobody connected: no deadline
    EXPECT_EQ(r.model->auto_deadline_unix(), 0);
    auto suppressed = [&](size_t i) { return r.node->state().reconnect_suppressed(devs.get()[i].id); };
    auto to = [&](base::SysTime t) { r.timers->advance(t - r.clock->now()); };
    for (const auto& st : sc.steps) {
      const base::SysTime t = at(st.h, st.m, st.s);
      if (st.act == kLate) r.clock->advance(t - r.clock->now());  // the timers don't run
      else to(t);
      switch (st.act) {
        case kConnect0: devs.set(0, true); r.model->schedule_auto_disconnect(false); break;
        case kConnect1: devs.set(1, true); r.model->schedule_auto_disconnect(false); break;
        case kDropAll: devs.set(0, false); devs.set(1, false); r.model->schedule_auto_disconnect(false); break;
        case kSettings: r.model->apply_settings(cfg); break;
        case kChange: case kLate: r.model->schedule_auto_disconnect(false); break;
      }
      if (st.want >= 0) {
        EXPECT_EQ(r.model->auto_deadline_unix(), st.want) << st.h << ":" << st.m;
      } else {
        // Far off: more than 99 years ahead, and no overflow into the past.
        EXPECT_GT(r.model->auto_deadline_unix(), unix_at(10, 0) + int64_t{99} * 365 * 24 * 3600);
      }
    }
    EXPECT_EQ(r.model->settings().keep_connected_min, sc.keep);
    if (sc.fires_at) {
      to(*sc.fires_at - 1ms);
      EXPECT_FALSE(suppressed(0)) << "early";
      EXPECT_NE(r.model->auto_deadline_unix(), 0);
      to(*sc.fires_at);
      EXPECT_TRUE(test::eventually([&] { return suppressed(0) && r.model->auto_deadline_unix() == 0; }));
      EXPECT_EQ(suppressed(1), devs.get()[1].connected);  // only connected devices
      // The changes that follow find nobody connected: no new deadline.
      devs.set(0, false);
      devs.set(1, false);
      r.model->schedule_auto_disconnect(false);
      EXPECT_EQ(r.model->auto_deadline_unix(), 0);
    } else {
      to(r.clock->now() + 24h);
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(suppressed(0));
    }
  }
}

// Two connection changes at once: the first reads the list while a device
// is connected and is held back; the second reads it after the device left.
// The older list must not arm the deadline last, with nothing connected.
TEST(Model, TwoConnectionChangesAtOnceTakeTurns) {
  const p2p::PeerId mac = test::random_peer();
  test::HeldList list;
  list.devices = {test::device(mac)};
  test::RigSetup setup;
  setup.list_paired = [&] { return list.read(); };
  Rig r(setup);
  AppSettings cfg;
  cfg.keep_connected_min = 30;
  r.model->apply_settings(cfg);
  ASSERT_EQ(r.model->auto_deadline_unix(), 0);

  list.devices = {test::device(mac, true)};
  list.hold_next_read();
  std::thread first([&] { r.model->schedule_auto_disconnect(false); });
  list.set_once_held({test::device(mac, false)});
  std::thread second([&] {
    r.model->schedule_auto_disconnect(false);
    list.release();
  });
  first.join();
  second.join();
  EXPECT_EQ(r.model->auto_deadline_unix(), 0);
}

// Closing cancels a pending disconnect: nothing fires after it.
TEST(Model, CloseCancelsTheAutomaticDisconnect) {
  Devices devs;
  devs.list.push_back(test::device(test::random_peer(), true));
  test::RigSetup setup;
  setup.list_paired = [&] { return devs.get(); };
  Rig r(setup);
  AppSettings cfg;
  cfg.keep_connected_min = 1;
  r.model->apply_settings(cfg);
  ASSERT_NE(r.model->auto_deadline_unix(), 0);
  r.model->close();
  r.model->close();
  EXPECT_EQ(r.model->auto_deadline_unix(), 0);
  r.timers->advance(2min);
  r.model->schedule_auto_disconnect(true);  // closed: arms nothing
  r.timers->advance(2min);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(r.node->state().reconnect_suppressed(devs.get()[0].id));
}

}  // namespace
}  // namespace tarnel::app
