// The page functions through the fake window, on a real node on loopback with
// the fake dialogs, shell, autostart and clipboard.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/page/args.h"
#include "app/page/test_page.h"
#include "core/net/service.h"
#include "core/pairing/directlink.h"

namespace tarnel::app {
namespace {

using base::json;
using test::PageRig;
using namespace std::chrono_literals;

// The upper clamp for numbers the page decodes into int64_t.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The confirm text names the device only when the id is paired and has a name. An unknown id, an
// empty id and an unnamed device all get "Forget this device?". Cases answered "yes" target ids
// that are not paired, and paired ids are answered "no", so no existing device is ever removed.
TEST(PageFunctions, ForgetAsksAboutTheDeviceByNameOrThisDevice) {
  const p2p::PeerId named = test::random_peer(), unnamed = test::random_peer();
  test::RigSetup s;
  // Overrides the node's paired list with one named and one unnamed device.
  s.list_paired = [=] {
    PairedDevice a = test::device(named), b = test::device(unnamed);
    a.name = "Studio Mac";
    return std::vector<PairedDevice>{a, b};
  };
  struct Case {
    std::string id, instruction;
    bool yes;
  };
  const std::vector<Case> cases = {
      {test::random_peer().to_string(), "Forget this device?", true},  // not paired
      {"", "Forget this device?", true},
      {named.to_string(), "Forget Studio Mac?", false},
      {unnamed.to_string(), "Forget this device?", false},
  };
  // A fresh rig for each case keeps the dialog log down to this call's single confirm.
  for (const auto& c : cases) {
    PageRig r(s);
    r.rig.model->set_clip_peer(named.to_string(), true);
    r.rig.platform.dialogs_.answer_confirm(c.yes);
    auto got = r.call("goForget", json::array({c.id}));
    ASSERT_TRUE(got.ok()) << c.id;
    EXPECT_TRUE(got->contains("code") && got->contains("devices")) << "a fresh state, either way";
    auto shown = r.rig.platform.dialogs_.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, "confirm");
    EXPECT_EQ(shown[0].owner, &r.window);
    EXPECT_EQ(shown[0].title, "QX Tarnel");
    EXPECT_EQ(shown[0].instruction, c.instruction) << c.id;
    EXPECT_EQ(shown[0].content, "It will be disconnected and will need the connecting code to pair again.");
    EXPECT_TRUE(r.rig.model->clip_peer_on(named.to_string())) << "nothing that exists was forgotten: " << c.id;
  }
}

// goSetSettings replaces the whole record. Fields absent from the argument become zero values
// instead of keeping what was set before.
TEST(PageFunctions, SetSettingsDecodesTheRecordWithZeroesForMissingFields) {
  struct Case {
    json arg;
    bool ok;
    AppSettings want;
  };
  AppSettings on_top;
  on_top.on_top_off = true;
  on_top.ttl_hours = 48;
  on_top.appearance = "dark";
  AppSettings clamped;
  // 1e300 and -1e300 do not fit in int64_t, so they clamp to its maximum and minimum.
  clamped.ttl_hours = kMax;
  clamped.keep_connected_min = std::numeric_limits<int64_t>::min();
  AppSettings cut;
  // Fractions are cut toward zero: 2.99 becomes 2 and -1.5 becomes -1, not -2.
  cut.ttl_hours = 2;
  cut.keep_connected_min = -1;
  const std::vector<Case> cases = {
      {json::object({{"captureOff", false}, {"ttlHours", 24}}), true, [] {
         // The expected record has only ttlHours set. "before" had on_top_off true and a hotkey,
         // and both fall back to defaults, which shows the record is replaced rather than merged.
         AppSettings a;
         a.ttl_hours = 24;
         return a;
       }()},  // no onTopOff: false
      {json::object({{"onTopOff", true}, {"ttlHours", 48}, {"appearance", "dark"}}), true, on_top},
      {json::object({{"ttlHours", 1e300}, {"keepConnectedMin", -1e300}}), true, clamped},
      {json::object({{"ttlHours", 2.99}, {"keepConnectedMin", -1.5}}), true, cut},
      {json(), true, AppSettings{}},
      {json::object({{"onTopOff", "yes"}}), false, {}},
      {json::object({{"ttlHours", "24"}}), false, {}},
      {json("settings"), false, {}},
  };
  // Each case starts from the same non-default record, so both replacement and "unchanged on
  // failure" can be seen.
  for (const auto& c : cases) {
    PageRig r;
    AppSettings before;
    before.on_top_off = true;
    before.hotkey = "Ctrl+Shift+V";
    r.rig.model->apply_settings(before);
    auto got = r.call("goSetSettings", json::array({c.arg}));
    ASSERT_EQ(got.ok(), c.ok) << c.arg.dump();
    // A decode failure must leave the stored settings exactly as they were.
    if (!c.ok) {
      EXPECT_NE(got.error().message().find("cannot decode"), std::string::npos) << got.error().message();
      EXPECT_EQ(r.rig.model->settings(), before) << "a record that doesn't decode changes nothing";
      continue;
    }
    EXPECT_EQ(r.rig.model->settings(), c.want) << c.arg.dump();
    // The answered state reflects the new settings, so it was built after they were applied.
    EXPECT_EQ((*got)["settings"]["onTopOff"], c.want.on_top_off) << "the state answered is built after";
  }
}

// 9223372036854775807.0 is not representable as a double and becomes 2^63, one above the int64
// maximum, so it clamps. NaN gives 0, and infinity gives the maximum.
TEST(PageFunctions, NumbersAreCutTowardZeroAndClamped) {
  const std::vector<std::pair<double, int64_t>> cases = {
      {10.9, 10}, {-1.5, -1}, {0.0, 0}, {-0.0, 0}, {1e300, kMax},
      {-1e300, std::numeric_limits<int64_t>::min()}, {9223372036854775807.0, kMax},
      {std::nan(""), 0}, {std::numeric_limits<double>::infinity(), kMax}};
  for (auto [in, want] : cases) EXPECT_EQ(clamp_to_int(in), want) << in;
  // uint64 max also clamps to kMax. An argument index past the end of the array decodes as 0.
  EXPECT_EQ(*arg_int(json::array({json(uint64_t{18446744073709551615u})}), 0), kMax);
  EXPECT_EQ(*arg_int(json::array(), 0), 0) << "missing";
}

TEST(PageFunctions, ActivityHistoryTakesWholeSecondsTowardZero) {
  PageRig r;
  const double t0 = 1'700'000'000;
  r.activity->sample_throughput({}, 100, 200);  // at t0
  r.rig.clock->advance(30s);
  r.activity->sample_throughput({}, 300, 400);  // at t0 + 30
  // Collects the "t" of each returned sample. A failed call yields an empty list after recording
  // the failure.
  auto times = [&](json args) {
    auto got = r.call("goActivityHistory", std::move(args));
    EXPECT_TRUE(got.ok()) << got.error().message();
    std::vector<int64_t> ts;
    if (got.ok())
      for (const auto& s : *got) ts.push_back(s.at("t").get<int64_t>());
    return ts;
  };
  const int64_t a = int64_t(t0), b = a + 30;
  // The bounds t0+0.9 and t0+30.9 cut to t0 and t0+30, and both samples fall inside, so the bounds
  // are inclusive.
  EXPECT_EQ(times(json::array({"all", t0 + 0.9, t0 + 30.9})), (std::vector<int64_t>{a, b}))
      << "10.9 is second 10: the first sample is in, the second's second is whole";
  // The bounds 1.5 and 29.9 cut to t0+1 and t0+29, which excludes both samples.
  EXPECT_EQ(times(json::array({"all", t0 + 1.5, t0 + 29.9})), std::vector<int64_t>{});
  EXPECT_EQ(times(json::array({"all", -1e300, 1e300})), (std::vector<int64_t>{a, b})) << "clamped, no crash";
  // A "from" later than "to" gives no samples rather than an error.
  EXPECT_EQ(times(json::array({"all", t0 + 30, t0 - 1})), std::vector<int64_t>{}) << "from after to";
  // An unknown series name answers with an empty list, not an error.
  EXPECT_EQ(times(json::array({"no-such-series", 0, 1e300})), std::vector<int64_t>{});
  auto wrong = r.call("goActivityHistory", json::array({"all", "10", 20}));
  ASSERT_FALSE(wrong.ok());
  // Arguments are numbered from 1 in error texts. "10" sits at index 1, so it is reported as
  // argument 2.
  EXPECT_EQ(wrong.error().message(), "argument 2: cannot decode a string as a number");
}

// Only the http, https and mailto schemes open, in any letter case. The scheme must start the
// string and end in ':'. "https:x" opens without "//", while leading whitespace, a bare scheme and
// a longer scheme like "httpsx:" do not.
TEST(PageFunctions, OpenURLOpensOnlyWebAndMailAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://x", true},          {"HTTPS://x", true},   {"mailto:a@b", true},  {"https:x", true},
      {"file:///C:/x", false},     {"C:\\x", false},      {"javascript:x", false}, {"", false},
      {" https://x", false},       {"https", false},      {"http", false},       {"mailto", false},
      {"httpsx:", false},          {"\thttp://x", false}, {"ms-settings:x", false}};
  // A fresh rig per case keeps the shell's opened list down to this call.
  for (const auto& [url, opens] : cases) {
    PageRig r;
    auto got = r.call("goOpenURL", json::array({url}));
    ASSERT_TRUE(got.ok()) << url;
    // Both outcomes answer null, so the page cannot tell whether the address was opened.
    EXPECT_TRUE(got->is_null()) << "an empty success either way: " << url;
    EXPECT_EQ(r.rig.platform.shell_.opened(), opens ? std::vector<std::string>{url} : std::vector<std::string>{})
        << url;
  }
}

