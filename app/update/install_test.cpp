/*
 * Checks the update helpers by table: version ordering in both directions, how release names are
 * classified for amd64, which manifest file pick_update chooses and of what kind, and the exact
 * text of both script dialects. Each row carries its inputs or a description, so a failure shows
 * which case broke. The script tests compare whole outputs, so any change in line order, quoting
 * or line endings fails here.
 */
#include "app/update/install.h"

#include <gtest/gtest.h>

namespace tarnel::app::update {
namespace {

TEST(UpdateVersions, Compare) {
  struct Row {
    const char* a;
    const char* b;
    // Checking both directions tells equal versions (false, false) from an ordering.
    bool newer, older;  // a newer than b, b newer than a
  };
  // "4.20.57-beta" equals "4.20.57" because the suffix is cut, and "" reads as {0}, so "0.0.1" is
  // newer than it.
  const Row rows[] = {
      {"1.2", "1.2.0", false, false},
      {"v4.20.58", "4.20.57", true, false},
      {"4.20.57-beta", "4.20.57", false, false},
      {" 4.21 ", "4.20.99", true, false},
      {"4.20.57", "4.20.57", false, false},
      {"4.20.x", "4.20.0", false, false},  // unreadable counts 0
      {"4.10.0", "4.9.9", true, false},     // numbers, not text
      {"", "0.0.1", false, true},
      {"5", "4.99.99", true, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(version_newer(r.a, r.b), r.newer) << r.a << " vs " << r.b;
    EXPECT_EQ(version_newer(r.b, r.a), r.older) << r.b << " vs " << r.a;
  }
  // The "-rc1" cut leaves 2, and the dot after it still starts a third part.
  EXPECT_EQ(split_version("v1.2-rc1.3"), (std::vector<int64_t>{1, 2, 3}));
}

TEST(UpdateArtifacts, Classify) {
  using K = ArtifactKind;
  struct Row {
    const char* name;
    K kind;
  };
  // Classified against kArch, amd64, so the arm64 program name is unknown here.
  const Row rows[] = {
      {"orvanetarnel.exe", K::kTarnelExe},
      {"OrvaneTarnel.EXE", K::kTarnelExe},
      {"orvanetarnel-windows-amd64.exe", K::kTarnelExe},
      {"orvanetarnel-windows-arm64.exe", K::kUnknown},
      {"other.exe", K::kUnknown},
      {"orvanetarnel-setup-4.21.0.exe", K::kSetup},
      {"OrvaneTarnel-Setup-4.21.0.exe", K::kSetup},
      {"tarnelsetup.exe", K::kUnknown},  // "setup" but not a setup package's name
      {"anything at all.zip", K::kZip},
      {"win/orvanetarnel.exe", K::kUnknown},
      {"win\\orvanetarnel.exe", K::kUnknown},
      {"win/build.zip", K::kUnknown},
      {"orvanetarnel.msi", K::kUnknown},
      {"", K::kUnknown},
  };
  for (const Row& r : rows) EXPECT_EQ(classify_artifact(r.name, kArch), r.kind) << r.name;
  EXPECT_EQ(artifact_word(ArtifactKind::kTarnelExe), "tarnel-exe");
  EXPECT_EQ(artifact_word(ArtifactKind::kZip), "zip");
  EXPECT_EQ(artifact_word(ArtifactKind::kSetup), "setup");
  EXPECT_EQ(artifact_word(ArtifactKind::kUnknown), "unknown");
}

// A manifest entry with a URL built from the name; size and digest stay default, as pick_update
// does not read them.
File file(std::string name, std::string arch, std::string platform = "windows", std::string kind = "gui") {
  File f;
  f.file = std::move(name);
  f.arch = std::move(arch);
  f.platform = std::move(platform);
  f.kind = std::move(kind);
  f.url = "https://example.invalid/" + f.file;
  return f;
}

TEST(UpdateArtifacts, PickUpdate) {
  struct Row {
    const char* what;
    std::vector<File> files;
    int want;  // index into files; -1 none
    ArtifactKind kind = ArtifactKind::kUnknown;
  };
  // By score: a setup for amd64 scores 1 and a universal program 2; two amd64 programs both score
  // 3 and the first stays; a universal program scores 2 and an amd64 archive 3.
  const Row rows[] = {
      {"a program file listed universal beats a setup for amd64",
       {file("orvanetarnel-setup-4.21.0.exe", "amd64"), file("orvanetarnel-windows-amd64.exe", "universal")},
       1,
       ArtifactKind::kTarnelExe},
      {"two program files for amd64: the first",
       {file("orvanetarnel.exe", "amd64"), file("orvanetarnel-windows-amd64.exe", "amd64")},
       0,
       ArtifactKind::kTarnelExe},
      {"the exact arch beats universal",
       {file("orvanetarnel.exe", "universal"), file("release.zip", "amd64")},
       1,
       ArtifactKind::kZip},
      {"a setup alone", {file("orvanetarnel-setup-4.21.0.exe", "universal")}, 0, ArtifactKind::kSetup},
      {"a folder part or another program name never",
       {file("bin/orvanetarnel.exe", "amd64"), file("tarnel.exe", "amd64"), file("orvanetarnel-windows-arm64.exe", "amd64")},
       -1},
      {"other platforms, kinds and arches never",
       {file("orvanetarnel.exe", "amd64", "darwin"), file("orvanetarnel.exe", "amd64", "windows", "cli"),
        file("orvanetarnel.exe", "arm64")},
       -1},
      {"an archive whatever its stem", {file("QX Tarnel 4.21 (final).zip", "amd64")}, 0, ArtifactKind::kZip},
  };
  for (const Row& r : rows) {
    Manifest m;
    m.files = r.files;
    auto got = pick_update(m, kArch);
    if (r.want < 0) {
      // The streamed message is built only when the check fails, that is when got holds a value,
      // so got-> is reached only then.
      EXPECT_FALSE(got) << r.what << ": " << got->file.file;
      continue;
    }
    ASSERT_TRUE(got) << r.what;
    EXPECT_EQ(got->file.file, r.files[static_cast<size_t>(r.want)].file) << r.what;
    EXPECT_EQ(got->file.arch, r.files[static_cast<size_t>(r.want)].arch) << r.what;
    EXPECT_EQ(got->kind, r.kind) << r.what;
  }
}

// Every line, the last one too, ends in CR LF, as the script text is joined.
std::string crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// The expected cmd header and wait for pid 4242, searching for the program's base name.
const std::vector<std::string> kCmdWait = {
    "@echo off",
    "chcp 65001 >nul",
    "set /a n=0",
    ":wait",
    "tasklist /FI \"PID eq 4242\" /FO CSV /NH | find /I \"orvanetarnel-windows-amd64.exe\" >nul || goto waited",
    "set /a n+=1",
    "if %n% GEQ 60 goto waited",
    "ping -n 2 127.0.0.1 >nul",
    "goto wait",
    ":waited",
};

TEST(UpdateScripts, CommandScripts) {
  // The "%" and the spaces in these paths exercise the doubling and the quoting; the doubled forms
  // are what the scripts must contain.
  const std::string program = "C:\\Users\\Ann 100%\\AppData\\Local\\QX Tarnel\\orvanetarnel-windows-amd64.exe";
  const std::string folder = "C:\\Users\\Ann 100%\\AppData\\Local\\Temp\\OrvaneTarnel\\qxtarnel-update-0a1b";
  const std::string doubled_program = "C:\\Users\\Ann 100%%\\AppData\\Local\\QX Tarnel\\orvanetarnel-windows-amd64.exe";
  const std::string doubled_folder = "C:\\Users\\Ann 100%%\\AppData\\Local\\Temp\\OrvaneTarnel\\qxtarnel-update-0a1b";
  std::vector<std::string> swap = kCmdWait;
  for (const std::string& l : {
           "copy /Y \"" + doubled_folder + "\\OrvaneTarnel.exe\" \"" + doubled_program + "\" >nul",
           "start \"\" \"" + doubled_program + "\"",
           "rmdir /S /Q \"" + doubled_folder + "\" 2>nul",
           std::string("del \"%~f0\""),
       })
    swap.push_back(l);
  EXPECT_EQ(swap_script(ScriptDialect::kCmd, 4242, program, folder + "\\OrvaneTarnel.exe", folder), crlf(swap));

  std::vector<std::string> setup = kCmdWait;
  for (const std::string& l : {
           "\"" + doubled_folder + "\\qxtarnel-update-77-orvanetarnel-setup-4.21.0.exe\" /VERYSILENT /SUPPRESSMSGBOXES "
               "/NORESTART /CLOSEAPPLICATIONS",
           "start \"\" \"" + doubled_program + "\"",
           "rmdir /S /Q \"" + doubled_folder + "\" 2>nul",
           std::string("del \"%~f0\""),
       })
    setup.push_back(l);
  EXPECT_EQ(setup_script(ScriptDialect::kCmd, 4242, program,
                         folder + "\\qxtarnel-update-77-orvanetarnel-setup-4.21.0.exe", folder),
            crlf(setup));

  // The program's own name is what the task list is searched for, quoted too.
  const std::string other = swap_script(ScriptDialect::kCmd, 7, "D:\\100%\\orvanetarnel.exe", "D:\\n.exe", "D:\\f");
  // The "%" sits in the folder part, so it never reaches the searched base name.
  EXPECT_NE(other.find("tasklist /FI \"PID eq 7\" /FO CSV /NH | find /I \"orvanetarnel.exe\" >nul || goto waited\r\n"),
            std::string::npos)
      << other;
  EXPECT_EQ(script_name(ScriptDialect::kCmd, 4242), "qxtarnel-swap-4242.cmd");
}

TEST(UpdateScripts, ShScript) {
  // In sh the quote in "it's" becomes '\'' and "%" is left alone; lines end in LF and there is no
  // code-page line.
  const std::string want =
      "#!/bin/sh\n"
      "n=0\n"
      "while kill -0 4242 2>/dev/null; do\n"
      "  n=$((n + 1))\n"
      "  [ \"$n\" -ge 60 ] && break\n"
      "  sleep 1\n"
      "done\n"
      "cp -f '/run/user/1000/OrvaneTarnel/qxtarnel-update-0a/OrvaneTarnel.exe' '/opt/it'\\''s 100%/orvanetarnel.exe' "
      ">/dev/null\n"
      "'/opt/it'\\''s 100%/orvanetarnel.exe' </dev/null >/dev/null 2>&1 &\n"
      "rm -rf '/run/user/1000/OrvaneTarnel/qxtarnel-update-0a' 2>/dev/null\n"
      "rm -f \"$0\"\n";
  EXPECT_EQ(swap_script(ScriptDialect::kSh, 4242, "/opt/it's 100%/orvanetarnel.exe",
                        "/run/user/1000/OrvaneTarnel/qxtarnel-update-0a/OrvaneTarnel.exe",
                        "/run/user/1000/OrvaneTarnel/qxtarnel-update-0a"),
            want);
  EXPECT_EQ(script_name(ScriptDialect::kSh, 9), "qxtarnel-swap-9.sh");
}

}  // namespace
}  // namespace tarnel::app::update
