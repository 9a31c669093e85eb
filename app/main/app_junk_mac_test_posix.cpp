// The Junk Yard through the whole start-up on the fakes, against js-libp2p
// "Macs" (tests/interop/js/mac.mjs) on loopback: a text, an image, inline
// files and a folder zipped by Info-ZIP's zip become scraps (junk.json read
// by jq, the thumbnail by ImageMagick's identify), each with its receipt and
// balloon; a shadow is fetched from the Mac when it is copied back (a second
// click meanwhile starts nothing) and lands whole in
// "tarnel-received/pulled"; a fetch that fails leaves it a shadow with the
// balloon saying so; copying back writes the clipboard; a clipboard sent to a
// Mac marks this PC's newest file scrap. Runs where the interop peers are
// installed (TARNEL_TEST_NODE, TARNEL_TEST_INTEROP); skipped elsewhere.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "app/junk/junk.h"
#include "app/main/app.h"
#include "app/main/test_rig.h"
#include "app/model/test_jq.h"
#include "app/model/test_js_peer.h"
#include "app/model/test_model.h"
#include "app/platform/image_codec.h"
#include "app/platform/test_png.h"
#include "base/encoding.h"
#include "base/statefile.h"
#include "core/clipboard/send.h"

namespace tarnel::app {
namespace {

namespace fs = std::filesystem;
using base::json;


// The last state pushed to the page.
json last_state(platform::FakeWindow& w) {
  const std::string_view head = "window.qxOnState && window.qxOnState(";
  const auto evals = w.evals();
  for (auto it = evals.rbegin(); it != evals.rend(); ++it)
    if (it->starts_with(head)) {
      auto j = base::parse_json(std::string_view(*it).substr(head.size(), it->size() - head.size() - 1));
      return j.ok() ? *j : json("unreadable");
    }
  return json();
}

// The page's Junk Yard row of a scrap, or null.
json junk_row(platform::FakeWindow& w, const std::string& id) {
  w.run_pending();
  const json s = last_state(w);
  if (s.is_object() && s.contains("junk"))
    for (const auto& r : s["junk"])
      if (r.value("id", "") == id) return r;
  return json();
}

base::Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  base::Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

void write_bytes(const fs::path& p, base::BytesView b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::string b64(base::BytesView b) { return base::base64_std_encode(b); }
std::string b64(std::string_view s) { return b64(base::as_bytes(s)); }

struct MacRun {
  std::string node_js, interop;
  testing::Rig rig;
  std::string mac;  // the clip Mac's peer id
  fs::path mac_key;
  std::unique_ptr<App> app;
  std::string addr;

  bool setup() {
    node_js = test::env_or_empty("TARNEL_TEST_NODE");
    interop = test::env_or_empty("TARNEL_TEST_INTEROP");
    return !node_js.empty() && !interop.empty();
  }
  std::string keygen(const fs::path& key) {
    auto made = base::parse_json(
        test::run_command("'" + node_js + "' '" + interop + "/js/peer.mjs' keygen '" + key.string() + "'"));
    return made.ok() ? made->value("peerId", "") : "";
  }
  std::string jq(const std::string& filter) { return test::jq(filter, rig.real / "junk.json"); }
  // The newest scrap's id in junk.json.
  std::string newest_id() { return base::parse_json(jq(".[0].id"))->get<std::string>(); }
};

// How many lines the peer printed so far with this "event".
size_t lines_with(test::JsPeer& m, const std::string& event) {
  size_t n = 0;
  for (size_t i = 0, end = m.seen(); i < end; ++i)
    if (auto j = m.wait_for(i, [](const json&) { return true; }); j && j->value("event", "") == event) ++n;
  return n;
}

// Sends one item from the Mac and waits for its receipt.
void send_item(test::JsPeer& m, const std::string& id, const std::string& item_json) {
  const size_t from = m.seen();
  m.send("send " + id + R"( {"item":)" + item_json + "}");
  auto sent = m.wait_for(from, [&](const json& j) { return j.value("event", "") == "sent" && j.value("id", "") == id; });
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->value("outcome", ""), "receipt") << sent->dump();
}

TEST(JunkMac, ReceivedItemsShadowsAndCopyBack) {
  MacRun r;
  if (!r.setup()) GTEST_SKIP() << "needs TARNEL_TEST_NODE and TARNEL_TEST_INTEROP";
  if (!test::have_jq() || !test::have_program("zip") || !test::have_program("convert") || !test::have_program("identify"))
    GTEST_SKIP() << "needs jq, zip and ImageMagick";
  auto& rig = r.rig;
  const fs::path key = rig.real / "mac.key";
  r.mac = r.keygen(key);
  ASSERT_FALSE(r.mac.empty());
  ASSERT_FALSE(base::write_private_in_place(rig.real / "pinned.json", base::as_bytes(json::array({r.mac}).dump())));
  rig.seed({{"version", 1}, {"settings", {{"localOnly", true}}}});

  r.app = std::make_unique<App>(rig.options());
  ASSERT_EQ(r.app->start({}), std::nullopt);
  auto& w = *rig.window();
  auto& clip = rig.platform.clipboard_;
  // The tray icon, which shows the balloons.
  ASSERT_FALSE(rig.platform.tray_.install(platform::Image{}, "QX Tarnel", {}));
  const std::string addr =
      r.app->node()->addr_info().addrs.at(0).to_string() + "/p2p/" + r.app->node()->peer_id().to_string();
  test::JsPeer m({r.node_js, r.interop + "/js/mac.mjs", "clip", addr, "--key", key.string()}, rig.real / "mac.err");
  ASSERT_TRUE(m.wait_for(0, [](const json& j) { return j.value("connected", false); }))
      << test::slurp(rig.real / "mac.err");
  auto balloons = [&] { return rig.platform.tray_.balloons(); };
  // The newest activity event: "received", its text, the item's kind and
  // how many entries a files item had.
  auto received_event = [&] {
    const auto events = r.app->activity()->recent_events();
    if (events.empty()) return std::string("none");
    const auto& e = events.front();
    return fmt::format("{} {}|{}|{}|{}", e.kind, e.name, e.text, e.category, e.file_count);
  };

  // A text.
  send_item(m, "t1", R"({"kind":"text","text":"  hello\nfrom the Mac ","from":" Test Mac ","cid":"a1b2c3d4e5f6"})");
  EXPECT_EQ(r.jq(".[0] | [.kind, .origin, .text, .preview]"),
            R"(["text","Test Mac","  hello\nfrom the Mac ","hello from the Mac"])");
  const std::string text_id = r.newest_id();
  ASSERT_FALSE(balloons().empty());
  EXPECT_EQ(balloons().back().title, "Clipboard from Test Mac");
  EXPECT_EQ(balloons().back().text, "hello from the Mac");
  EXPECT_EQ(received_event(), "received Test Mac|Received \u201chello\nfrom the Mac\u201d|text|0");

  // An image of 1000 × 500 made by ImageMagick: its file and a 256 × 128 thumbnail.
  const fs::path made = rig.real / "made";
  fs::create_directories(made);
  ASSERT_EQ(test::run_command("convert -size 1000x500 gradient:red-blue PNG24:'" + (made / "wide.png").string() + "' 2>&1"),
            "");
  auto png = base::read_file(made / "wide.png");
  ASSERT_TRUE(png);
  send_item(m, "i1", R"({"kind":"image","data":")" + b64(*png) + R"(","from":"Test Mac","cid":"b1b2c3d4e5f6"})");
  EXPECT_EQ(r.jq(".[0] | [.kind, .origin, .preview]"), R"(["image","Test Mac","Image"])");
  const std::string image_id = r.newest_id();
  {
    const std::string thumb = base::parse_json(r.jq(".[0].thumb"))->get<std::string>();
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(thumb.rfind(prefix, 0), 0u);
    write_bytes(made / "thumb.png", *base::base64_std_decode(thumb.substr(prefix.size())));
    EXPECT_EQ(test::run_command("identify -format '%m %w %h' '" + (made / "thumb.png").string() + "'"), "PNG 256 128");
    const std::string path = base::parse_json(r.jq(".[0].path"))->get<std::string>();
    EXPECT_EQ(base::read_file(path).value_or(base::Bytes{}), *png);
  }
  EXPECT_EQ(balloons().back().text, "Image");
  EXPECT_EQ(received_event(), "received Test Mac|Received an image|image|0");

  // Inline files: one file and a folder zipped by Info-ZIP, under
  // "from-<name>-<id>" in the payload folder.
  fs::create_directories(made / "album" / "inner");
  write_bytes(made / "album" / "inner" / "deep.txt", base::as_bytes(std::string_view("deep")));
  write_bytes(made / "album" / "top.txt", base::as_bytes(std::string_view("top")));
  ASSERT_EQ(test::run_command("cd '" + made.string() + "' && zip -r -q album.zip album 2>&1"), "");
  auto zip = base::read_file(made / "album.zip");
  ASSERT_TRUE(zip);
  send_item(m, "f1",
            R"({"kind":"files","files":[{"name":"a.txt","isDir":false,"data":")" + b64(std::string_view("hi there")) +
                R"("},{"name":"album.zip","isDir":true,"data":")" + b64(*zip) +
                R"("}],"from":"Test Mac","cid":"c1b2c3d4e5f6"})");
  EXPECT_EQ(r.jq(".[0] | [.kind, .origin, .names, .preview, (.path | split(\"/\") | .[-2:] | .[0]), "
                 "(.path | split(\"/\") | .[-1] | startswith(\"from-Test Mac-\"))]"),
            R"(["files","Test Mac",["a.txt","album"],"a.txt, album","junk",true])");
  const std::string files_id = r.newest_id();
  const fs::path files_dir = base::parse_json(r.jq(".[0].path"))->get<std::string>();
  EXPECT_EQ(testing::read_file(files_dir / "a.txt"), "hi there");
  EXPECT_EQ(testing::read_file(files_dir / "album" / "inner" / "deep.txt"), "deep");
  EXPECT_EQ(testing::read_file(files_dir / "album" / "top.txt"), "top");
  EXPECT_EQ(balloons().back().text, "a.txt, album");
  EXPECT_EQ(received_event(), "received Test Mac|Received a.txt, album.zip|files|2");

  // A shadow: an offer of 3 MiB on the Mac, held after its first MiB.
  const base::Bytes big = random_bytes(3 << 20, 7);
  write_bytes(made / "big.bin", big);
  m.send("offer o1 " + (made / "big.bin").string());
  m.send(R"(behave o1 {"holdAt":1048576})");
  send_item(m, "s1",
            R"({"kind":"files","files":[{"name":"big.bin","isDir":false,"id":"o1","size":3145728}],)"
            R"("from":"Test Mac","cid":"d1b2c3d4e5f6"})");
  EXPECT_EQ(r.jq(".[0] | [.kind, .shadowID, .shadowPeer == \"" + r.mac + "\", .shadowSize, .preview]"),
            R"(["files","o1",true,3145728,"big.bin"])");
  const std::string shadow_id = r.newest_id();
  ASSERT_TRUE(test::eventually([&] { return junk_row(w, shadow_id).value("xfer", "") == "shadow"; }));
  EXPECT_EQ(balloons().back().text, "big.bin");
  EXPECT_EQ(received_event(), "received Test Mac|Received big.bin|files|1");

  size_t from = m.seen();
  ASSERT_TRUE(w.call("goJunkCopy", json::array({shadow_id})).ok());
  ASSERT_TRUE(m.wait_for(from, [](const json& j) { return j.value("event", "") == "holding"; }));
  EXPECT_EQ(junk_row(w, shadow_id).value("xfer", ""), "sending");
  // A second click while the fetch runs starts no second one.
  ASSERT_TRUE(w.call("goJunkCopy", json::array({shadow_id})).ok());
  m.send("release o1");
  const fs::path pulled = rig.real / "tarnel-received" / "pulled";
  ASSERT_TRUE(test::eventually([&] { return r.jq("[.[] | select(.id == \"" + shadow_id + "\") | .shadowID]") == "[null]"; }))
      << r.jq(".[0]");
  EXPECT_EQ(r.jq("[.[] | select(.id == \"" + shadow_id + "\") | [.path, .names]] | .[0]"),
            json::array({pulled.string(), json::array({"big.bin"})}).dump());
  EXPECT_EQ(base::read_file(pulled / "big.bin").value_or(base::Bytes{}), big);
  EXPECT_EQ(lines_with(m, "served"), 1u);

  // A fetch the Mac refuses: a shadow again, and the balloon says why.
  write_bytes(made / "broken.bin", base::as_bytes(std::string_view("never sent")));
  m.send("offer o2 " + (made / "broken.bin").string());
  m.send(R"(behave o2 {"reset":"before"})");
  send_item(m, "s2",
            R"({"kind":"files","files":[{"name":"broken.bin","isDir":false,"id":"o2","size":10}],)"
            R"("from":"Test Mac","cid":"e1b2c3d4e5f6"})");
  const std::string broken_id = r.newest_id();
  const size_t balloons_before = balloons().size();
  ASSERT_TRUE(w.call("goJunkCopy", json::array({broken_id})).ok());
  ASSERT_TRUE(test::eventually([&] { return balloons().size() > balloons_before; }));
  EXPECT_EQ(balloons().back().title, "QX Tarnel");
  EXPECT_EQ(balloons().back().text.rfind("Couldn't download broken.bin: ", 0), 0u) << balloons().back().text;
  ASSERT_TRUE(test::eventually([&] { return junk_row(w, broken_id).value("xfer", "") == "shadow"; }));
  EXPECT_EQ(r.jq("[.[] | select(.id == \"" + broken_id + "\") | .shadowID] | .[0]"), R"("o2")");
  EXPECT_FALSE(fs::exists(pulled / "broken.bin"));

  // Copying back puts each scrap on the clipboard.
  ASSERT_TRUE(w.call("goJunkCopy", json::array({text_id})).ok());
  EXPECT_EQ(clip.text(), "  hello\nfrom the Mac ");
  ASSERT_TRUE(w.call("goJunkCopy", json::array({image_id})).ok());
  {
    auto got = clip.image_png();
    ASSERT_TRUE(got);
    auto img = platform::decode_image(*got);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 1000);
    EXPECT_EQ(img->height, 500);
  }
  ASSERT_TRUE(w.call("goJunkCopy", json::array({files_id})).ok());
  EXPECT_EQ(clip.files(), (std::vector<std::string>{(files_dir / "a.txt").string(), (files_dir / "album").string()}));
  ASSERT_TRUE(w.call("goJunkCopy", json::array({shadow_id})).ok());  // fetched: now a file scrap
  EXPECT_EQ(clip.files(), (std::vector<std::string>{(pulled / "big.bin").string()}));
  {
    std::lock_guard lk(r.app->clip_mu());
    EXPECT_TRUE(r.app->clipboard_marks().suppress_next_clip);
  }
  r.app->shutdown();
}