// A copy that did not reach the clipboard says so (the page shows the text
// in place of its "copied" toast) and leaves no mark behind.
TEST(PageFunctions, CopyCodeMarksItsOwnWriteAndClearsTheMarkWhenTheWriteFails) {
  {
    PageRig r;
    r.rig.model->set_code("ABCD-EFGH-JKLM");
    auto got = r.call("goCopyCode");
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->is_null());
    EXPECT_EQ(r.rig.platform.clipboard_.text(), "ABCD-EFGH-JKLM");
    // The suppress flag marks the next clipboard change as the program's own, so capture skips it.
    EXPECT_TRUE(r.suppressed()) << "the program's own write is not to be captured";
  }
  struct Case {
    std::string name;
    json args;
    std::function<void(platform::FakeClipApi&)> break_it;
  };
  // Each case makes the write fail a different way: another program holding the clipboard, a text
  // with an embedded NUL byte, or SetData failing.
  const std::vector<Case> cases = {
      {"goCopyCode", json::array(), [](platform::FakeClipApi& c) { c.hold(-1); }},  // another program holds it
      {"goCopyText", json::array({"scrap"}), [](platform::FakeClipApi& c) { c.hold(-1); }},
      {"goCopyText", json::array({std::string("a\0b", 3)}), [](platform::FakeClipApi&) {}},
      {"goCopyCode", json::array(), [](platform::FakeClipApi& c) { c.fail_set_data = true; }},
  };
  for (const auto& c : cases) {
    PageRig r;
    r.rig.model->set_code("ABCD-EFGH-JKLM");
    c.break_it(r.rig.platform.clip_api_);
    auto got = r.call(c.name, c.args);
    ASSERT_FALSE(got.ok()) << c.name << " " << c.args.dump();
    EXPECT_EQ(got.error().message(), "Couldn't put that on the clipboard") << c.name << " " << c.args.dump();
    // A mark left set after a failed write would swallow the user's next real copy.
    EXPECT_FALSE(r.suppressed()) << "the user's next copy would be dropped: " << c.name << " " << c.args.dump();
    // Releases the simulated hold before this rig is torn down.
    r.rig.platform.clip_api_.hold(0);
  }
}

