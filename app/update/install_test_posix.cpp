// The archive's program against archives made by Info-ZIP's zip and by
// bsdtar (libarchive), and the sweep of old download folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/update/install.h"
#include "app/update/test_stub.h"

namespace tarnel::app::update {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::shell;
using test::write_bytes;

// Runs `command -v` through the shell with its output discarded, so the result is true only when
// the shell exits 0; a tool missing from PATH makes the test skip instead of fail.
bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

TEST(ExtractTarnelExe, ArchivesByZipAndBsdtar) {
  if (!have("zip") || !have("bsdtar")) GTEST_SKIP() << "needs zip and bsdtar (scripts/setup installs them)";
  test::Scratch s;
  const fs::path src = s.dir() / "src";
  fs::create_directories(src / "bin");
  // A directory carrying the program's name, so the rows that archive it check that a directory
  // entry named like the program is not taken for the program.
  fs::create_directories(src / "folder" / "orvanetarnel.exe");
  const std::string program = "#!/bin/sh\necho the new program\n" + std::string(3000, 'x');
  // Every name gets the same bytes, so the rows tell the entries apart only by the refusal
  // message, never by what was written out.
  for (const char* name : {"orvanetarnel.exe", "orvanetarnel-windows-amd64.exe", "other.exe", "bin/orvanetarnel.exe",
                           "readme.txt"})
    write_bytes(src / name, program);
  fs::create_directories(src / "linked");
  // The link's target is relative to the "linked" folder; `zip --symlinks` and bsdtar store the
  // link itself, so the archive holds a link named like the program, which the rows expect
  // refused.
  fs::create_symlink("../orvanetarnel.exe", src / "linked" / "orvanetarnel.exe");
  // Prefixed to each row's command so it runs inside src and the archive's entry names are exactly
  // the relative paths written in `make`.
  const std::string in = "cd '" + src.string() + "' && ";
  const std::string refused = "update refused: ";
  struct Row {
    const char* what;
    std::string make;  // run in src, writing the archive a.zip
    std::string want;  // "" taken out
    // Only the two cap rows set this; every other row runs under kMaxExtractedProgram.
    uint64_t cap = kMaxExtractedProgram;
  };
  // An empty `want` means success is expected. The cap is inclusive: "exactly the cap" passes with
  // cap equal to program.size(), while "over the cap" sets cap to program.size() - 1 and expects
  // that number in the message.
  const Row rows[] = {
      {"one program (zip)", "zip -q a.zip orvanetarnel.exe readme.txt", ""},
      {"one program named for the arch (bsdtar)", "bsdtar --format zip -cf a.zip orvanetarnel-windows-amd64.exe readme.txt", ""},
      {"stored, not deflated (zip -0)", "zip -q -0 a.zip orvanetarnel.exe", ""},
      {"exactly the cap", "zip -q a.zip orvanetarnel.exe", "", program.size()},
      {"over the cap", "zip -q a.zip orvanetarnel.exe",
       refused + "the update archive's program is larger than " + std::to_string(program.size() - 1) + " bytes",
       program.size() - 1},
      {"two programs", "zip -q a.zip orvanetarnel.exe other.exe", refused + "the update archive holds more than one program"},
      {"none", "zip -q a.zip readme.txt", refused + "no program in the update archive"},
      {"in a folder (zip)", "zip -q a.zip bin/orvanetarnel.exe",
       refused + "the update archive's program is \"bin/orvanetarnel.exe\", not the Tarnel"},
      {"in a folder (bsdtar)", "bsdtar --format zip -cf a.zip bin/orvanetarnel.exe",
       refused + "the update archive's program is \"bin/orvanetarnel.exe\", not the Tarnel"},
      {"another name", "zip -q a.zip other.exe", refused + "the update archive's program is \"other.exe\", not the Tarnel"},
      {"a link (zip --symlinks)", "cd linked && zip -q --symlinks ../a.zip orvanetarnel.exe",
       refused + "the update archive's program is \"orvanetarnel.exe\", not the Tarnel"},
      {"a link (bsdtar)", "cd linked && bsdtar --format zip -cf ../a.zip orvanetarnel.exe",
       refused + "the update archive's program is \"orvanetarnel.exe\", not the Tarnel"},
      {"a folder named like the program (zip)", "cd folder && zip -q -r ../a.zip orvanetarnel.exe",
       refused + "no program in the update archive"},
      {"a folder named like the program (bsdtar)", "cd folder && bsdtar --format zip -cf ../a.zip orvanetarnel.exe",
       refused + "no program in the update archive"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // zip adds to an archive that already exists, so without this a row's archive would also hold
    // the previous rows' entries.
    fs::remove(src / "a.zip");
    shell(in + r.make);
    const fs::path out = s.dir() / "out";
    // Emptied for each row so the "nothing left behind" check sees only this row's files.
    fs::remove_all(out);
    fs::create_directories(out);
    auto got = extract_tarnel_exe(src / "a.zip", kArch, out, r.cap);
    if (!r.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), r.want);
      EXPECT_TRUE(is(got.error(), errUpdateRefused));
      EXPECT_TRUE(fs::is_empty(out)) << "nothing left behind";
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // Whatever the entry was called (plain or named for the arch), the result is
    // out/OrvaneTarnel.exe.
    EXPECT_EQ(*got, out / "OrvaneTarnel.exe");
    EXPECT_EQ(read_bytes(*got), program);
    struct stat st {};
    ASSERT_EQ(::stat(got->c_str(), &st), 0);
    // Only the permission bits are compared; the file-type bits of st_mode are masked off.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }

  // The target already there: an error, not a refusal, and it stays as it was.
  shell(in + "zip -q a.zip orvanetarnel.exe");
  // A separate folder whose target name is already taken by a file with known content.
  const fs::path out = s.dir() / "taken";
  fs::create_directories(out);
  write_bytes(out / "OrvaneTarnel.exe", "mine");
  auto got = extract_tarnel_exe(src / "a.zip", kArch, out);
  ASSERT_FALSE(got);
  // An existing target is an ordinary error, not a refusal, and the check below shows the file
  // keeps "mine".
  EXPECT_FALSE(is(got.error(), errUpdateRefused)) << got.error().message();
  EXPECT_EQ(read_bytes(out / "OrvaneTarnel.exe"), "mine");
  // Not an archive at all.
  auto bad = extract_tarnel_exe(src / "readme.txt", kArch, out);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(is(bad.error(), errUpdateRefused));
}

TEST(SweepStaleUpdates, OnlyOldDownloadFolders) {
  test::Scratch s;
  // Ages are set from the clock that last_write_time uses, so each entry's age is exact relative
  // to now.
  const auto now = fs::file_time_type::clock::now();
  // Each entry is a folder with a nested file, so removing one takes a recursive removal.
  for (const char* name : {"qxtarnel-update-old", "qxtarnel-update-new", "keep-old", "qxtarnel-swap-1.sh"}) {
    fs::create_directories(s.dir() / name / "inner");
    write_bytes(s.dir() / name / "inner" / "f", "x");
  }
  write_bytes(s.dir() / "qxtarnel-update-oldfile", "x");
  // Ages of 61 and 59 minutes sit on either side of the sweep's limit. Only the old entries with
  // the "qxtarnel-update-" prefix, the folder and the plain file alike, are expected gone; old
  // entries with other names stay.
  for (const char* name : {"qxtarnel-update-old", "keep-old", "qxtarnel-swap-1.sh", "qxtarnel-update-oldfile"})
    fs::last_write_time(s.dir() / name, now - std::chrono::minutes(61));
  fs::last_write_time(s.dir() / "qxtarnel-update-new", now - std::chrono::minutes(59));
  sweep_stale_updates(s.dir());
  auto names = test::names_in(s.dir());
  // directory_iterator gives no defined order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"keep-old", "qxtarnel-swap-1.sh", "qxtarnel-update-new"}));
  // A folder that does not exist must be a quiet no-op.
  sweep_stale_updates(s.dir() / "missing");  // nothing to do, no error
}

}  // namespace
}  // namespace tarnel::app::update
