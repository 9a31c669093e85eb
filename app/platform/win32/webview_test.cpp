// The web-view window under wine, which has no runtime of its own: the
// interface ids against the public reference, how an installed runtime is
// found, and the window on the stand-in runtime library
// (tests/windows/webview2_runtime_double.cpp) reached through the registry,
// which records what the window does.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/platform/win32/backend.h"
#include "app/platform/win32/webview2.h"
#include "app/platform/win32/webview_runtime.h"
#include "base/jsonx.h"

namespace tarnel::platform::win32 {
namespace {

// This gives lower-case hex with no braces, in the 8-4-4-4-12 grouping of the expected texts; the
// 36 characters and the null fit buf.
std::string text_of(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned long>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                g.Data4[6], g.Data4[7]);
  return buf;
}

TEST(WebView2Ids, MatchTheReference) {
  // As the API reference lists them.
  struct Case {
    const GUID& iid;
    const char* name;
    const char* reference;
  } cases[] = {
      {wv2::kIID_ICoreWebView2Environment, "ICoreWebView2Environment", "b96d755e-0319-4e92-a296-23436f46a1fc"},
      {wv2::kIID_ICoreWebView2Controller, "ICoreWebView2Controller", "4d00c0d1-9434-4eb6-8078-8697a560334f"},
      {wv2::kIID_ICoreWebView2Controller4, "ICoreWebView2Controller4", "97d418d5-a426-4e49-a151-e1a10f327d9e"},
      {wv2::kIID_ICoreWebView2, "ICoreWebView2", "76eceacb-0462-4d94-ac83-423a6793775e"},
      {wv2::kIID_ICoreWebView2Settings, "ICoreWebView2Settings", "e562e4f0-d7fa-43ac-8d71-c05150499f00"},
      {wv2::kIID_ICoreWebView2Settings3, "ICoreWebView2Settings3", "fdb5ab74-af33-4854-84f0-0a631deb5eba"},
      {wv2::kIID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
       "ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler", "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d"},
      {wv2::kIID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
       "ICoreWebView2CreateCoreWebView2ControllerCompletedHandler", "6c4819f3-c9b7-4260-8127-c9f5bde7f68c"},
      {wv2::kIID_ICoreWebView2WebMessageReceivedEventHandler, "ICoreWebView2WebMessageReceivedEventHandler",
       "57213f19-00e6-49fa-8e07-898ea01ecbd2"},
      {wv2::kIID_ICoreWebView2NavigationStartingEventHandler, "ICoreWebView2NavigationStartingEventHandler",
       "9adbe429-f36d-432b-9ddc-f8881fbd76e3"},
      {wv2::kIID_ICoreWebView2NewWindowRequestedEventHandler, "ICoreWebView2NewWindowRequestedEventHandler",
       "d4c185fe-c81c-4989-97af-2d3fa7ab5651"},
      {wv2::kIID_ICoreWebView2ExecuteScriptCompletedHandler, "ICoreWebView2ExecuteScriptCompletedHandler",
       "49511172-cc67-4bca-9923-137112f4c4cc"},
      {wv2::kIID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
       "ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler", "b99369f3-9b11-47b5-bc6f-8e7895fcea17"},
  };
  // Streaming the name makes a mismatch say which interface it is.
  for (const auto& c : cases) EXPECT_EQ(text_of(c.iid), c.reference) << c.name;
}

// "1..0" has an empty run, so it is no version and orders before "0.1"; with a non-version only on
// the right, as in ("1.0", "x"), the result is false.
TEST(WebView2Runtime, VersionsOrderByTheirNumbers) {
  struct Case {
    const wchar_t *a, *b;
    bool less;
  } cases[] = {
      {L"9.1.0.0", L"10.0.0.0", true},        // numbers, not text
      {L"120.0.2210.91", L"120.0.2210.133", true},
      {L"120.0.2210.91", L"120.0.2210.91", false},
      {L"121.0", L"120.9.9.9", false},
      {L"", L"1.0", true},                   // not a version: before every one
      {L"1.0", L"x", false},
      {L"1..0", L"0.1", true},
  };
  // path(...).string() turns the wide text into narrow text for the failure message.
  for (const auto& c : cases) EXPECT_EQ(version_less(c.a, c.b), c.less) << std::filesystem::path(c.a).string();
}

TEST(WebView2Runtime, AnUninstalledKeyIsNoInstall) {
  EXPECT_FALSE(install_of(L"0.0.0.0", L"C:\\rt"));  // what an uninstall leaves
  EXPECT_FALSE(install_of(L"", L"C:\\rt"));
  EXPECT_FALSE(install_of(L"latest", L"C:\\rt"));
  // Any nonzero number is enough to keep an install.
  ASSERT_TRUE(install_of(L"0.0.0.1", L"C:\\rt"));
  ASSERT_TRUE(install_of(L"1.2.3.4", L""));  // the usual install folder is tried then
}

TEST(WebView2Runtime, ThePlacesAreTriedInTheirOrder) {
  RuntimeHints h;
  // The trailing backslash is trimmed, giving "C:\\fixed" in want.
  h.fixed_folder = L"C:\\fixed\\";
  h.machine_state = L"C:\\m-state\\9.0.0.1";
  h.user_state = L"C:\\u-state\\9.0.0.2";
  h.machine_client = RuntimeInstall{L"120.0.1.0", L"C:\\machine"};
  // With no location, this client adds only its usual install folder.
  h.user_client = RuntimeInstall{L"121.0.1.0", L""};
  h.program_files_x86 = L"C:\\PF86";
  // The order is: fixed, machine state, user state, the machine's location\pv, then the usual
  // folder for the machine's pv and then the user's.
  std::vector<std::wstring> want = {
      L"C:\\fixed", L"C:\\m-state\\9.0.0.1", L"C:\\u-state\\9.0.0.2", L"C:\\machine\\120.0.1.0",
      L"C:\\PF86\\Microsoft\\EdgeWebView\\Application\\120.0.1.0",
      L"C:\\PF86\\Microsoft\\EdgeWebView\\Application\\121.0.1.0"};
  EXPECT_EQ(runtime_folders(h), want);
  // The same folder named twice is tried once; nothing named, nothing tried.
  RuntimeHints twice;
  twice.machine_state = L"C:\\rt\\1.0";
  // Joined, this is "c:\\RT\\1.0", equal to machine_state when case is ignored; with no
  // program_files_x86, no usual folder is added either.
  twice.user_client = RuntimeInstall{L"1.0", L"c:\\RT"};
  EXPECT_EQ(runtime_folders(twice), std::vector<std::wstring>{L"C:\\rt\\1.0"});
  EXPECT_TRUE(runtime_folders(RuntimeHints{}).empty());
  EXPECT_EQ(folder_version(L"C:\\rt\\120.0.2210.91\\"), L"120.0.2210.91");
}

TEST(WebView2Runtime, TheLibraryLivesInTheVersionsFolder) {
  // These expectations name x64, so they hold on 64-bit x86 builds.
  EXPECT_EQ(runtime_library(L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91"),
            L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91\\EBWebView\\x64\\"
            L"EmbeddedBrowserWebView.dll");
  // The folder's own trailing separator is not doubled.
  EXPECT_EQ(runtime_library(L"C:\\rt\\1.0\\"), L"C:\\rt\\1.0\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
}

// A folder of the test's own holding the stand-in library in version folder
// 7.1.2.3 (and wherever else a test copies it), the registry's runtime keys
// cleared before and after, and the stand-in's record.
class RuntimeDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, tmp), 0u);
    // A folder of each test's own: a library loaded by an earlier one may be
    // held until the process ends.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The process id and test name give each process and each test its own root.
    root_ = std::filesystem::path(tmp) / ("tarnel-webview-double-" + std::to_string(GetCurrentProcessId()) + "-" + name);
    std::error_code ec;
    // A leftover from an earlier run with the same name is removed, and errors are ignored.
    std::filesystem::remove_all(root_, ec);
    std::filesystem::create_directories(root_);
    install(version_folder());
    // Copying the library before clear() is fine, since clear() touches only the registry and
    // environment variables.
    clear();
    // events() reads this same file.
    SetEnvironmentVariableW(L"TARNEL_DOUBLE_LOG", log_path().c_str());
    // This keeps the user data inside root_ unless a test unsets the variable.
    SetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", (root_ / L"data").c_str());
  }
  void TearDown() override {
    clear();
    for (const wchar_t* v : {L"TARNEL_DOUBLE_LOG", L"WEBVIEW2_USER_DATA_FOLDER"}) SetEnvironmentVariableW(v, nullptr);
    std::error_code ec;
    // Errors are ignored, so a file still held open only leaves the folder behind.
    std::filesystem::remove_all(root_, ec);
  }
  static void clear() {
    // This removes the user's whole EdgeUpdate tree, Clients and ClientState alike.
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\EdgeUpdate");
    HKEY m = nullptr;
    // The machine's keys are removed in the 32-bit view that read_runtime_hints reads; if the key
    // can't be opened, nothing there is deleted.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &m) == ERROR_SUCCESS) {
      RegDeleteTreeW(m, L"Microsoft\\EdgeUpdate");
      RegCloseKey(m);
    }
    // ProgramFiles(x86) is not reset here; the test that changes it puts it back itself.
    for (const wchar_t* v : {L"TARNEL_DOUBLE_REFUSE", L"TARNEL_DOUBLE_FAIL", L"TARNEL_DOUBLE_FAIL_CODE",
                             L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"})
      SetEnvironmentVariableW(v, nullptr);
  }
  std::filesystem::path version_folder() const { return root_ / L"7.1.2.3"; }
  std::wstring log_path() const { return (root_ / L"double.jsonl").wstring(); }
  // The stand-in library as folder's runtime.
  static void install(const std::filesystem::path& folder) {
    // x64 matches what runtime_library names in a 64-bit x86 build.
    auto dir = folder / L"EBWebView" / L"x64";
    std::filesystem::create_directories(dir);
    // The build names the library by its Unix path: wine's Z: drive.
    std::string unix_path = TARNEL_RUNTIME_DOUBLE;
    // This is "Z:" followed by the Unix path with / turned into \, so "/b/x.dll" becomes
    // "Z:\\b\\x.dll".
    std::wstring from = L"Z:" + std::filesystem::path(unix_path).make_preferred().wstring();
    // FALSE lets the copy overwrite a library already there.
    ASSERT_TRUE(CopyFileW(from.c_str(), (dir / L"EmbeddedBrowserWebView.dll").c_str(), FALSE)) << unix_path;
  }
  static void set_value(HKEY root, REGSAM view, const wchar_t* key_name, const wchar_t* name, const std::wstring& v) {
    HKEY k = nullptr;
    // RegCreateKeyExW also creates any missing keys above this one.
    ASSERT_EQ(RegCreateKeyExW(root, key_name, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // The byte count includes the null: "1.0" is written as 8 bytes and read back by string_value
    // as REG_SZ.
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                   static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
  }
  static void set_client(HKEY root, REGSAM view, const std::wstring& version, const std::wstring& location) {
    set_value(root, view, kRuntimeClientKey, L"pv", version);
    // An empty location is not written, so install_of receives an empty location and only the
    // usual install folder is tried.
    if (!location.empty()) set_value(root, view, kRuntimeClientKey, L"location", location);
  }
  static void set_state(HKEY root, REGSAM view, const std::wstring& folder) {
    set_value(root, view, kRuntimeClientStateKey, L"EBWebView", folder);
  }
  // The stand-in's events of one kind, in order.
  std::vector<base::json> events(const std::string& kind) const {
    // The whole file is read on each call, so counts cover everything since the log was last
    // removed, and a missing file gives no events.
    std::ifstream in{std::filesystem::path(log_path())};
    std::vector<base::json> out;
    std::string line;
    while (std::getline(in, line)) {
      auto j = base::parse_json(line);
      // Lines that don't parse, and events of other kinds, are skipped.
      if (j.ok() && j->value("event", "") == kind) out.push_back(*j);
    }
    return out;
  }
  static std::string utf8(const std::filesystem::path& p) {
    // u8string yields char8_t; the bytes are copied into std::string to compare with JSON strings.
    auto u = p.u8string();
    return std::string(u.begin(), u.end());
  }
  static base::Result<std::unique_ptr<Window>> open() {
    WindowOptions o;
    o.title = "QX Tarnel";
    return create_window(o);
  }
  std::string create_error() {
    auto w = open();
    // If a window is made after all, the expectation fails and the message is empty.
    EXPECT_FALSE(w.ok());
    return w.ok() ? std::string() : w.error().message();
  }
  std::filesystem::path root_;
};

TEST_F(RuntimeDouble, NoRuntimeAtAllIsTheMissingRuntimeError) {
  auto w = open();
  ASSERT_FALSE(w.ok());
  // base::is matches the sentinel error itself, not its text.
  EXPECT_TRUE(base::is(w.error(), errNoRuntime)) << w.error().message();
  // An uninstalled runtime's key, and keys naming a folder without the
  // library, say the same.
  set_client(HKEY_CURRENT_USER, 0, L"0.0.0.0", root_.wstring());
  set_client(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"7.9.9.9", root_.wstring());
  set_state(HKEY_CURRENT_USER, 0, (root_ / L"nowhere").wstring());
  auto again = open();
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::is(again.error(), errNoRuntime)) << again.error().message();
  // No environment event means no entry point was reached.
  EXPECT_TRUE(events("environment").empty());
}

TEST_F(RuntimeDouble, EachPlaceThatNamesTheRuntimeFindsIt) {
  std::wstring folder = version_folder().wstring();
  std::filesystem::path pf86 = root_ / L"pf86";
  // This second copy serves the last case, which names only the usual install folder.
  install(pf86 / L"Microsoft" / L"EdgeWebView" / L"Application" / L"7.1.2.3");
  struct Case {
    const char* what;
    std::function<void()> name_it;
    std::filesystem::path library_in;
  } cases[] = {
      {"the machine's ClientState", [&] { set_state(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, folder); },
       version_folder()},
      {"the user's ClientState", [&] { set_state(HKEY_CURRENT_USER, 0, folder); }, version_folder()},
      {"the machine's Clients", [&] { set_client(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"7.1.2.3", root_.wstring()); },
       version_folder()},
      {"the user's Clients", [&] { set_client(HKEY_CURRENT_USER, 0, L"7.1.2.3", root_.wstring()); }, version_folder()},
      {"a fixed-version runtime",
       [&] { SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", folder.c_str()); }, version_folder()},
      {"the usual install folder of a version without a location",
       [&] {
         set_client(HKEY_CURRENT_USER, 0, L"7.1.2.3", L"");
         SetEnvironmentVariableW(L"ProgramFiles(x86)", pf86.c_str());
       },
       pf86 / L"Microsoft" / L"EdgeWebView" / L"Application" / L"7.1.2.3"},
  };
  // The value is saved because clear() leaves ProgramFiles(x86) as it is.
  wchar_t pf86_was[MAX_PATH] = {};
  GetEnvironmentVariableW(L"ProgramFiles(x86)", pf86_was, MAX_PATH);
  for (const auto& c : cases) {
    clear();
    std::error_code ec;
    // A fresh log per case makes env.size() count only this case's call.
    std::filesystem::remove(log_path(), ec);
    c.name_it();
    auto w = open();
    // It is put back before the ASSERTs, which leave the test on failure.
    SetEnvironmentVariableW(L"ProgramFiles(x86)", pf86_was);
    ASSERT_TRUE(w.ok()) << c.what << ": " << w.error().message();
    auto env = events("environment");
    ASSERT_EQ(env.size(), 1u) << c.what;
    auto want = c.library_in / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
    // The library the event reports must be the one in the place under test.
    EXPECT_EQ(std::filesystem::path(env[0].value("library", "")), want) << c.what;
    (*w)->destroy();
  }
}

TEST_F(RuntimeDouble, AFolderWithoutAWorkingLibraryGivesWayToTheNext) {
  // The fixed folder has no library; the machine's names a file that is not
  // one; the user's holds the stand-in.
  auto broken = root_ / L"8.0.0.0" / L"EBWebView" / L"x64";
  std::filesystem::create_directories(broken);
  // A text file under the library's name passes is_file but fails to load, so the search moves on.
  std::ofstream(broken / L"EmbeddedBrowserWebView.dll") << "not a library";
  // This names a folder that is never created, so it holds no library and is skipped.
  SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", (root_ / L"empty").c_str());
  set_state(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, (root_ / L"8.0.0.0").wstring());
  set_state(HKEY_CURRENT_USER, 0, version_folder().wstring());
  auto w = open();
  ASSERT_TRUE(w.ok()) << w.error().message();
  // Exactly one event: only the user's library reached the entry point.
  EXPECT_EQ(events("environment").size(), 1u);
  // With no other, the broken library's failure is the error.
  (*w)->destroy();
  clear();
  // With only the broken folder left, the error is its load failure, with the version taken from
  // the folder name.
  set_state(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, (root_ / L"8.0.0.0").wstring());
  std::string err = create_error();
  EXPECT_NE(err.find("can't load"), std::string::npos) << err;
  EXPECT_NE(err.find("8.0.0.0"), std::string::npos) << err;
}

TEST_F(RuntimeDouble, TheUserDataGoesToTheLocalApplicationData) {
  set_state(HKEY_CURRENT_USER, 0, version_folder().wstring());
  // As set by the environment.
  {
    auto w = open();
    ASSERT_TRUE(w.ok()) << w.error().message();
    auto env = events("environment");
    ASSERT_EQ(env.size(), 1u);
    // The reported folder is the one the variable names, compared as UTF-8.
    EXPECT_EQ(env[0]["user_data"], utf8(root_ / L"data"));
  }
  // Else "OrvaneTarnel\WebView2" of the user's local application data, made
  // for the runtime, and nothing beside the program.
  SetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", nullptr);
  wchar_t local[MAX_PATH] = {};
  // The expected folder is built from LOCALAPPDATA.
  ASSERT_GT(GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH), 0u);
  auto want = std::filesystem::path(local) / L"OrvaneTarnel" / L"WebView2";
  std::error_code ec;
  // This is remembered so cleanup removes only a folder this test made.
  bool was_there = std::filesystem::exists(want, ec);
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // This is the executable's path with ".WebView2" appended.
  auto beside = std::filesystem::path(std::wstring(exe) + L".WebView2");
  auto w = open();
  ASSERT_TRUE(w.ok()) << w.error().message();
  auto env = events("environment");
  // The log is not removed between the two opens, so this window's event is the second.
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[1]["user_data"], utf8(want));
  EXPECT_TRUE(std::filesystem::is_directory(want, ec));
  EXPECT_FALSE(std::filesystem::exists(beside, ec));
  (*w)->destroy();
  std::filesystem::remove_all(beside, ec);
  // remove deletes the folder only if it is empty.
  if (!was_there) std::filesystem::remove(want, ec);
}

TEST_F(RuntimeDouble, AFailedEnvironmentIsTriedOnceMore) {
  set_client(HKEY_CURRENT_USER, 0, L"7.1.2.3", root_.wstring());
  struct Case {
    const wchar_t* fail;
    const wchar_t* code;
    size_t tries;
    const char* error;  // empty: the window is made
  } cases[] = {
      {L"1", nullptr, 2, ""},
      {L"2", nullptr, 2, "0x8007139F"},
      // A missing runtime is not tried again.
      {L"1", L"80070002", 1, "not installed"},
  };
  // The cases expect one more try after a failed environment. One failure still gives a window,
  // two give the error with the code. A code of 0x80070002, which runtime_missing matches, gives a
  // single try and the not-installed message.
  for (const auto& c : cases) {
    std::error_code ec;
    std::filesystem::remove(log_path(), ec);
    SetEnvironmentVariableW(L"TARNEL_DOUBLE_FAIL", c.fail);
    // A null code unsets the variable left by an earlier case.
    SetEnvironmentVariableW(L"TARNEL_DOUBLE_FAIL_CODE", c.code);
    auto w = open();
    // Tries are counted per case, since each case removes the log first.
    EXPECT_EQ(events("environment").size(), c.tries) << c.error;
    if (!*c.error) {
      EXPECT_TRUE(w.ok()) << w.error().message();
    } else {
      ASSERT_FALSE(w.ok()) << c.error;
      EXPECT_NE(w.error().message().find(c.error), std::string::npos) << w.error().message();
    }
  }
  // An entry point that fails is the error at once.
  SetEnvironmentVariableW(L"TARNEL_DOUBLE_FAIL", nullptr);
  // Here the entry point reports failure, so create_environment returns at once with the code and
  // the folder's version.
  SetEnvironmentVariableW(L"TARNEL_DOUBLE_REFUSE", L"1");
  std::string err = create_error();
  EXPECT_NE(err.find("0x80070005"), std::string::npos) << err;
  // The version is folder_version of root_\7.1.2.3.
  EXPECT_NE(err.find("7.1.2.3"), std::string::npos) << err;
}

TEST_F(RuntimeDouble, TheWebViewFollowsTheWindow) {
  set_state(HKEY_CURRENT_USER, 0, version_folder().wstring());
  auto made = open();
  ASSERT_TRUE(made.ok()) << made.error().message();
  Window& w = **made;
  auto hwnd = reinterpret_cast<HWND>(w.native_handle());
  // Made at 780 x 800 at the prefix's 96 DPI, drawn only once shown, not
  // while hidden.
  auto ctl = events("controller");
  ASSERT_EQ(ctl.size(), 1u);
  EXPECT_EQ(ctl[0]["window"], base::json::parse("[780,800]"));
  auto last_visible = [&] {
    auto v = events("visible");
    // "none" marks that no visibility event was recorded at all.
    return v.empty() ? std::string("none") : v.back()["value"].dump();
  };
  // Before show(), the only recorded state is hidden.
  EXPECT_EQ(last_visible(), "false");
  w.show();
  EXPECT_EQ(last_visible(), "true");
  w.hide();
  EXPECT_EQ(last_visible(), "false");
  w.restore();
  EXPECT_EQ(last_visible(), "true");
  // Moved to a monitor of 120 DPI: the suggested size, the web view on the
  // new client area.
  RECT to{10, 20, 10 + 975, 20 + 1000};
  // The suggested 975 x 1000 is the window's 780 x 800 scaled by 120/96: 780 × 1.25 = 975 and 800
  // × 1.25 = 1000.
  SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(120, 120), reinterpret_cast<LPARAM>(&to));
  RECT now{}, client{};
  GetWindowRect(hwnd, &now);
  GetClientRect(hwnd, &client);
  // The window takes the suggested size exactly.
  EXPECT_EQ(now.right - now.left, 975);
  EXPECT_EQ(now.bottom - now.top, 1000);
  auto bounds = events("bounds");
  ASSERT_FALSE(bounds.empty());
  // The latest bounds sent to the web view must equal the client rectangle after the change.
  EXPECT_EQ(bounds.back()["rect"], base::json::array({client.left, client.top, client.right, client.bottom}));
  w.destroy();
}

