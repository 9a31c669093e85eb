// Archives made by Python's zipfile and Info-ZIP's zip, and junk.json read
// by jq.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/junk/received.h"
#include "app/junk/test_junk.h"
#include "app/model/test_jq.h"
#include "base/statefile.h"

namespace tarnel::app {
namespace {

namespace fs = std::filesystem;
using test::JunkRig;
using test::run_command;
using test::have_program;


std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(it->path().lexically_relative(root).generic_string() + (it->is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(JunkUnzip, HostileNamesFromPythonStayInside) {
  if (!have_program("python3")) GTEST_SKIP() << "no python3";
  JunkRig rig;
  const fs::path zip = rig.state / "evil.zip";
  // Names that climb out with "..", an absolute path, backslash separators, a repeated name and a
  // bare folder entry; the warning filter silences Python's complaint about the duplicate name.
  const std::string script =
      "import zipfile,sys,warnings\nwarnings.simplefilter('ignore')\n"
      "z=zipfile.ZipFile(sys.argv[1],'w')\n"
      "for n,d in [('../x','1'),('/abs','2'),('a/../../x','3'),('..\\\\y','4'),('ok/f.txt','5'),"
      "('ok/f.txt','6'),('sub/','') ,('c/d/e.txt','7'),('a/../in.txt','8'),('w\\\\v.txt','9')]:\n"
      "  z.writestr(n,d)\n"
      "z.close()\n";
  test::write_file(rig.state / "mk.py", script);
  // Empty output means the script ran without a message.
  ASSERT_EQ(run_command("python3 '" + (rig.state / "mk.py").string() + "' '" + zip.string() + "' 2>&1"), "");
  // Unpacking two levels down lets the checks see whether anything escaped into box or state.
  const fs::path into = rig.state / "box" / "inner";
  fs::create_directories(into);
  ::umask(022);
  ASSERT_FALSE(unzip_bytes(*base::read_file(zip), into));
  // "../x", "a/../../x" and "..\\y" are skipped, "/abs" lands as "abs", "a/../in.txt" is cleaned
  // to "in.txt", and "w\\v.txt" makes a folder w.
  EXPECT_EQ(tree(rig.state / "box"), (std::vector<std::string>{"inner/", "inner/abs", "inner/c/", "inner/c/d/",
                                                                "inner/c/d/e.txt", "inner/in.txt", "inner/ok/",
                                                                "inner/ok/f (2).txt", "inner/ok/f.txt", "inner/sub/", "inner/w/",
                                                                "inner/w/v.txt"}));
  EXPECT_FALSE(fs::exists(rig.state / "x"));
  EXPECT_FALSE(fs::exists(rig.state / "box" / "x"));
  // Neither of two entries of one name is lost.
  EXPECT_EQ(base::as_text(*base::read_file(into / "ok" / "f.txt")), "5");
  EXPECT_EQ(base::as_text(*base::read_file(into / "ok" / "f (2).txt")), "6");
  struct stat st {};
  ASSERT_EQ(::stat((into / "c" / "d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((into / "in.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(JunkUnzip, AFolderZippedByInfoZipAndTheFileThroughJq) {
  if (!have_program("zip") || !test::have_jq()) GTEST_SKIP() << "no zip or jq";
  JunkRig rig;
  const fs::path src = rig.state / "src";
  test::write_file(src / "Photos" / "one.txt", "1");
  test::write_file(src / "Photos" / "deep" / "two.txt", "22");
  // Info-ZIP writes the folder entries itself, so this archive differs from make_zip's.
  ASSERT_EQ(run_command("cd '" + src.string() + "' && zip -qr ../Photos.zip Photos 2>&1"), "");
  ClipboardItem item;
  item.kind = "files";
  item.from = "Studio";
  item.files = {{"Photos.zip", true, *base::read_file(rig.state / "Photos.zip"), "", 0},
                {"note.txt", false, base::Bytes{'n'}, "", 0}};
  auto got = ingest_received(*rig.store, item, 48);
  // The archive is described by its folder name, Photos, not by Photos.zip.
  EXPECT_EQ(got.description, "Photos, note.txt");
  const fs::path folder = rig.store->items().at(0).path;
  EXPECT_EQ(tree(folder), (std::vector<std::string>{"Photos/", "Photos/deep/", "Photos/deep/two.txt",
                                                    "Photos/one.txt", "note.txt"}));
  EXPECT_EQ(test::jq(".[0] | [.kind, .origin, .names, .ttlHours, (.path | test(\"/junk/from-Studio-\"))]", rig.json()),
            "[\"files\",\"Studio\",[\"Photos\",\"note.txt\"],48,true]");
  // A files scrap writes no xfer, text or thumb key at all.
  EXPECT_EQ(test::jq(".[0] | has(\"xfer\"), has(\"text\"), has(\"thumb\")", rig.json()), "false\nfalse\nfalse");
}

}  // namespace
}  // namespace tarnel::app