// A clipboard this PC sends to a Mac marks this PC's newest file scrap (one
// saved by an earlier run) "sent", for three seconds; the received scraps
// and the shadows take no mark.
TEST(JunkMac, SendingMarksThisPCsNewestFileScrap) {
  MacRun r;
  if (!r.setup()) GTEST_SKIP() << "needs TARNEL_TEST_NODE and TARNEL_TEST_INTEROP";
  auto& rig = r.rig;
  const fs::path key = rig.real / "mac.key";
  r.mac = r.keygen(key);
  ASSERT_FALSE(r.mac.empty());
  ASSERT_FALSE(base::write_private_in_place(rig.real / "pinned.json", base::as_bytes(json::array({r.mac}).dump())));
  rig.seed({{"version", 1}, {"settings", {{"localOnly", true}}}});
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(rig.clock->now().time_since_epoch()).count();
  auto scrap = [&](std::string id, std::string kind, std::string origin, std::string preview, int64_t ago) {
    JunkItem it;
    it.id = std::move(id);
    it.kind = std::move(kind);
    it.origin = std::move(origin);
    it.preview = std::move(preview);
    it.when = now - ago;
    return it;
  };
  JunkItem mine = scrap("mine", "files", std::string(kThisPC), "notes.txt", 60);
  mine.path = (rig.real / "mine").string();
  mine.names = {"notes.txt"};
  JunkItem older = scrap("older", "image", std::string(kThisPC), "Image", 120);
  older.path = (rig.real / "old.png").string();
  JunkItem shadow = scrap("shadow", "files", "Test Mac", "x.bin", 0);
  shadow.shadow_id = "o9";
  shadow.shadow_peer = r.mac;
  shadow.shadow_size = 5;
  fs::create_directories(rig.real / "junk");
  std::ofstream(rig.real / "junk.json", std::ios::binary) << encode_junk({shadow, mine, older});

  r.app = std::make_unique<App>(rig.options());
  ASSERT_EQ(r.app->start({}), std::nullopt);
  auto& w = *rig.window();
  const std::string addr =
      r.app->node()->addr_info().addrs.at(0).to_string() + "/p2p/" + r.app->node()->peer_id().to_string();
  test::JsPeer m({r.node_js, r.interop + "/js/mac.mjs", "receive", addr, "--key", key.string()}, rig.real / "mac.err");
  ASSERT_TRUE(m.wait_for(0, [](const json& j) { return j.value("connected", false); }))
      << test::slurp(rig.real / "mac.err");
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& d : r.app->node()->list_paired())
      if (d.id.to_string() == r.mac && d.connected) return true;
    return false;
  }));

  ClipboardItem item;
  item.kind = "files";
  item.files = {ClipFile{"notes.txt", false, base::Bytes{'n', 'o', 't', 'e', 's'}, "", 0}};
  item.from = "Test PC";
  EXPECT_FALSE(r.app->node()->clip_send().share_clipboard_to(r.mac, item));
  ASSERT_TRUE(m.wait_for(0, [](const json& j) { return j.value("event", "") == "clip"; }));
  ASSERT_TRUE(test::eventually([&] { return junk_row(w, "mine").value("xfer", "") == "sent"; }))
      << junk_row(w, "mine").dump();
  EXPECT_FALSE(junk_row(w, "older").contains("xfer"));
  EXPECT_EQ(junk_row(w, "shadow").value("xfer", ""), "shadow");

  rig.timers->advance(kMarkHold);
  ASSERT_TRUE(test::eventually([&] { return !junk_row(w, "mine").contains("xfer"); }));
  EXPECT_EQ(junk_row(w, "shadow").value("xfer", ""), "shadow");
  r.app->shutdown();
}


