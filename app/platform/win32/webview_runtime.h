// Finding the installed web-view runtime and making its environment, as the
// public loader does, with no loader of our own to ship. The places a
// runtime's version folder is named, in the order they are tried:
//   - WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (a fixed-version runtime);
//   - the value "EBWebView" of the runtime's ClientState key (the version
//     folder's full path), per machine (the 32-bit view the installer
//     writes), then per user;
//   - the values "pv" and "location" of its Clients key, per machine, then
//     per user: <location>\<pv>;
//   - the usual install folder of a "pv" found there:
//     %ProgramFiles(x86)%\Microsoft\EdgeWebView\Application\<pv>.
// The runtime's own library, EBWebView\<arch>\EmbeddedBrowserWebView.dll in
// the version folder, exports the entry point that creates the environment;
// a folder without it, or whose library fails to load, gives way to the next.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "app/platform/win32/webview2.h"
#include "base/error.h"
#include "base/result.h"

namespace tarnel::platform::win32 {

// The Evergreen runtime's keys under HKLM and HKCU.
inline constexpr const wchar_t* kRuntimeClientKey =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr const wchar_t* kRuntimeClientStateKey =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

struct RuntimeInstall {
  std::wstring version;   // "pv", e.g. "120.0.2210.91"
  std::wstring location;  // the folder holding one sub-folder per version; may be empty
};

// What the environment and the registry say about installed runtimes.
struct RuntimeHints {
  std::wstring fixed_folder;                 // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
  std::wstring machine_state, user_state;    // ClientState "EBWebView"
  std::optional<RuntimeInstall> machine_client, user_client;  // Clients "pv" and "location"
  std::wstring program_files_x86;            // %ProgramFiles(x86)%
};

// No runtime is installed (no place named holds the runtime's library).
inline const base::Error errNoRuntime = base::Error::sentinel("the WebView2 runtime is not installed");

// Orders dotted version texts by their numbers ("10.0" after "9.1"); a text
// that is not dotted numbers orders before every one that is.
bool version_less(const std::wstring& a, const std::wstring& b);
// One Clients key's values as an install: none when the version is not dotted
// numbers or is 0.0.0.0 (what an uninstalled runtime leaves). The location may
// be empty (the usual install folder is then tried).
std::optional<RuntimeInstall> install_of(std::wstring version, std::wstring location);
// The version folders to try, in order, each once.
std::vector<std::wstring> runtime_folders(const RuntimeHints& hints);
// <folder>\EBWebView\<arch>\EmbeddedBrowserWebView.dll.
std::wstring runtime_library(const std::wstring& folder);
// The version a folder names: its last component.
std::wstring folder_version(const std::wstring& folder);

// The hints of this process's environment and the registry.
RuntimeHints read_runtime_hints();

// Loads the first runtime library found and calls its entry point with the
// user-data folder and handler (default options): the library, which the
// caller frees only if no environment comes of it. errNoRuntime when no
// folder holds a library; the last load's or the call's failure otherwise
// (nothing stays loaded then). The handler is called later, through the
// thread's messages, unless this fails.
base::Result<HMODULE> create_environment(const std::wstring& user_data_folder,
                                         wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// Where the runtime keeps the program's user data: WEBVIEW2_USER_DATA_FOLDER
// when set, else "WebView2" in "OrvaneTarnel" of the user's local
// application-data folder, made here (the runtime's default, beside the
// program, is not writable where a setup package installs it).
base::Result<std::wstring> webview_user_data_folder();

// Whether an environment's failure says the runtime is missing, which trying
// again does not mend.
bool runtime_missing(HRESULT hr);

// "0x80070002"-style text of a result code.
std::string hresult_text(HRESULT hr);

}  // namespace tarnel::platform::win32
