// The Windows half of os/: owner-only access lists as wine's Win32 keeps them,
// and the per-user folders.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <fstream>

#include "os/os.h"
#include "os/test_acl_win32.h"
#include "os/test_links_win32.h"

namespace {

namespace fs = std::filesystem;
using os::test::open_to_everyone;

struct Ace {
  BYTE type;
  ACCESS_MASK mask;
  std::string sid;
};

std::string sid_text(PSID sid) {
  LPSTR s = nullptr;
  if (!::ConvertSidToStringSidA(sid, &s)) return "?";
  std::string out(s);
  ::LocalFree(s);
  return out;
}

// The entries of path's access list, and whether it is protected from
// inheritance.
std::vector<Ace> dacl_of(const fs::path& path, bool* is_protected = nullptr) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  std::vector<Ace> out;
  if (dacl) {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace)) break;
      auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      out.push_back({a->Header.AceType, a->Mask, sid_text(reinterpret_cast<PSID>(&a->SidStart))});
    }
  }
  if (is_protected) {
    SECURITY_DESCRIPTOR_CONTROL c = 0;
    DWORD rev = 0;
    ::GetSecurityDescriptorControl(sd, &c, &rev);
    *is_protected = (c & SE_DACL_PROTECTED) != 0;
  }
  ::LocalFree(sd);
  return out;
}

std::string my_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> buf(size);
  ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  ::CloseHandle(token);
  return sid_text(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

class OsWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = os::make_temp_dir("os-win32-");
    ASSERT_TRUE(d.ok()) << d.error().message();
    dir_ = *d;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

bool is_system(const std::string& sid) { return sid == "S-1-5-18" || sid == "S-1-5-32-544"; }

// Every way a state file or folder comes to be leaves full control for this
// user and write access for no one else. (On Windows the list holds this user
// alone; wine shows SYSTEM too, and others' read access from the Unix mode.)
TEST_F(OsWin32, StateFilesGrantOnlyTheirUser) {
  const std::string me = my_sid();
  auto temp = os::create_temp_owner_only(dir_, "t-");
  ASSERT_TRUE(temp.ok()) << temp.error().message();
  ASSERT_FALSE(temp->write_all(base::as_bytes(std::string("x"))));
  ASSERT_FALSE(temp->close());
  auto opened = os::open_owner_only(dir_ / "log.txt", os::kAppend);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  ASSERT_FALSE(opened->close());
  ASSERT_FALSE(os::make_dir_owner_only(dir_ / "sub"));
  for (const fs::path& p : {temp->path(), dir_ / "log.txt", dir_ / "sub", dir_}) {
    SCOPED_TRACE(p.string());
    bool mine = false;
    for (const auto& a : dacl_of(p)) {
      if (a.type != ACCESS_ALLOWED_ACE_TYPE) continue;
      const ACCESS_MASK write = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | GENERIC_WRITE | GENERIC_ALL;
      if (a.sid == me) {
        mine = (a.mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS || (a.mask & GENERIC_ALL);
      } else if (!is_system(a.sid)) {
        EXPECT_EQ(a.mask & write, 0u) << a.sid;
      }
    }
    EXPECT_TRUE(mine);
    auto o = os::ownership(p);
    ASSERT_TRUE(o.ok()) << o.error().message();
    EXPECT_TRUE(o->owned);
    EXPECT_FALSE(o->others_write);
  }
}

// A file others may write is seen as such, and set_owner_only takes that away;
// opening it owner-only again tightens it too.
TEST_F(OsWin32, OthersWriteIsReadFromTheAccessList) {
  auto f = os::open_owner_only(dir_ / "pinned.json", os::kTruncate);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_FALSE(f->close());
  open_to_everyone(dir_ / "pinned.json");
  auto o = os::ownership(dir_ / "pinned.json");
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(o->others_write);
  ASSERT_FALSE(os::set_owner_only(dir_ / "pinned.json", false));
  EXPECT_FALSE(os::ownership(dir_ / "pinned.json")->others_write);

  open_to_everyone(dir_ / "pinned.json");
  auto again = os::open_owner_only(dir_ / "pinned.json", os::kAppend);
  ASSERT_TRUE(again.ok()) << again.error().message();
  ASSERT_FALSE(again->close());
  EXPECT_FALSE(os::ownership(dir_ / "pinned.json")->others_write);
}

// A junction is a link, and under wine a Unix link to a folder (Win32 makes
// no junctions there); a folder, a file and a missing path are not.
TEST_F(OsWin32, JunctionsAreLinksPlainFoldersAreNot) {
  fs::create_directories(dir_ / "top" / "sub");
  std::ofstream(dir_ / "top" / "a.txt") << "a";
  EXPECT_FALSE(os::is_link(dir_ / "top"));
  EXPECT_FALSE(os::is_link(dir_ / "top" / "a.txt"));
  EXPECT_FALSE(os::is_link(dir_ / "missing"));
  const std::string unix_top = os::test::unix_name(dir_ / "top");
  if (!unix_top.empty()) {
    os::test::make_symlink(unix_top, dir_ / "top" / "loop");
    EXPECT_TRUE(os::is_link(dir_ / "top" / "loop"));
    os::test::unix_sh("rm \"" + os::test::unix_name(dir_ / "top" / "loop") + "\"", dir_ / ".rm-done");
  }
  if (!os::test::make_junction(dir_ / "top" / "junction", dir_ / "top")) {
    if (unix_top.empty()) GTEST_SKIP() << "this system makes no junctions (error " << ::GetLastError() << ")";
    return;  // wine: none
  }
  EXPECT_TRUE(os::is_link(dir_ / "top" / "junction"));
  EXPECT_TRUE(fs::exists(dir_ / "top" / "junction" / "a.txt"));
  ::RemoveDirectoryW((dir_ / "top" / "junction").c_str());
}

TEST(OsWin32Env, PerUserFoldersAndHostFacts) {
  auto cfg = os::user_config_dir();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_TRUE(cfg->is_absolute()) << cfg->string();
  auto home = os::user_home_dir();
  ASSERT_TRUE(home.ok());
  EXPECT_TRUE(home->is_absolute());
  os::set_env("TARNEL_OS_TEST", "v");
  EXPECT_STREQ(std::getenv("TARNEL_OS_TEST"), "v");
  os::set_env("TARNEL_OS_TEST", nullptr);
  EXPECT_EQ(std::getenv("TARNEL_OS_TEST"), nullptr);
  EXPECT_GT(os::total_memory(), 0u);
  // The offset from UTC is whole minutes and within a day.
  auto lt = os::local_time(1700000000);
  EXPECT_EQ(lt.utc_offset % 60, 0);
  EXPECT_LT(std::abs(lt.utc_offset), 24 * 3600);
}

}  // namespace
