/*
 * Finds the web-view runtime's version folders from environment variables and registry values,
 * then loads the first folder's library that exports the environment entry point and calls it.
 * read_runtime_hints gathers the raw values. runtime_folders turns them into an ordered list of
 * folders with no duplicates. create_environment walks that list through runtime_library and
 * folder_version, and keeps the most recent load failure as its error. Version parsing, folder
 * ordering and path building read only their arguments, while webview_user_data_folder separately
 * picks and creates the folder handed to the entry point.
 */
#include "app/platform/win32/webview_runtime.h"

#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/platform/clip_formats.h"

namespace tarnel::platform::win32 {

namespace {

// The numbers of a dotted version; empty when it is anything else.
std::vector<unsigned long> numbers_of(const std::wstring& v) {
  // Each dot-separated run of digits becomes one number. An empty run or any other character gives
  // empty, so "", "1." and "1..0" are not versions, while "120.0.2210.91" gives {120, 0, 2210,
  // 91}.
  std::vector<unsigned long> out;
  size_t i = 0;
  // i stays at most v.size(), because it only moves just past a dot inside the text; a dot at the
  // very end then meets j == i and gives empty.
  while (i <= v.size()) {
    size_t j = i;
    unsigned long n = 0;
    while (j < v.size() && v[j] >= L'0' && v[j] <= L'9') {
      n = n * 10 + static_cast<unsigned long>(v[j] - L'0');
      ++j;
    }
    if (j == i) return {};
    out.push_back(n);
    // Reaching the end straight after a run of digits is the only way to a non-empty result.
    if (j == v.size()) return out;
    if (v[j] != L'.') return {};
    i = j + 1;
  }
  return {};
}

std::wstring string_value(HKEY root, REGSAM view, const wchar_t* key_name, const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, key_name, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return {};
  std::wstring out;
  DWORD type = 0, size = 0;
  // The size is in bytes, and only REG_SZ values count; a missing value or any other type gives
  // empty.
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ && size > 0) {
    // One extra zeroed wchar_t keeps the buffer terminated even when the stored data lacks its
    // null, since assign reads up to the first null; 16 bytes give 9 units.
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) == ERROR_SUCCESS)
      out.assign(buf.data());
  }
  // Every path after a successful open reaches this close.
  RegCloseKey(key);
  return out;
}

std::optional<RuntimeInstall> install_at(HKEY root, REGSAM view) {
  // A missing "pv" makes install_of return none, whatever "location" holds.
  return install_of(string_value(root, view, kRuntimeClientKey, L"pv"),
                    string_value(root, view, kRuntimeClientKey, L"location"));
}

std::wstring env_value(const wchar_t* name) {
  // With no buffer, the call returns the length including the terminating null, or 0 when the
  // variable is unset.
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring out(n, L'\0');
  n = GetEnvironmentVariableW(name, out.data(), n);
  // The second call returns the length without the null, so "ab" gives n = 3 and then 2, and the
  // resize drops the null.
  out.resize(n);
  return out;
}