// These functions reject with their own name whatever arguments they get.
TEST(PageFunctions, LaterPartsRejectWithTheirName) {
  PageRig r;
  for (const char* name : {"goShowAbout", "goCheckUpdate", "goInstallUpdate", "goSetDemoMode"}) {
    auto got = r.call(name, json::array({"x", true}));
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error().message(), std::string("not built yet: ") + name);
  }
}

TEST(PageFunctions, TheDemoSwitchTakesTheChosenPosition) {
  std::vector<bool> asked;
  // The tweak installs a demo-mode callback, and the test records each position it receives.
  PageRig r({}, [&](PageOptions& po) { po.set_demo_mode = [&](bool on) { asked.push_back(on); }; });
  for (bool on : {true, false}) {
    auto got = r.call("goSetDemoMode", json::array({on}));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(got->is_null());
  }
  EXPECT_EQ(asked, (std::vector<bool>{true, false}));
  // A non-boolean argument is rejected before the callback runs, so the count of recorded
  // positions stays at two.
  auto bad = r.call("goSetDemoMode", json::array({"on"}));
  EXPECT_FALSE(bad.ok()) << "a text is no position";
  EXPECT_EQ(asked.size(), 2u);
}

TEST(PageFunctions, WrongArgumentTypesRejectWithADecodeText) {
  PageRig r;
  struct Case {
    std::string name;
    json args;
    std::string text;
  };
  // The error texts name the 1-based argument and the JSON type found.
  const std::vector<Case> cases = {
      {"goSetFolderRW", json::array({"f1", "yes"}), "argument 2: cannot decode a string as a boolean"},
      {"goOpenPairing", json::array({1}), "argument 1: cannot decode a number as a boolean"},
      {"goForget", json::array({json::object()}), "argument 1: cannot decode an object as a string"},
      {"goConnectByAddr", json::array({"/ip4/127.0.0.1/tcp/1", 123456}),
       "argument 2: cannot decode a number as a string"},
      {"goSetStartup", json::array({"on"}), "argument 1: cannot decode a string as a boolean"},
  };
  for (const auto& c : cases) {
    auto got = r.call(c.name, c.args);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.text);
  }
  // Rejected calls have no side effects: no dialog is shown and pairing stays closed.
  EXPECT_TRUE(r.rig.platform.dialogs_.shown().empty());
  EXPECT_FALSE(r.rig.node->pairing().pairing_open());
  // Missing arguments are zero values: false closes pairing.
  r.rig.node->pairing().open_for_pairing();
  // With no argument, the boolean decodes as false, which closes pairing.
  auto closed = r.call("goOpenPairing");
  ASSERT_TRUE(closed.ok());
  EXPECT_FALSE(r.rig.node->pairing().pairing_open());
}

