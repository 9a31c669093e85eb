// The state as the page receives it: the golden state file the page's tests
// read (tests/web/fixtures/state.json), and every pushed script run by Node.js
// against a stub window. TARNEL_WRITE_FIXTURES=1 writes the golden file anew
// (after a deliberate change of the state's shape).
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "app/activity/test_zone.h"
#include "app/model/test_jq.h"
#include "app/state/state.h"
#include "app/state/test_state.h"
#include "base/statefile.h"

namespace tarnel::app {
namespace {

using namespace std::chrono_literals;
using base::json;
using test::StateRig;

namespace fs = std::filesystem;

const char* const kMacA = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
const char* const kMacB = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";

// A full state on fixed inputs: two folders, a connected and an offline
// device, a pending pairing, events and samples, a deadline, the settings
// with both display defaults, an hour of uptime; the clock in UTC.
json golden_state() {
  test::ZoneGuard zone("UTC");
  const auto a = *p2p::PeerId::parse(kMacA), b = *p2p::PeerId::parse(kMacB);
  PairedDevice mac;
  mac.id = a;
  mac.name = "Ana's MacBook";
  mac.connected = true;
  mac.over_lan = true;
  mac.ip = "192.168.1.20";
  mac.transport = "tcp";
  mac.confirm = "482913";
  mac.version = "4.20.1";
  mac.last_beat_unix = 1'700'003'700;
  mac.rate_in = 1536.5;
  mac.rate_out = 12;
  mac.total_in = 4096;
  mac.total_out = 512;
  PairedDevice other;
  other.id = b;
  other.paused = true;
  test::RigSetup setup;
  setup.loaded.code = "abcd-efgh-jkmn";
  setup.loaded.folders = {{"Docs \"2024\"", "/home/ana/Docs", true}, {"Photos", "/home/ana/Photos", false}};
  setup.loaded.settings.hotkey = "Ctrl+Alt+V";
  setup.loaded.settings.keep_connected_min = 30;
  setup.loaded.bytes_in = 1000;
  setup.loaded.bytes_out = 2000;
  setup.list_paired = [mac] { return std::vector<PairedDevice>{mac}; };  // the model's view
  StateRig r(setup);
  r.m.model->set_code(setup.loaded.code);
  r.m.model->set_clip_peer(kMacA, true);
  r.set_devices({mac, other});
  r.pending = {{b, "Studio", "193845", "4.19.0"}};
  (void)r.m.platform.autostart_.set(true);

  r.activity->note_connection_changes();
  r.m.clock->advance(3725s);
  r.activity->sample_throughput(r.devices(), 2048, 64);
  r.activity->log_transfer("sent", "", "", "Sent “hello”", "text", 0);
  r.activity->log_transfer("received", "", "Ana's MacBook", "Received a.txt, b.txt", "files", 2);
  r.m.model->schedule_auto_disconnect(true);
  json st = snapshot(r.sources());
  // Folder ids are fresh each run.
  for (size_t i = 0; i < st["folders"].size(); ++i) st["folders"][i]["id"] = "folder-" + std::to_string(i + 1);
  return st;
}

TEST(GoldenState, TheCommittedFileIsWhatTheSnapshotMakes) {
  const fs::path file = fs::path(TARNEL_WEB_FIXTURES) / "state.json";
  const json st = golden_state();
  const std::string text = st.dump(2) + "\n";
  if (const char* w = std::getenv("TARNEL_WRITE_FIXTURES"); w && std::string_view(w) == "1") {
    fs::create_directories(file.parent_path());
    ASSERT_FALSE(base::write_private_atomic(file, base::as_bytes(text)));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  }
  EXPECT_EQ(test::slurp(file), text) << "the state's shape changed; if on purpose, run with TARNEL_WRITE_FIXTURES=1";

  // What the page relies on, spelled out.
  EXPECT_EQ(st["settings"]["ttlHours"], 24);
  EXPECT_EQ(st["settings"]["appearance"], "auto");
  EXPECT_EQ(st["devices"][0]["clipShare"], true);
  EXPECT_EQ(st["devices"][1]["clipShare"], false);
  EXPECT_EQ(st["beat"], "Last checked 11:15:25 PM · up 1h 2m");
  EXPECT_EQ(st["autoDisconnect"], 1'700'003'725 + 30 * 60);
  EXPECT_EQ(st["historyStart"], 1'700'000'000);
  EXPECT_EQ(st["events"].size(), 3u);
  EXPECT_EQ(st["events"][2]["text"], "Connected");
  EXPECT_EQ(st["pending"].size(), 1u);
  if (test::have_jq()) {
    EXPECT_EQ(test::jq("[keys_unsorted[]] | join(\",\")", file),
              "\"connect,code,version,status,folders,devices,activity,junk,startup,settings,autoDisconnect,beat,"
              "update,events,historyStart,pending,clipPaused,clipState\"");
  }
}

// Every script we push, run by Node against a stub window whose hooks record
// their argument: odd texts arrive as the same object (invalid UTF-8 as
// U+FFFD), and a script that comes before the page's hooks does nothing.
TEST(PushedScripts, NodeReadsTheSameObjects) {
  const std::string node = TARNEL_TEST_NODE;
  if (node.empty()) GTEST_SKIP() << "needs Node.js (scripts/setup)";
  const std::string odd = "Ana's \"Mac\" \\ </script><script>alert(1)</script> \xE2\x80\xA8 \xE2\x80\xA9 \xFF\xC3( end";
  StateRig r;
  const auto peer = test::random_peer();
  PairedDevice d;
  d.id = peer;
  d.name = odd;
  d.connected = true;
  r.set_devices({d});
  r.pending = {{peer, odd, "123456", ""}};
  r.m.model->set_code(odd);
  r.activity->log_event("received", "", odd, "Received “" + odd + "”");  // pushes the state
  r.pusher->on_transfer_progress({peer, odd, "receive", 1, 2, false, false});
  r.pusher->start_live_loop();
  r.m.timers->advance(1s);
  r.window->run_pending();
  const auto evals = r.window->evals();
  ASSERT_EQ(evals.size(), 3u);

  // What the page should get: the values with invalid UTF-8 replaced.
  json want = json::array();
  for (const auto& s : evals) want.push_back(base::parse_json(base::dump_json(StateRig::argument(s))).value());
  for (const auto& w : want) EXPECT_NE(w.dump().find("\xEF\xBF\xBD"), std::string::npos) << w.dump();

  const fs::path js = r.m.dir / "page.js";
  std::string src = evals[0] + ";\n";  // before the hooks exist: nothing happens
  src += "const got = [];\n"
         "for (const name of ['qxOnState', 'qxLive', 'qxTransfer'])\n"
         "  window[name] = (v) => got.push({name, v});\n";
  for (const auto& s : evals) src += s + ";\n";
  src += "process.stdout.write(JSON.stringify(got));\n";
  ASSERT_FALSE(base::write_private_in_place(js, base::as_bytes(src)));
  const std::string out = test::run_command("'" + node + "' -e \"globalThis.window = globalThis; require('" +
                                            js.string() + "')\" 2>&1");
  auto got = base::parse_json(out);
  ASSERT_TRUE(got.ok()) << out.substr(0, 500);
  ASSERT_EQ(got->size(), 3u) << out.substr(0, 500);
  std::set<std::string> names;
  for (size_t i = 0; i < 3; ++i) {
    names.insert((*got)[i]["name"].get<std::string>());
    EXPECT_EQ((*got)[i]["v"], want[i]) << i;
    EXPECT_EQ(evals[i].find("\xE2\x80\xA8"), std::string::npos);  // U+2028 and U+2029 go escaped
    EXPECT_EQ(evals[i].find("\xE2\x80\xA9"), std::string::npos);
  }
  EXPECT_EQ(names, (std::set<std::string>{"qxOnState", "qxLive", "qxTransfer"}));
}

}  // namespace
}  // namespace tarnel::app
