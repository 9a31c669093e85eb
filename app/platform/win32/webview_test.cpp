// The web-view window's ground under wine, which has no runtime: the interface
// ids against the public reference, how an installed runtime is found, and a
// stand-in runtime library reached through the registry.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/platform/win32/backend.h"
#include "app/platform/win32/webview2.h"
#include "app/platform/win32/webview_runtime.h"

namespace tarnel::platform::win32 {
namespace {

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
  for (const auto& c : cases) EXPECT_EQ(text_of(c.iid), c.reference) << c.name;
}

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
  for (const auto& c : cases) EXPECT_EQ(version_less(c.a, c.b), c.less) << std::filesystem::path(c.a).string();
}

TEST(WebView2Runtime, AnUninstalledKeyIsNoInstall) {
  EXPECT_FALSE(install_of(L"0.0.0.0", L"C:\\rt"));  // what an uninstall leaves
  EXPECT_FALSE(install_of(L"", L"C:\\rt"));
  EXPECT_FALSE(install_of(L"1.2.3.4", L""));
  EXPECT_FALSE(install_of(L"latest", L"C:\\rt"));
  ASSERT_TRUE(install_of(L"0.0.0.1", L"C:\\rt"));
}

TEST(WebView2Runtime, TheMachinesInstallComesBeforeTheUsers) {
  RuntimeInstall m{L"120.0.1.0", L"C:\\machine"}, u{L"121.0.1.0", L"C:\\user"};
  EXPECT_EQ(pick_runtime(m, u)->location, L"C:\\machine");  // even an older one
  EXPECT_EQ(pick_runtime(std::nullopt, u)->location, L"C:\\user");
  EXPECT_EQ(pick_runtime(m, std::nullopt)->location, L"C:\\machine");
  EXPECT_FALSE(pick_runtime(std::nullopt, std::nullopt));
}

TEST(WebView2Runtime, TheLibraryLivesUnderItsVersion) {
  EXPECT_EQ(runtime_library({L"120.0.2210.91", L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application"}),
            L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91\\EBWebView\\x64\\"
            L"EmbeddedBrowserWebView.dll");
  EXPECT_EQ(runtime_library({L"1.0", L"C:\\rt\\"}), L"C:\\rt\\1.0\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
}

// The user's client key pointing at a folder holding the stand-in library;
// removed again at the end.
class RuntimeDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, tmp), 0u);
    // A folder of each test's own: a library loaded by an earlier one may be
    // held until the process ends.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = std::filesystem::path(tmp) / ("tarnel-webview-double-" + std::to_string(GetCurrentProcessId()) + "-" + name);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    auto dir = root_ / L"7.1.2.3" / L"EBWebView" / L"x64";
    std::filesystem::create_directories(dir);
    // The build names the library by its Unix path: wine's Z: drive.
    std::string unix_path = TARNEL_RUNTIME_DOUBLE;
    std::wstring from = L"Z:" + std::filesystem::path(unix_path).make_preferred().wstring();
    ASSERT_TRUE(CopyFileW(from.c_str(), (dir / L"EmbeddedBrowserWebView.dll").c_str(), FALSE)) << unix_path;
    clear_keys();
  }
  void TearDown() override {
    clear_keys();
    SetEnvironmentVariableW(L"TARNEL_DOUBLE_REFUSE", nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  static void clear_keys() {
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\EdgeUpdate");
    HKEY m = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &m) == ERROR_SUCCESS) {
      RegDeleteTreeW(m, L"Microsoft\\EdgeUpdate");
      RegCloseKey(m);
    }
  }
  static void set_key(HKEY root, REGSAM view, const std::wstring& version, const std::wstring& location) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, kRuntimeClientKey, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    auto put = [&](const wchar_t* name, const std::wstring& v) {
      RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                     static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    };
    put(L"pv", version);
    put(L"location", location);
    RegCloseKey(k);
  }
  std::string create_error() {
    WindowOptions o;
    o.title = "QX Tarnel";
    auto w = create_window(o);
    EXPECT_FALSE(w.ok());
    return w.ok() ? std::string() : w.error().message();
  }
  std::filesystem::path root_;
};

TEST_F(RuntimeDouble, NoRuntimeAtAllIsTheMissingRuntimeError) {
  EXPECT_FALSE(find_runtime());
  WindowOptions o;
  auto w = create_window(o);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(base::is(w.error(), errNoRuntime)) << w.error().message();
  // An uninstalled runtime's key says the same.
  set_key(HKEY_CURRENT_USER, 0, L"0.0.0.0", root_.wstring());
  auto again = create_window(o);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::is(again.error(), errNoRuntime)) << again.error().message();
}

TEST_F(RuntimeDouble, TheUsersRuntimeIsFoundLoadedAndCalled) {
  set_key(HKEY_CURRENT_USER, 0, L"7.1.2.3", root_.wstring());
  auto found = find_runtime();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, L"7.1.2.3");
  // The stand-in checks the arguments (else 0x80070057) and answers through
  // the handler with its own code.
  std::string err = create_error();
  EXPECT_NE(err.find("0x8007139F"), std::string::npos) << err;
  // A failing call is the error too.
  SetEnvironmentVariableW(L"TARNEL_DOUBLE_REFUSE", L"1");
  err = create_error();
  EXPECT_NE(err.find("0x80070005"), std::string::npos) << err;
  EXPECT_NE(err.find("7.1.2.3"), std::string::npos) << err;
}

TEST_F(RuntimeDouble, TheMachinesRuntimeComesFirst) {
  // The machine's key (32-bit view) names the stand-in; the user's a newer
  // version whose folder has no library.
  set_key(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"7.1.2.3", root_.wstring());
  set_key(HKEY_CURRENT_USER, 0, L"8.0.0.0", (root_ / L"nowhere").wstring());
  std::string err = create_error();
  EXPECT_NE(err.find("0x8007139F"), std::string::npos) << err;
  // An uninstalled machine runtime leaves the user's.
  clear_keys();
  set_key(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"0.0.0.0", (root_ / L"nowhere").wstring());
  set_key(HKEY_CURRENT_USER, 0, L"7.1.2.3", root_.wstring());
  err = create_error();
  EXPECT_NE(err.find("0x8007139F"), std::string::npos) << err;
}

TEST_F(RuntimeDouble, ALibraryThatIsNotThereIsTheError) {
  set_key(HKEY_CURRENT_USER, 0, L"7.9.9.9", root_.wstring());
  std::string err = create_error();
  EXPECT_NE(err.find("can't load"), std::string::npos) << err;
  EXPECT_NE(err.find("7.9.9.9"), std::string::npos) << err;
}

}  // namespace
}  // namespace tarnel::platform::win32