TEST_F(RuntimeDouble, APageTooLargeForTheRuntimeIsNotHandedToIt) {
  set_state(HKEY_CURRENT_USER, 0, version_folder().wstring());
  auto made = open();
  ASSERT_TRUE(made.ok()) << made.error().message();
  // 1.8 MB of UTF-8 in 1.2 MB of UTF-16: its address passes the runtime's 2 MB.
  std::string big = "<!doctype html><p>";
  for (int i = 0; i < 600'000; ++i) big += "\xE2\x82\xAC";
  (*made)->set_html(big);
  // The oversized page never reached the runtime as a refused navigation.
  EXPECT_TRUE(events("navigate_refused").empty());
  auto nav = events("navigate");
  ASSERT_EQ(nav.size(), 1u);
  // Instead, one navigation carries a page that says the content is too large.
  EXPECT_NE(nav[0].value("html", "").find("too large"), std::string::npos);
  // A page within it arrives whole, the window's own load let through.
  std::string page = "<!doctype html><meta charset=\"utf-8\"><p>caf\xC3\xA9</p>";
  (*made)->set_html(page);
  nav = events("navigate");
  ASSERT_EQ(nav.size(), 2u);
  // The small page arrives byte for byte, and the window does not cancel its own navigation.
  EXPECT_EQ(nav[1].value("html", ""), page);
  EXPECT_FALSE(nav[1].value("cancelled", true));
  (*made)->destroy();
}

}  // namespace
}  // namespace tarnel::platform::win32
