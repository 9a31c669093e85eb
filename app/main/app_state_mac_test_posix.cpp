// The state's pushes and the activity history against a js-libp2p "Mac"
// (tests/interop/js/mac.mjs clip) on loopback, through the whole start-up on
// the fakes: its connection and its end become "Connected" and
// "Disconnected" events, pushed to the page and, after the shutdown, in
// "activity.json" (read by jq); a 3 MiB clipboard frame from it reaches the
// page as transfer progress ending with its last event. Runs where the
// interop peers are installed (TARNEL_TEST_NODE, TARNEL_TEST_INTEROP);
// skipped elsewhere.
#include <gtest/gtest.h>

#include "app/main/app.h"
#include "app/main/test_rig.h"
#include "app/model/test_jq.h"
#include "app/model/test_js_peer.h"
#include "app/model/test_model.h"
#include "base/statefile.h"

namespace tarnel::app {
namespace {

namespace fs = std::filesystem;
using base::json;

// The arguments of the scripts run so far whose text starts with head.
std::vector<json> pushed(platform::FakeWindow& w, std::string_view head) {
  std::vector<json> out;
  for (const auto& s : w.evals())
    if (s.starts_with(head)) {
      auto j = base::parse_json(std::string_view(s).substr(head.size(), s.size() - head.size() - 1));
      out.push_back(j.ok() ? *j : json("unreadable"));
    }
  return out;
}

std::vector<std::string> event_texts(const json& state) {
  std::vector<std::string> out;
  for (const auto& e : state["events"]) out.push_back(e.value("text", ""));
  return out;
}

TEST(StateMac, ConnectionsAndAClipboardFrameReachThePageAndTheHistory) {
  const std::string node_js = test::env_or_empty("TARNEL_TEST_NODE"),
                    interop = test::env_or_empty("TARNEL_TEST_INTEROP");
  if (node_js.empty() || interop.empty()) GTEST_SKIP() << "needs TARNEL_TEST_NODE and TARNEL_TEST_INTEROP";
  if (!test::have_jq()) GTEST_SKIP() << "needs jq";
  testing::Rig rig;
  const fs::path key = rig.real / "mac.key";
  auto made = base::parse_json(
      test::run_command("'" + node_js + "' '" + interop + "/js/peer.mjs' keygen '" + key.string() + "'"));
  ASSERT_TRUE(made.ok());
  const std::string mac = made->value("peerId", "");
  ASSERT_FALSE(mac.empty());
  ASSERT_FALSE(base::write_private_in_place(rig.real / "pinned.json", base::as_bytes(json::array({mac}).dump())));
  rig.seed({{"version", 1}, {"settings", {{"localOnly", true}}}});

  App app(rig.options());
  ASSERT_EQ(app.start({}), std::nullopt);
  auto& w = *rig.window();
  const std::string addr =
      app.node()->addr_info().addrs.at(0).to_string() + "/p2p/" + app.node()->peer_id().to_string();
  const std::string_view state_head = "window.qxOnState && window.qxOnState(";
  const std::string_view transfer_head = "window.qxTransfer && window.qxTransfer(";
  auto last_state_texts = [&] {
    auto states = pushed(w, state_head);
    return states.empty() ? std::vector<std::string>{} : event_texts(states.back());
  };
  {
    test::JsPeer m({node_js, interop + "/js/mac.mjs", "clip", addr, "--key", key.string()}, rig.real / "mac.err");
    ASSERT_TRUE(m.wait_for(0, [](const json& j) { return j.value("connected", false); }))
        << test::slurp(rig.real / "mac.err");
    ASSERT_TRUE(test::eventually([&] {
      w.run_pending();
      return last_state_texts() == std::vector<std::string>{"Connected"};
    })) << testing::read_file(rig.real / "tarnel-win.log");
    EXPECT_EQ(app.activity()->recent_events().at(0).peer, mac);

    // A 3 MiB text: progress as it arrives, its last event done.
    const size_t from = m.seen();
    m.send(R"(send 1 {"item":{"kind":"text","text":{"$text":3145728},"from":"Test Mac","cid":"a1b2c3d4e5f6","unix":1765890000}})");
    ASSERT_TRUE(m.wait_for(from, [](const json& j) { return j.value("event", "") == "sent"; }));
    ASSERT_TRUE(test::eventually([&] {
      w.run_pending();
      auto t = pushed(w, transfer_head);
      return !t.empty() && t.back().value("done", false);
    }));
    auto transfers = pushed(w, transfer_head);
    EXPECT_GE(transfers.size(), 2u);
    for (const auto& t : transfers) {
      EXPECT_EQ(t["peer"], mac);
      EXPECT_EQ(t["dir"], "receive");
      EXPECT_EQ(t["total"], transfers.back()["total"]);  // the frame's length
    }
    EXPECT_EQ(transfers.front()["done"], false);
    EXPECT_EQ(transfers.back()["ok"], true);
    EXPECT_GE(transfers.back()["total"].get<int64_t>(), 3145728);
    EXPECT_EQ(transfers.back()["sent"], transfers.back()["total"]);
  }  // the Mac goes away

  ASSERT_TRUE(test::eventually([&] {
    w.run_pending();
    // Newest first: the end of the link, the item received, the link.
    auto t = last_state_texts();
    return t.size() == 3 && t[0] == "Disconnected" && t[1].rfind("Received ", 0) == 0 && t[2] == "Connected";
  }));
  app.shutdown();
  const fs::path file = rig.real / "activity.json";
  EXPECT_EQ(test::jq("[.events[] | [.kind, (.text | split(\" \") | .[0]), .peer == \"" + mac + "\"]]", file),
            R"([["connected","Connected",true],["received","Received",false],["disconnected","Disconnected",true]])");
  EXPECT_EQ(test::run_command("stat -c %a '" + file.string() + "'"), "600");
}

}  // namespace
}  // namespace tarnel::app
