// Finding the installed web-view runtime and making its environment, as the
// public loader does, with no loader of our own to ship: the runtime's client
// key under EdgeUpdate (per machine, then per user) names its version ("pv")
// and its folder ("location"); the runtime's own library in that folder exports
// the entry point that creates the environment.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "app/platform/win32/webview2.h"
#include "base/error.h"
#include "base/result.h"

namespace tarnel::platform::win32 {

// The Evergreen runtime's client id and the keys that hold it.
inline constexpr const wchar_t* kRuntimeClientKey =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

struct RuntimeInstall {
  std::wstring version;   // "pv", e.g. "120.0.2210.91"
  std::wstring location;  // the folder holding one sub-folder per version
};

// No runtime is installed (neither key holds a usable version).
inline const base::Error errNoRuntime = base::Error::sentinel("the WebView2 runtime is not installed");

// Orders dotted version texts by their numbers ("10.0" after "9.1"); a text
// that is not dotted numbers orders before every one that is.
bool version_less(const std::wstring& a, const std::wstring& b);
// One key's values as an install: none when the version is empty or 0.0.0.0
// (what an uninstalled runtime leaves) or the folder is empty.
std::optional<RuntimeInstall> install_of(std::wstring version, std::wstring location);
// The machine's install when there is one, else the user's: the installed
// runtime is looked for first at the machine level, then per user.
std::optional<RuntimeInstall> pick_runtime(std::optional<RuntimeInstall> machine, std::optional<RuntimeInstall> user);
// <location>\<version>\EBWebView\<arch>\EmbeddedBrowserWebView.dll.
std::wstring runtime_library(const RuntimeInstall& install);

// The installed runtime from the registry: the machine's key (32-bit view, as
// the runtime's installer writes it), else the current user's.
std::optional<RuntimeInstall> find_runtime();

// Loads the runtime's library and calls its entry point with handler (no
// user-data folder of our own, default options): the library, which the
// caller frees only if no environment comes of it. errNoRuntime when none is
// installed; the library's or the call's failure otherwise (nothing stays
// loaded then). The handler is called later, through the thread's messages,
// unless this fails.
base::Result<HMODULE> create_environment(wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// "0x80070002"-style text of a result code.
std::string hresult_text(HRESULT hr);

}  // namespace tarnel::platform::win32
