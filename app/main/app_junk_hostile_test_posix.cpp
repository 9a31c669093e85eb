// What a hostile or careless paired Mac sends, through the whole start-up on
// the fakes, against a js-libp2p "Mac" (tests/interop/js/mac.mjs) on
// loopback: an archive bomb made by Python's zipfile, an item of many empty
// files, names Windows can't hold and names that climb out, entries of one
// name, and a long text. Each item gets its receipt, the program stays up,
// what it writes stays within the item's bound (lowered here so that the
// test is quick) and inside the Junk Yard's folder. Runs where the interop
// peers are installed (TARNEL_TEST_NODE, TARNEL_TEST_INTEROP); skipped
// elsewhere.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "app/junk/junk.h"
#include "app/main/app.h"
#include "app/main/test_rig.h"
#include "app/model/test_jq.h"
#include "app/model/test_js_peer.h"
#include "app/model/test_model.h"
#include "base/encoding.h"
#include "base/statefile.h"

namespace tarnel::app::hostile_mac_test {
namespace {

namespace fs = std::filesystem;
using base::json;

std::string sha256_hex(std::string_view s) {
  uint8_t out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return base::hex_encode(base::BytesView(out, sizeof out));
}

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string b64(std::string_view s) { return base::base64_std_encode(base::as_bytes(s)); }

// One inline file of an item, its name as JSON spells it.
std::string file_json(const std::string& name, std::string_view data, bool is_dir = false) {
  return json{{"name", name}, {"isDir", is_dir}, {"data", b64(data)}}.dump();
}

// The paths under root whose file name holds part, relative to root.
std::vector<std::string> named_like(const fs::path& root, std::string_view part) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->path().filename().string().find(part) != std::string::npos)
      out.push_back(it->path().lexically_relative(root).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

uintmax_t bytes_under(const fs::path& root) {
  uintmax_t n = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) n += it->file_size();
  return n;
}

size_t entries_under(const fs::path& root) {
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

TEST(JunkHostileMac, TheWorstItemsStayWithinTheirBoundsAndInside) {
  const std::string node_js = test::env_or_empty("TARNEL_TEST_NODE");
  const std::string interop = test::env_or_empty("TARNEL_TEST_INTEROP");
  if (node_js.empty() || interop.empty()) GTEST_SKIP() << "needs TARNEL_TEST_NODE and TARNEL_TEST_INTEROP";
  if (!test::have_jq() || !test::have_program("python3")) GTEST_SKIP() << "needs jq and python3";
  testing::Rig rig;
  const fs::path key = rig.real / "mac.key";
  auto made = base::parse_json(test::run_command("'" + node_js + "' '" + interop + "/js/peer.mjs' keygen '" + key.string() + "'"));
  ASSERT_TRUE(made.ok());
  const std::string mac = made->value("peerId", "");
  ASSERT_FALSE(base::write_private_in_place(rig.real / "pinned.json", base::as_bytes(json::array({mac}).dump())));
  rig.seed({{"version", 1}, {"settings", {{"localOnly", true}}}});
  App app(rig.options());
  ASSERT_EQ(app.start({}), std::nullopt);
  ReceiveLimits limits;
  limits.bytes = 8 << 20;
  limits.entries = 2000;
  app.junk()->set_receive_limits(limits);
  const fs::path junk_dir = app.junk()->dir();
  auto jq = [&](const std::string& filter) { return test::jq(filter, rig.real / "junk.json"); };
  auto scraps = [&] { return app.junk()->items().size(); };

  const std::string addr = app.node()->addr_info().addrs.at(0).to_string() + "/p2p/" + app.node()->peer_id().to_string();
  test::JsPeer m({node_js, interop + "/js/mac.mjs", "clip", addr, "--key", key.string()}, rig.real / "mac.err");
  ASSERT_TRUE(m.wait_for(0, [](const json& j) { return j.value("connected", false); })) << test::slurp(rig.real / "mac.err");
  // Sends one item (a SPEC of mac.mjs) and waits for its receipt.
  auto send = [&](const std::string& id, const std::string& spec) {
    const size_t from = m.seen();
    m.send("send " + id + " " + spec);
    auto sent = m.wait_for(from, [&](const json& j) { return j.value("event", "") == "sent" && j.value("id", "") == id; });
    return sent ? sent->value("outcome", "") : std::string("no line");
  };
  auto files_item = [](const std::string& cid, const std::vector<std::string>& files) {
    std::string list;
    for (const auto& f : files) list += (list.empty() ? "" : ",") + f;
    return R"({"item":{"kind":"files","files":[)" + list + R"(],"from":"Test Mac","cid":")" + cid + R"("}})";
  };

  // Archives made by Python: a bomb of 64 MiB of zeros in about 64 KB, and
  // one whose entries climb out or hold names Windows can't.
  const fs::path work = rig.real / "made";
  fs::create_directories(work);
  write_text(work / "mk.py",
                   "import zipfile,sys,warnings\nwarnings.simplefilter('ignore')\n"
                   "z=zipfile.ZipFile(sys.argv[1]+'/bomb.zip','w',zipfile.ZIP_DEFLATED)\n"
                   "with z.open('bomb/zeros','w') as f:\n"
                   "  for i in range(64): f.write(bytes(1<<20))\n"
                   "z.close()\n"
                   "z=zipfile.ZipFile(sys.argv[1]+'/names.zip','w')\n"
                   "for n in ['names/../../evil-up.txt','../evil-out.txt','/evil-abs.txt','names/C:evil-drive.txt',"
                   "'names/CON','names/aux.log','names/dot.','names/dup.txt','names/DUP.txt']:\n"
                   "  z.writestr(n,'x')\n"
                   "z.close()\n");
  ASSERT_EQ(test::run_command("python3 '" + (work / "mk.py").string() + "' '" + work.string() + "' 2>&1"), "");
  const std::string bomb = testing::read_file(work / "bomb.zip");
  ASSERT_LT(bomb.size(), 1u << 20);

  // The bomb: refused while it inflates, nothing kept, the receipt still sent.
  EXPECT_EQ(send("bomb", files_item("a1b2c3d4e5f6", {file_json("bomb.zip", bomb, true)})), "receipt");
  EXPECT_EQ(scraps(), 0u);
  // The many-files item: past its entries, the same.
  {
    std::vector<std::string> many;
    for (int i = 0; i < 3000; ++i) many.push_back(file_json("f" + std::to_string(i), ""));
    EXPECT_EQ(send("many", files_item("b1b2c3d4e5f6", many)), "receipt");
  }
  EXPECT_EQ(scraps(), 0u);
  EXPECT_EQ(entries_under(junk_dir), 0u) << "each refused item's folder is removed";
  for (const std::string why : {"more than 8388608 bytes", "more than 2000 files and folders"}) {
    const std::string line = "clip: received item from " + log_peer(mac) + " refused: " + why;
    EXPECT_TRUE(test::eventually([&] { return rig.log().find(line) != std::string::npos; })) << line << "\n" << rig.log();
  }

  // Hostile names and duplicates: each file kept, under a name every system
  // can hold, all inside the item's folder.
  EXPECT_EQ(send("names", files_item("c1b2c3d4e5f6",
                                     {file_json("D:x-drive.txt", "d"), file_json("NUL.txt", "n"), file_json("CON", "c"),
                                      file_json("end.", "e"), file_json(std::string("a\0b", 3), "z"),
                                      file_json("..\\..\\evil-back.txt", "b"), file_json("/tmp/evil-root.txt", "r"),
                                      file_json("dup.txt", "1"), file_json("dup.txt", "2"), file_json("DUP.txt", "3"),
                                      file_json("dup.txt/", "4"), file_json("names.zip", testing::read_file(work / "names.zip"), true)})),
            "receipt");
  EXPECT_EQ(jq(".[0].names"), R"(["D-x-drive.txt","_NUL.txt","_CON","end-","a-b","evil-back.txt","evil-root.txt",)"
                              R"("dup.txt","dup (2).txt","DUP (3).txt","dup (4).txt","evil-abs.txt","names"])");
  const fs::path saved = base::parse_json(jq(".[0].path"))->get<std::string>();
  EXPECT_EQ(saved.parent_path(), junk_dir);
  EXPECT_EQ(testing::read_file(saved / "DUP (3).txt"), "3");
  EXPECT_EQ(testing::read_file(saved / "dup (4).txt"), "4");
  std::vector<std::string> inside;
  for (const auto& e : fs::directory_iterator(saved / "names")) inside.push_back(e.path().filename().string());
  std::sort(inside.begin(), inside.end());
  EXPECT_EQ(inside, (std::vector<std::string>{"C-evil-drive.txt", "DUP (2).txt", "_CON", "_aux.log", "dot-", "dup.txt"}));
  // What climbed out of the archive's folder is skipped; nothing named so
  // lies anywhere but in the item's folder.
  const std::string at = saved.lexically_relative(rig.real).generic_string();
  EXPECT_EQ(named_like(rig.real, "evil-"), (std::vector<std::string>{at + "/evil-abs.txt", at + "/evil-back.txt",
                                                                     at + "/evil-root.txt", at + "/names/C-evil-drive.txt"}));
  EXPECT_FALSE(fs::exists(rig.real.parent_path() / "evil-out.txt"));
  EXPECT_FALSE(fs::exists(rig.real.parent_path() / "evil-up.txt"));

  // A long text: whole in its file, junk.json small; the preview's detail
  // has the head, copying back the whole.
  const size_t long_size = 3 << 20;
  {
    const size_t from = m.seen();
    EXPECT_EQ(send("long", R"({"item":{"kind":"text","text":{"$text":)" + std::to_string(long_size) +
                               R"(},"from":"Test Mac","cid":"d1b2c3d4e5f6"}})"),
              "receipt");
    auto sent = m.wait_for(from, [](const json& j) { return j.value("event", "") == "sent"; });
    ASSERT_TRUE(sent);
    const std::string id = base::parse_json(jq(".[0].id"))->get<std::string>();
    const std::string file = base::parse_json(jq(".[0].textFile"))->get<std::string>();
    EXPECT_EQ(fs::path(file).parent_path(), junk_dir);
    EXPECT_EQ(fs::file_size(file), long_size);
    EXPECT_EQ(jq(".[0].text | length"), std::to_string(kTextHeadBytes));
    EXPECT_LT(fs::file_size(rig.real / "junk.json"), 2 * kTextHeadBytes);
    auto& w = *rig.window();
    auto detail = w.call("goJunkDetail", json::array({id}));
    ASSERT_TRUE(detail.ok());
    EXPECT_EQ((*detail)["text"].get<std::string>().size(), kTextHeadBytes + std::string_view("…").size());
    ASSERT_TRUE(w.call("goJunkCopy", json::array({id})).ok());
    const std::string back = rig.platform.clipboard_.text().value_or("");
    EXPECT_EQ(back.size(), long_size);
    EXPECT_EQ(sha256_hex(back), (*sent)["digests"]["text"].value("sha256", ""));
  }

  // Still up: a small text after all of them.
  EXPECT_EQ(send("after", R"({"item":{"kind":"text","text":"still here","from":"Test Mac","cid":"e1b2c3d4e5f6"}})"),
            "receipt");
  EXPECT_EQ(jq(".[0].text"), R"("still here")");
  EXPECT_LT(bytes_under(junk_dir), 4u << 20);
  app.shutdown();
}

}  // namespace
}  // namespace tarnel::app::hostile_mac_test
