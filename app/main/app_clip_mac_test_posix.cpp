// Copying on this PC against a js-libp2p "Mac" (tests/interop/js/mac.mjs
// receive) on loopback, through the whole start-up on the fakes: the fake
// clipboard's change notification reaches the window thread and the items
// reach the Mac as Node's JSON and base64 read them: a text with its receipt
// and its "Sent" event, the same text not again unless nobody took it, the
// program's own write of the code dropped, an image byte for byte, files
// inline (a folder as its zip) and, one byte over the limit, offered and
// fetched intact. Runs where the interop peers are installed
// (TARNEL_TEST_NODE, TARNEL_TEST_INTEROP); skipped elsewhere. Also the
// switches' page functions answering the state.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "app/clip/files.h"
#include "app/junk/test_junk.h"
#include "app/main/app.h"
#include "app/main/test_rig.h"
#include "app/model/test_jq.h"
#include "app/model/test_js_peer.h"
#include "app/model/test_model.h"
#include "base/encoding.h"
#include "base/statefile.h"

namespace tarnel::app {
namespace {

namespace fs = std::filesystem;
using base::json;

std::string sha256_hex(base::BytesView b) {
  uint8_t out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, b.data(), b.size());
  return base::hex_encode(base::BytesView(out, sizeof out));
}

json digest(std::string_view s) { return {{"len", s.size()}, {"sha256", sha256_hex(base::as_bytes(s))}}; }
json digest(base::BytesView b) { return {{"len", b.size()}, {"sha256", sha256_hex(b)}}; }

bool has_line(const std::string& log, std::string_view line) {
  for (const auto& l : testing::lines_of(log))
    if (l.size() > 26 && std::string_view(l).substr(26) == line) return true;
  return false;
}

TEST(ClipMac, CopiesOnThisPCReachTheMac) {
  const std::string node_js = test::env_or_empty("TARNEL_TEST_NODE"),
                    interop = test::env_or_empty("TARNEL_TEST_INTEROP");
  if (node_js.empty() || interop.empty()) GTEST_SKIP() << "needs TARNEL_TEST_NODE and TARNEL_TEST_INTEROP";
  testing::Rig rig;
  const fs::path key = rig.real / "mac.key";
  auto made = base::parse_json(
      test::run_command("'" + node_js + "' '" + interop + "/js/peer.mjs' keygen '" + key.string() + "'"));
  ASSERT_TRUE(made.ok());
  const std::string mac = made->value("peerId", "");
  ASSERT_FALSE(mac.empty());
  ASSERT_FALSE(base::write_private_in_place(rig.real / "pinned.json", base::as_bytes(json::array({mac}).dump())));
  rig.seed({{"version", 1}, {"settings", {{"localOnly", true}}}, {"clipPeers", {mac}}});

  App app(rig.options());
  ASSERT_EQ(app.start({}), std::nullopt);
  auto& w = *rig.window();
  auto& clip = rig.platform.clipboard_;
  const std::string addr =
      app.node()->addr_info().addrs.at(0).to_string() + "/p2p/" + app.node()->peer_id().to_string();
  test::JsPeer m({node_js, interop + "/js/mac.mjs", "receive", addr, "--key", key.string(), "--caps", "clip_receipt"},
                 rig.real / "mac.err");
  ASSERT_TRUE(m.wait_for(0, [](const json& j) { return j.value("connected", false); }))
      << test::slurp(rig.real / "mac.err");
  ASSERT_TRUE(test::eventually([&] {
    w.run_pending();
    for (const auto& d : app.node()->list_paired())
      if (d.connected) return true;
    return false;
  }));
  // The next item at the Mac from line `from` on, once the window thread has
  // handled the change notification waiting for it.
  auto next = [&](size_t from, const char* event = "clip") {
    w.run_pending();
    auto got = m.wait_for(from, [&](const json& j) { return j.value("event", "") == event; });
    EXPECT_TRUE(got.has_value()) << event << "\n" << test::slurp(rig.real / "mac.err");
    return got.value_or(json());
  };
  auto log_has = [&](std::string_view line) {
    return test::eventually([&] {
      w.run_pending();
      return has_line(rig.log(), line);
    });
  };
  auto answer = [&](const char* how) {
    const size_t from = m.seen();
    m.send(std::string("answer ") + how);
    ASSERT_TRUE(m.wait_for(from, [](const json& j) { return j.value("event", "") == "answer"; }));
  };

  // A text, its receipt and its event.
  const std::string hello = "hello Mac — ünïcode";
  size_t from = m.seen();
  ASSERT_TRUE(clip.set_text(hello));
  json got = next(from);
  EXPECT_EQ(got["kind"], "text");
  EXPECT_EQ(got["text"], digest(hello));
  EXPECT_EQ(got["from"], "Test PC");
  EXPECT_TRUE(test::eventually([&] {
    auto ev = app.activity()->recent_events();
    return !ev.empty() && ev[0].text == "Sent “" + hello + "”";
  }));
  ASSERT_TRUE(log_has("clip: sending text to Mac (19 chars)"));

  // The same text again is not sent; the next one is, and it is the next
  // thing the Mac sees.
  ASSERT_TRUE(clip.set_text(hello));
  ASSERT_TRUE(log_has("clip: text NOT sent (share=true, same-as-last=true)"));
  // Refused once: copying it again sends it again.
  answer("reset");
  from = m.seen();
  ASSERT_TRUE(clip.set_text("refused once"));
  EXPECT_EQ(next(from)["text"], digest("refused once"));
  ASSERT_TRUE(log_has("clip: text not accepted by any device — will send again if copied again"));
  answer("receipt");
  from = m.seen();
  ASSERT_TRUE(clip.set_text("refused once"));
  EXPECT_EQ(next(from)["text"], digest("refused once"));

  // The program's own write of the code is dropped, the change after it is not.
  ASSERT_TRUE(w.call("goCopyCode").ok());
  ASSERT_TRUE(log_has("clip change: suppressed (just copied a received scrap)"));
  from = m.seen();
  ASSERT_TRUE(clip.set_text("after the code"));
  EXPECT_EQ(next(from)["text"], digest("after the code"));

  // An image, as the bytes another program put there.
  const base::Bytes png = test::test_png(64, 48);
  from = m.seen();
  rig.platform.clip_api_.put({{0, "PNG", png}});
  got = next(from);
  EXPECT_EQ(got["kind"], "image");
  EXPECT_EQ(got["data"], digest(png));

  // Files inline: a file and a folder as its zip.
  const fs::path src = rig.real / "copied";
  test::write_file(src / "note.txt", "a note");
  test::write_file(src / "Album" / "a.txt", "in the album");
  from = m.seen();
  ASSERT_TRUE(clip.set_files({(src / "note.txt").string(), (src / "Album").string()}));
  got = next(from);
  EXPECT_EQ(got["kind"], "files");
  ASSERT_EQ(got["files"].size(), 2u) << got.dump();
  EXPECT_EQ(got["files"][0]["name"], "note.txt");
  EXPECT_EQ(got["files"][0]["len"], 6);
  EXPECT_EQ(got["files"][0]["sha256"], sha256_hex(base::as_bytes("a note")));
  EXPECT_EQ(got["files"][1]["name"], "Album.zip");
  EXPECT_EQ(got["files"][1]["isDir"], true);
  EXPECT_GT(got["files"][1]["len"].get<int64_t>(), 0);

  // One byte over the limit: offered, and the Mac fetches it intact.
  const fs::path big = src / "big.bin";
  {
    std::ofstream(big, std::ios::binary) << "the head of a large file";
    fs::resize_file(big, static_cast<uintmax_t>(kClipInlineLimit + 1));
    std::fstream tail(big, std::ios::binary | std::ios::in | std::ios::out);
    tail.seekp(kClipInlineLimit - 3);
    tail << "end";
  }
  from = m.seen();
  ASSERT_TRUE(clip.set_files({big.string()}));
  got = next(from);
  ASSERT_EQ(got["files"].size(), 1u) << got.dump();
  EXPECT_EQ(got["files"][0]["name"], "big.bin");
  EXPECT_EQ(got["files"][0]["size"], kClipInlineLimit + 1);
  EXPECT_EQ(got["files"][0]["len"], 0);
  EXPECT_NE(got["files"][0]["id"], "");
  const json pulled = next(from, "pulled");
  EXPECT_EQ(pulled["outcome"], "ok") << pulled.dump();
  auto bytes = base::read_file(big);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(pulled["len"], kClipInlineLimit + 1);
  EXPECT_EQ(pulled["sha256"], sha256_hex(*bytes));
  EXPECT_TRUE(test::eventually([&] {
    auto ev = app.activity()->recent_events();
    return !ev.empty() && ev[0].text == "Offered big.bin (large — sent on demand)";
  }));
  // Not copied into the Junk Yard; the small selection was.
  size_t kept_files = 0;
  for (const auto& e : fs::directory_iterator(rig.real / "junk"))
    if (e.path().filename().string().starts_with("local-")) ++kept_files;
  EXPECT_EQ(kept_files, 1u);

  // No clipboard line names what was copied.
  for (const auto& l : testing::lines_of(rig.log())) {
    if (l.find("clip") == std::string::npos) continue;
    for (const char* secret : {"hello", "refused", "note.txt", "big.bin", "Album"})
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
  app.shutdown();
}

TEST(ClipPage, TheSwitchFunctionsAnswerTheState) {
  testing::Rig rig;
  const std::string away = test::random_peer().to_string();
  ASSERT_FALSE(base::write_private_in_place(rig.real / "pinned.json", base::as_bytes(json::array({away}).dump())));
  rig.seed({{"version", 1}, {"settings", {{"localOnly", true}}}});
  App app(rig.options());
  ASSERT_EQ(app.start({}), std::nullopt);
  auto& w = *rig.window();
  struct Step {
    const char* fn;
    json args;
    const char* state;
  };
  const Step steps[] = {
      {"goSetClipOn", json::array({true}), "on"},  // the one paired device, not connected
      {"goSetClipOn", json::array({false}), "paused"},
      {"goSetClipPaused", json::array({false}), "on"},
      {"goSetClipShare", json::array({away, false}), "off"},
      {"goSetClipShare", json::array({away, true}), "on"},
  };
  for (const auto& s : steps) {
    auto got = w.call(s.fn, s.args);
    ASSERT_TRUE(got.ok()) << s.fn << " " << got.error().message();
    EXPECT_EQ((*got)["clipState"], s.state) << s.fn << " " << s.args.dump();
    EXPECT_EQ(app.clip()->clip_state(), s.state);
  }
  EXPECT_EQ(rig.saved()["clipPeers"], json::array({away}));
  EXPECT_FALSE(w.call("goSetClipOn", json::array({"yes"})).ok());
  app.shutdown();
}

}  // namespace
}  // namespace tarnel::app
