// The storage's Windows half under wine: names Windows gives other meanings
// and links out are refused, whichever separator the client uses.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/shares/filesource.h"
#include "os/os.h"

namespace tarnel {
namespace {

namespace fs = std::filesystem;

void write_all(const fs::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

// A symbolic link at link to target. wine 8 makes none of its own
// (CreateSymbolicLinkW does nothing there), so under wine the Unix side makes
// it: ln, found through wine's Unix names; elsewhere CreateSymbolicLinkW.
void make_symlink(const fs::path& target, const fs::path& link) {
  using ToUnix = char*(__cdecl*)(LPCWSTR);
  auto to_unix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!to_unix) {
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (fs::is_directory(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    ASSERT_TRUE(::CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(), flags)) << link;
    return;
  }
  auto unix_name = [&](const fs::path& p) {
    char* u = to_unix(p.wstring().c_str());
    std::string s = u ? u : "";
    if (u) ::HeapFree(::GetProcessHeap(), 0, u);
    return s;
  };
  std::wstring cmd = L"ln -s \"" + fs::path(unix_name(target)).wstring() + L"\" \"" + fs::path(unix_name(link)).wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(L"Z:\\bin\\ln", cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // wine does not wait for a Unix child: wait for the link itself.
  for (int i = 0; i < 500 && !fs::is_symlink(link) && !fs::exists(link); ++i) ::Sleep(10);
  ASSERT_TRUE(fs::exists(link)) << link;
}

// share/ with a file, a folder and links; beside it outside/ and SHARE/, a
// folder whose name differs from the share's only in case (the Linux file
// system under wine tells them apart, as a case-sensitive Windows folder does).
class WindowsSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = os::make_temp_dir("filesource-win-");
    ASSERT_TRUE(tmp.ok()) << tmp.error().message();
    base_ = *tmp;
    share_ = base_ / "share";
    fs::create_directories(share_ / "a");
    fs::create_directories(base_ / "outside");
    fs::create_directories(base_ / "SHARE");
    write_all(share_ / "b", "bee");
    write_all(share_ / "a" / "c", "sea");
    write_all(share_ / "console.txt", "not a device");
    write_all(base_ / "outside" / "secret", "top secret");
    write_all(base_ / "SHARE" / "secret", "other folder");
    make_symlink(base_ / "outside" / "secret", share_ / "out-link");
    make_symlink(base_ / "SHARE" / "secret", share_ / "case-link");
    make_symlink(base_ / "SHARE", share_ / "case-dir");
    make_symlink(share_ / "a", share_ / "in-link");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path base_, share_;
};

TEST_F(WindowsSourceTest, RefusesWhatWindowsReadsOtherwise) {
  const char* refused[] = {
      "..\\outside\\secret", "a\\..\\..\\outside\\secret",  // climbing out by either separator
      "C:\\", "C:\\Windows\\win.ini", "Z:/etc/passwd", "a/C:x",  // drives
      "\\\\?\\C:\\Windows", "\\\\.\\NUL", "//?/Z:/etc",  // device and long-path prefixes
      "CON", "con", "NUL.txt", "a/aux.c", "COM1", "lpt9.log", "CONIN$", "PRN ",  // devices
      "b:stream", "b::$DATA", "a:x/c",  // alternate data streams
      "b.", "b ", "a./c",  // trailing dots and blanks, which Win32 trims
      "*", "a/?", "b|c", "<b>", "b\"",  // wildcards and reserved characters
      "out-link", "case-link", "case-dir/secret", "case-dir",  // links out, by case too
  };
  auto s = new_os_source(share_.string());
  for (const char* rel : refused) {
    SCOPED_TRACE(rel);
    auto st = s.stat(rel);
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), errPermission)) << st.error().message();
    EXPECT_TRUE(is(s.write(rel, 0, base::as_bytes(std::string("x"))).err, errPermission));
  }
  EXPECT_EQ(fs::file_size(base_ / "SHARE" / "secret"), 12u);  // "other folder", not written
  const char* found[] = {"b", "a\\c", "/a/c", "\\b", "console.txt", "in-link\\c", "A/../b"};
  for (const char* rel : found) {
    SCOPED_TRACE(rel);
    auto st = s.stat(rel);
    EXPECT_TRUE(st) << st.error().message();
  }
  EXPECT_EQ(base::to_string(*s.read("in-link\\c", 0, 10)), "sea");
}

// A write through a link that leads out is refused by the final path of what
// was opened, and what is outside stays as it was.
TEST_F(WindowsSourceTest, OpensAreCheckedByTheirFinalPath) {
  auto s = new_os_source(share_.string());
  EXPECT_TRUE(is(s.read("out-link", 0, 100).error(), errPermission));
  EXPECT_TRUE(is(s.truncate("out-link", 0), errPermission));
  EXPECT_TRUE(is(s.set_mod_time("case-link", 0), errPermission));
  std::ifstream f(base_ / "outside" / "secret", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "top secret");
}

// Removing a tree takes a link to a folder outside away as an entry and never
// enters it, though wine shows it as a plain folder.
TEST_F(WindowsSourceTest, RemoveTreeNeverEntersALinkedFolder) {
  fs::create_directories(share_ / "t" / "sub");
  write_all(share_ / "t" / "sub" / "f", "f");
  write_all(base_ / "outside" / "keep", "keep");
  make_symlink(base_ / "outside", share_ / "t" / "sub" / "to-out");
  make_symlink(share_ / "a", share_ / "t" / "to-a");
  auto s = new_os_source(share_.string());
  ASSERT_FALSE(s.remove_tree("t"));
  EXPECT_FALSE(fs::exists(share_ / "t"));
  EXPECT_TRUE(fs::exists(base_ / "outside" / "keep"));
  EXPECT_TRUE(fs::exists(base_ / "outside" / "secret"));
  EXPECT_TRUE(fs::exists(share_ / "a" / "c"));  // a link inside is not entered either
}

}  // namespace
}  // namespace tarnel