TEST(PageFunctions, HideNotesTheTrayOnceAndStartupRejectsWithItsError) {
  PageRig r;
  r.window.show();
  ASSERT_TRUE(r.call("goHide").ok());
  r.window.show();
  ASSERT_TRUE(r.call("goHide").ok());
  // The tray balloon appears only on the first hide in a run, however often the window is hidden.
  EXPECT_FALSE(r.window.is_visible());
  auto balloons = r.rig.platform.tray_.balloons();
  ASSERT_EQ(balloons.size(), 1u) << "once a run";
  EXPECT_EQ(balloons[0].title, "Still running in the tray");
  EXPECT_EQ(balloons[0].text, "Right-click its icon for options, or click to reopen.");

  ASSERT_TRUE(r.call("goSetStartup", json::array({true})).ok());
  EXPECT_TRUE(r.rig.platform.autostart_.enabled());
  // The autostart error text comes back to the page unchanged.
  r.rig.platform.autostart_.fail_with = base::Error::make("registry: access denied");
  auto got = r.call("goSetStartup", json::array({false}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "registry: access denied");
}

TEST(PageFunctions, DirectLinkOffersThePublicAddressGiven) {
  PageRig r;
  auto got = r.call("goDirectLink");
  ASSERT_TRUE(got.ok());
  // With only loopback addresses the node has nothing public to offer, so reachable is false.
  EXPECT_EQ((*got)["reachable"], false) << got->dump() << ": loopback is nothing to offer";

  // Makes the node report a public interface address, so the direct link has something to carry.
  r.rig.node->net().set_interface_addr_source([]() -> base::Result<std::vector<p2p::Multiaddr>> {
    return std::vector<p2p::Multiaddr>{*p2p::Multiaddr::parse("/ip4/1.2.3.4/tcp/4001")};
  });
  got = r.call("goDirectLink");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)["reachable"], true) << got->dump();
  const std::string link = (*got)["link"];
  ASSERT_TRUE(link.starts_with("qxt1:")) << link;
  // The link round-trips: it parses back to this node's peer id and includes the injected address.
  auto parsed = parse_direct_link(link);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->peer, r.rig.node->peer_id());
  std::vector<std::string> addrs;
  for (const auto& a : parsed->addrs) addrs.push_back(a.to_string());
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "/ip4/1.2.3.4/tcp/4001"), addrs.end()) << link;
}

TEST(PageFunctions, ConfirmAndRejectOfIdsThatAreNotPendingChangeNothing) {
  PageRig r;
  for (const char* name : {"goConfirmPair", "goRejectPair"})
    for (const std::string& id : {std::string("not-base58-0OIl"), std::string(""), test::random_peer().to_string()}) {
      auto got = r.call(name, json::array({id}));
      ASSERT_TRUE(got.ok()) << name << " " << id;
      EXPECT_FALSE(got->contains("pending")) << name << " " << id;
      EXPECT_TRUE(r.rig.node->pairing().pending_confirmations().empty());
    }
}