// A PNG of 1 × 1 pixel whose image data is raw_size bytes of zeros, deflated
// (about a thousandth of raw_size).
base::Bytes inflating_png(size_t raw_size) { return platform::testpng::png_of_zeros(1, 1, 8, 6, 0, raw_size, 1); }

// Four images of one pixel whose data inflates to 16 MiB each, sent at once:
// each gets its receipt and is kept without a thumbnail, and an image after
// them gets its thumbnail as before.
TEST(JunkMac, InflatingImagesAreKeptWithoutThumbnails) {
  MacRun r;
  if (!r.setup()) GTEST_SKIP() << "needs TARNEL_TEST_NODE and TARNEL_TEST_INTEROP";
  if (!test::have_jq() || !test::have_program("convert")) GTEST_SKIP() << "needs jq and ImageMagick";
  auto& rig = r.rig;
  const fs::path key = rig.real / "mac.key";
  r.mac = r.keygen(key);
  ASSERT_FALSE(r.mac.empty());
  ASSERT_FALSE(base::write_private_in_place(rig.real / "pinned.json", base::as_bytes(json::array({r.mac}).dump())));
  rig.seed({{"version", 1}, {"settings", {{"localOnly", true}}}});
  r.app = std::make_unique<App>(rig.options());
  ASSERT_EQ(r.app->start({}), std::nullopt);
  const std::string addr =
      r.app->node()->addr_info().addrs.at(0).to_string() + "/p2p/" + r.app->node()->peer_id().to_string();
  test::JsPeer m({r.node_js, r.interop + "/js/mac.mjs", "clip", addr, "--key", key.string()}, rig.real / "mac.err");
  ASSERT_TRUE(m.wait_for(0, [](const json& j) { return j.value("connected", false); }))
      << test::slurp(rig.real / "mac.err");

  const size_t from = m.seen();
  const base::Bytes bomb = inflating_png(size_t(16) << 20);
  for (int i = 0; i < 4; ++i) {
    // Of four sizes: the store skips an image that looks like the last.
    base::Bytes item = bomb;
    item.resize(bomb.size() + size_t(i));
    m.send("send b" + std::to_string(i) + R"( {"item":{"kind":"image","data":")" + b64(item) +
           R"(","from":"Test Mac","cid":"b)" + std::to_string(i) + R"(b2c3d4e5f6"}})");
  }
  for (int i = 0; i < 4; ++i) {
    const std::string id = "b" + std::to_string(i);
    auto sent = m.wait_for(from, [&](const json& j) { return j.value("event", "") == "sent" && j.value("id", "") == id; });
    ASSERT_TRUE(sent) << id;
    EXPECT_EQ(sent->value("outcome", ""), "receipt") << sent->dump();
  }
  EXPECT_EQ(r.jq("[.[] | [.kind, has(\"thumb\")]]"),
            R"([["image",false],["image",false],["image",false],["image",false]])");

  const fs::path made = rig.real / "made";
  fs::create_directories(made);
  ASSERT_EQ(test::run_command("convert -size 300x200 gradient:red-blue PNG24:'" + (made / "after.png").string() + "' 2>&1"),
            "");
  auto png = base::read_file(made / "after.png");
  ASSERT_TRUE(png);
  send_item(m, "i1", R"({"kind":"image","data":")" + b64(*png) + R"(","from":"Test Mac","cid":"c1b2c3d4e5f6"})");
  ASSERT_TRUE(test::eventually([&] { return r.jq(".[0] | has(\"thumb\")") == "true"; })) << r.jq(".[0]");
  r.app->shutdown();
}

}  // namespace
}  // namespace tarnel::app
