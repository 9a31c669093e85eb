// The update banner through the whole start-up on the fakes, against the
// vendor's web service played by Node's https module (update_stub.mjs) and a
// js-libp2p "Mac" (tests/interop/js/mac.mjs sync) sending its update frame as
// tests/interop/sync_interop.mjs does: the quiet check at start-up, the Mac's
// newer notice in the pushed state with the download page (never the
// notice's address), goCheckUpdate's text, and goInstallUpdate writing the
// script and quitting on the window thread. Runs where the interop peers are
// installed (TARNEL_TEST_NODE, TARNEL_TEST_INTEROP); skipped elsewhere.
#include <gtest/gtest.h>

#include "app/main/app.h"
#include "app/main/test_rig.h"
#include "app/model/test_jq.h"
#include "app/model/test_js_peer.h"
#include "app/model/test_model.h"
#include "app/update/test_stub.h"
#include "base/statefile.h"

namespace tarnel::app {
namespace {

namespace fs = std::filesystem;
using base::json;

std::optional<json> last_state(platform::FakeWindow& w) {
  const std::string_view head = "window.qxOnState && window.qxOnState(";
  std::optional<json> out;
  for (const auto& s : w.evals())
    if (s.starts_with(head)) {
      auto j = base::parse_json(std::string_view(s).substr(head.size(), s.size() - head.size() - 1));
      if (j.ok()) out = *j;
    }
  return out;
}

void offer(update::test::Stub& stub, const std::string& version, std::vector<update::File> files) {
  update::Manifest m;
  m.version = version;
  m.notes = "Notes";
  m.files = std::move(files);
  stub.route("/api/tarnel/latest", 200, base::dump_json(update::manifest_json(m)), "X-QX-Tarnel-Signature");
}

TEST(UpdateMac, TheMacsNoticeTheChecksAndTheInstallThroughTheProgram) {
  const std::string node_js = test::env_or_empty("TARNEL_TEST_NODE"),
                    interop = test::env_or_empty("TARNEL_TEST_INTEROP");
  if (node_js.empty() || interop.empty()) GTEST_SKIP() << "needs TARNEL_TEST_NODE and TARNEL_TEST_INTEROP";
  testing::Rig rig;
  update::test::Stub stub(rig.real, node_js, interop + "/update_stub.mjs");
  ASSERT_TRUE(stub.hello.contains("port"));
  offer(stub, "4.20.57", {});
  const fs::path key = rig.real / "mac.key";
  auto made = base::parse_json(
      test::run_command("'" + node_js + "' '" + interop + "/js/peer.mjs' keygen '" + key.string() + "'"));
  ASSERT_TRUE(made.ok());
  const std::string mac = made->value("peerId", "");
  ASSERT_FALSE(base::write_private_in_place(rig.real / "pinned.json", base::as_bytes(json::array({mac}).dump())));
  rig.seed({{"version", 1}, {"settings", {{"localOnly", true}}}});
  const fs::path temp = rig.real / "temp";
  fs::create_directories(temp);
  rig.platform.shell_.temp = temp;

  AppOptions o = rig.options();
  o.update = update::test::stub_options(stub);
  App app(o);
  ASSERT_EQ(app.start({}), std::nullopt);
  auto& w = *rig.window();
  // The quiet check at start-up asks the service and tells no one.
  ASSERT_TRUE(test::eventually([&] { return stub.requests().paths.size() == 1; }));
  EXPECT_TRUE(rig.platform.tray_.balloons().empty());

  const std::string page = "https://127.0.0.1/download/tarnel";
  const std::string addr =
      app.node()->addr_info().addrs.at(0).to_string() + "/p2p/" + app.node()->peer_id().to_string();
  test::JsPeer m({node_js, interop + "/js/mac.mjs", "sync", addr, "--key", key.string()}, rig.real / "mac.err");
  ASSERT_TRUE(m.wait_for(0, [](const json& j) { return j.value("connected", false); })) << test::slurp(rig.real / "mac.err");
  const size_t from = m.seen();
  m.send(R"(run r1 {"proto":"update","steps":[{"frame":{"latest":"5.0.1","current":"4.20.57","notes":" Fixes ","url":"https://example.org/get"}}]})");
  ASSERT_TRUE(m.wait_for(from, [](const json& j) { return j.value("event", "") == "exchanged"; }))
      << test::slurp(rig.real / "mac.err");
  const json want = {{"available", true}, {"latest", "5.0.1"}, {"notes", "Fixes"}, {"url", page}, {"source", "mac"}};
  ASSERT_TRUE(test::eventually([&] {
    w.run_pending();
    auto st = last_state(w);
    return st && (*st)["update"] == want;
  })) << testing::read_file(rig.real / "tarnel-win.log");

  // The user's check finds nothing newer: the notice stays, the text says so.
  auto answer = w.call("goCheckUpdate");
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_TRUE(test::eventually([&] { return !rig.platform.tray_.balloons().empty(); }));
  EXPECT_EQ(rig.platform.tray_.balloons().back().text, "You're on the latest version (4.20.57).");
  EXPECT_EQ(app.model()->update().source, "mac");

  // The install: the verified file beside the script, which is started, and
  // the quit handed to the window thread.
  const std::string program = "#!/bin/sh\nexit 0\n";
  std::ofstream(rig.real / "new.bin", std::ios::binary) << program;
  update::File f;
  f.file = "orvanetarnel.exe";
  f.platform = "windows";
  f.arch = "amd64";
  f.kind = "gui";
  f.size = static_cast<int64_t>(program.size());
  f.sha256 = update::test::shell("sha256sum '" + (rig.real / "new.bin").string() + "'").substr(0, 64);
  f.url = stub.hello.value("url", std::string()) + "/rel/orvanetarnel.exe";
  stub.route("/rel/orvanetarnel.exe", 200, program);
  offer(stub, "5.0.1", {f});
  ASSERT_TRUE(w.call("goInstallUpdate").ok());
  ASSERT_TRUE(test::eventually([&] {
    w.run_pending();
    return app.model()->really_quit();
  })) << testing::read_file(rig.real / "tarnel-win.log");
  ASSERT_EQ(rig.platform.shell_.scripts().size(), 1u);
  EXPECT_TRUE(fs::exists(rig.platform.shell_.scripts()[0]));
  EXPECT_NE(testing::read_file(rig.real / "tarnel-win.log").find("update: installing verified "), std::string::npos);
  app.shutdown();
}

}  // namespace
}  // namespace tarnel::app