TEST(PageFunctions, ConnectByCodeRunsOneJobAndItsFailureComesInALaterPush) {
  // No peer holds this code, so the job fails after the 1500ms wait. That failure arrives only in
  // a later push.
  PageRig r({}, [](PageOptions& o) { o.connect_by_code_wait = 1500ms; });
  auto first = r.call("goConnectByCode", json::array({"ABCD-EFGH-JKLM"}));
  ASSERT_TRUE(first.ok());
  // A call while the job is busy answers busy:true and starts no second job.
  auto second = r.call("goConnectByCode", json::array({"ABCD-EFGH-JKLM"}));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)["connect"]["busy"], true) << second->dump();
  EXPECT_EQ(r.rig.node->connect_job().running(), 1u) << "the second call started nothing";
  // Waits for a push and an idle job. The state fetched next must show busy false and a non-empty
  // error.
  ASSERT_TRUE(test::eventually([&] { return r.pushes.load() > 0 && !r.rig.node->connect_job().busy(); }))
      << "the completion pushes";
  auto after = r.call("goGetState");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->at("connect").value("busy", true), false);
  EXPECT_FALSE(after->at("connect").value("error", std::string()).empty()) << after->at("connect").dump();
}

TEST(PageFunctions, ConnectByAddrRejectsWithTheDialError) {
  // Port 9 on loopback is expected to have no listener, so the dial fails and its error text
  // becomes the rejection.
  PageRig r({}, [](PageOptions& o) { o.dial_and_pair_wait = 3s; });
  // A port nothing listens on, on loopback.
  auto got = r.call("goConnectByAddr",
                    json::array({"/ip4/127.0.0.1/tcp/9/p2p/" + test::random_peer().to_string(), "ABCD-EFGH-JKLM"}));
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().message().empty());
}

}  // namespace
}  // namespace tarnel::app

namespace tarnel::app {
namespace {

TEST(PageFunctions, JunkYard) {
  std::shared_ptr<JunkStore> junk;
  std::vector<std::string> pulled;
  // The tweak runs after PageRig has filled po.sources, so po.sources.clock is already the rig's
  // clock. pull_shadow only records ids, letting the test see which items were pulled.
  test::PageRig r({}, [&](PageOptions& po) {
    junk = JunkStore::open(JunkOptions{*os::make_temp_dir("page-junk-"), {}, po.sources.clock, nullptr});
    po.sources.junk = junk.get();
    po.pull_shadow = [&](const JunkItem& it) { pulled.push_back(it.id); };
  });
  const std::string a = junk->add_text("Mac", "alpha", 0);
  const std::string sh = junk->add_shadow("Mac", "peer", "offer", "big.iso", 9, false, 0);
  // An unknown id answers an object with an empty kind rather than an error.
  EXPECT_EQ(r.call("goJunkDetail", json::array({"nope"}))->dump(), "{\"kind\":\"\"}");
  EXPECT_EQ((*r.call("goJunkDetail", json::array({a})))["text"], "alpha");
  ASSERT_TRUE(r.call("goJunkCopy", json::array({a})).ok());
  EXPECT_EQ(r.rig.platform.clipboard().text(), "alpha");
  EXPECT_TRUE(r.suppressed());
  // Copying a shadow item calls pull_shadow with its id instead of writing to the clipboard.
  ASSERT_TRUE(r.call("goJunkCopy", json::array({sh})).ok());
  EXPECT_EQ(pulled, std::vector<std::string>{sh});
  // A copy-back the clipboard refuses (another program holds it) says so and
  // leaves no mark.
  r.rig.platform.clip_api_.hold(-1);
  auto refused = r.call("goJunkCopy", json::array({a}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Couldn't put that on the clipboard");
  EXPECT_FALSE(r.suppressed());
  r.rig.platform.clip_api_.hold(0);
  auto st = r.call("goJunkDelete", json::array({a}));
  ASSERT_TRUE(st.ok());
  // Deleting the text item leaves only the shadow item, which reports xfer "shadow".
  ASSERT_EQ((*st)["junk"].size(), 1u);
  EXPECT_EQ((*st)["junk"][0]["xfer"], "shadow");
  r.rig.platform.dialogs_.answer_confirm(false);
  // goJunkClear asks for confirmation. A "no" keeps the item, and a "yes" empties the list.
  EXPECT_EQ((*r.call("goJunkClear"))["junk"].size(), 1u);
  r.rig.platform.dialogs_.answer_confirm(true);
  EXPECT_EQ((*r.call("goJunkClear"))["junk"].size(), 0u);
  std::error_code ec;
  // Removes the store's temp folder, with errors ignored through ec.
  std::filesystem::remove_all(junk->json_path().parent_path(), ec);
}

}  // namespace
}  // namespace tarnel::app