std::wstring joined(std::wstring dir, const std::wstring& name) {
  // A separator is added only between a non-empty folder and the name: ("C:\\rt", "1.0") and
  // ("C:\\rt\\", "1.0") both give "C:\\rt\\1.0", and ("", "x") gives "x".
  if (!dir.empty() && dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
  return dir + name;
}

std::wstring trimmed(std::wstring s) {
  while (!s.empty() && (s.back() == L'\\' || s.back() == L'/')) s.pop_back();
  return s;
}

// Each 16-bit wchar_t unit is copied unchanged into char16_t, so surrogate pairs reach utf8_of
// intact.
std::string narrow(const std::wstring& w) { return utf8_of(std::u16string(w.begin(), w.end())); }

bool is_file(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  // A directory carrying the library's name does not count as the library.
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

bool version_less(const std::wstring& a, const std::wstring& b) {
  auto na = numbers_of(a), nb = numbers_of(b);
  // A text that does not parse orders before any that do, and two such texts are equal, so each
  // compares false against the other.
  if (na.empty() || nb.empty()) return na.empty() && !nb.empty();
  // vector's < compares number by number, then by length: {9,1,0,0} < {10,0,0,0}, and "1.0" orders
  // before "1.0.0".
  return na < nb;
}

std::optional<RuntimeInstall> install_of(std::wstring version, std::wstring location) {
  auto n = numbers_of(version);
  bool zero = true;
  for (auto x : n) zero = zero && x == 0;
  if (n.empty() || zero) return std::nullopt;
  return RuntimeInstall{std::move(version), std::move(location)};
}

std::vector<std::wstring> runtime_folders(const RuntimeHints& h) {
  std::vector<std::wstring> out;
  auto add = [&](std::wstring f) {
    // Trimming before comparing makes "C:\\rt\\" and "C:\\rt" one folder.
    f = trimmed(std::move(f));
    if (f.empty()) return;
    // CompareStringOrdinal with TRUE ignores case, so "c:\\RT\\1.0" matches "C:\\rt\\1.0", and the
    // spelling added first is the one kept.
    bool seen = std::any_of(out.begin(), out.end(),
                            [&](const std::wstring& o) { return CompareStringOrdinal(o.c_str(), -1, f.c_str(), -1, TRUE) == CSTR_EQUAL; });
    if (!seen) out.push_back(std::move(f));
  };
  add(h.fixed_folder);
  add(h.machine_state);
  add(h.user_state);
  // A client's <location>\<pv> folder is added only when its location is set, machine before user.
  for (const auto* c : {&h.machine_client, &h.user_client})
    if (*c && !(*c)->location.empty()) add(joined((*c)->location, (*c)->version));
  // The usual install folder is added for each client present, even one that has a location, after
  // every other place.
  if (!h.program_files_x86.empty())
    for (const auto* c : {&h.machine_client, &h.user_client})
      if (*c) add(joined(joined(h.program_files_x86, L"Microsoft\\EdgeWebView\\Application"), (*c)->version));
  return out;
}

std::wstring runtime_library(const std::wstring& folder) {
#if defined(_M_ARM64) || defined(__aarch64__)
  constexpr const wchar_t* arch = L"arm64";
#elif defined(_WIN64)
  constexpr const wchar_t* arch = L"x64";
#else
  constexpr const wchar_t* arch = L"x86";
#endif
  return joined(joined(joined(folder, L"EBWebView"), arch), L"EmbeddedBrowserWebView.dll");
}

std::wstring folder_version(const std::wstring& folder) {
  std::wstring f = trimmed(folder);
  // Trimming first keeps a trailing separator from giving an empty last component; a text with no
  // separator is returned whole.
  size_t cut = f.find_last_of(L"\\/");
  return cut == std::wstring::npos ? f : f.substr(cut + 1);
}

RuntimeHints read_runtime_hints() {
  RuntimeHints h;
  h.fixed_folder = env_value(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
  // Machine-wide values are read through the 32-bit registry view, and the user's values through
  // the default view.
  h.machine_state = string_value(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, kRuntimeClientStateKey, L"EBWebView");
  h.user_state = string_value(HKEY_CURRENT_USER, 0, kRuntimeClientStateKey, L"EBWebView");
  h.machine_client = install_at(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY);
  h.user_client = install_at(HKEY_CURRENT_USER, 0);
  h.program_files_x86 = env_value(L"ProgramFiles(x86)");
  return h;
}

bool runtime_missing(HRESULT hr) {
  // These are 0x80070002 and 0x80070003.
  return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
}

std::string hresult_text(HRESULT hr) {
  char buf[16];
  // "0x", eight hex digits and the null take 11 of the 16 bytes.
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}

base::Result<HMODULE> create_environment(const std::wstring& user_data_folder,
                                         wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // last stays errNoRuntime while every folder lacks a library file. A library that exists but
  // won't load, or lacks the entry point, replaces it, so the most recent such failure is returned
  // when nothing later works.
  base::Error last = errNoRuntime;
  for (const auto& folder : runtime_folders(read_runtime_hints())) {
    std::wstring path = runtime_library(folder);
    if (!is_file(path)) continue;
    std::string version = narrow(folder_version(folder));
    // With an absolute path, this flag makes the loader search the library's dependencies starting
    // from the library's own folder.
    HMODULE lib = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib) {
      last = base::wrap("WebView2 runtime " + version,
                        base::Error::system("can't load " + narrow(path), static_cast<int>(GetLastError())));
      continue;
    }
    auto entry = reinterpret_cast<wv2::CreateEnvironmentInternal>(
        reinterpret_cast<void*>(GetProcAddress(lib, wv2::kCreateEnvironmentExport)));
    if (!entry) {
      FreeLibrary(lib);
      last = base::errorf("WebView2 runtime {}: {} has no {}", version, narrow(path), wv2::kCreateEnvironmentExport);
      continue;
    }
    // An empty user-data folder is passed as null.
    HRESULT hr = entry(true, 0, user_data_folder.empty() ? nullptr : user_data_folder.c_str(), nullptr, handler);
    // A failing call ends the search at once, and later folders are not tried.
    if (FAILED(hr)) {
      FreeLibrary(lib);
      return base::errorf("WebView2 runtime {}: creating the environment failed ({})", version, hresult_text(hr));
    }
    // The library stays loaded, and the caller owns it from here.
    return lib;
  }
  return last;
}

base::Result<std::wstring> webview_user_data_folder() {
  std::wstring set = env_value(L"WEBVIEW2_USER_DATA_FOLDER");
  // A set variable is used as it stands, neither checked nor created.
  if (!set.empty()) return set;
  PWSTR local = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local);
  std::wstring base_dir = SUCCEEDED(hr) && local ? std::wstring(local) : std::wstring();
  // CoTaskMemFree accepts null, so it runs whether or not the lookup succeeded.
  CoTaskMemFree(local);
  if (base_dir.empty()) return base::errorf("WebView2: no local application-data folder ({})", hresult_text(hr));
  std::filesystem::path dir = std::filesystem::path(base_dir) / L"OrvaneTarnel" / L"WebView2";
  std::error_code ec;
  // create_directories reports no error when the folder already exists, so repeated calls succeed.
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Error::system("WebView2: can't make " + narrow(dir.wstring()), ec.value());
  return dir.wstring();
}

}  // namespace tarnel::platform::win32
