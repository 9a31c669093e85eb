#include "app/platform/win32/webview_runtime.h"

#include <cstdio>
#include <vector>

#include "app/platform/clip_formats.h"

namespace tarnel::platform::win32 {

namespace {

// The numbers of a dotted version; empty when it is anything else.
std::vector<unsigned long> numbers_of(const std::wstring& v) {
  std::vector<unsigned long> out;
  size_t i = 0;
  while (i <= v.size()) {
    size_t j = i;
    unsigned long n = 0;
    while (j < v.size() && v[j] >= L'0' && v[j] <= L'9') {
      n = n * 10 + static_cast<unsigned long>(v[j] - L'0');
      ++j;
    }
    if (j == i) return {};
    out.push_back(n);
    if (j == v.size()) return out;
    if (v[j] != L'.') return {};
    i = j + 1;
  }
  return {};
}

std::wstring string_value(HKEY root, REGSAM view, const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, kRuntimeClientKey, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return {};
  std::wstring out;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ && size > 0) {
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) == ERROR_SUCCESS)
      out.assign(buf.data());
  }
  RegCloseKey(key);
  return out;
}

std::optional<RuntimeInstall> install_at(HKEY root, REGSAM view) {
  return install_of(string_value(root, view, L"pv"), string_value(root, view, L"location"));
}

std::string narrow(const std::wstring& w) { return utf8_of(std::u16string(w.begin(), w.end())); }

}  // namespace

bool version_less(const std::wstring& a, const std::wstring& b) {
  auto na = numbers_of(a), nb = numbers_of(b);
  if (na.empty() || nb.empty()) return na.empty() && !nb.empty();
  return na < nb;
}

std::optional<RuntimeInstall> install_of(std::wstring version, std::wstring location) {
  auto n = numbers_of(version);
  bool zero = true;
  for (auto x : n) zero = zero && x == 0;
  if (n.empty() || zero || location.empty()) return std::nullopt;
  return RuntimeInstall{std::move(version), std::move(location)};
}

std::optional<RuntimeInstall> pick_runtime(std::optional<RuntimeInstall> machine, std::optional<RuntimeInstall> user) {
  return machine ? machine : user;
}

std::wstring runtime_library(const RuntimeInstall& install) {
#if defined(_M_ARM64) || defined(__aarch64__)
  constexpr const wchar_t* arch = L"arm64";
#elif defined(_WIN64)
  constexpr const wchar_t* arch = L"x64";
#else
  constexpr const wchar_t* arch = L"x86";
#endif
  std::wstring dir = install.location;
  if (!dir.empty() && dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
  return dir + install.version + L"\\EBWebView\\" + arch + L"\\EmbeddedBrowserWebView.dll";
}

std::optional<RuntimeInstall> find_runtime() {
  return pick_runtime(install_at(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY), install_at(HKEY_CURRENT_USER, 0));
}

std::string hresult_text(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}

base::Result<HMODULE> create_environment(wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  auto install = find_runtime();
  if (!install) return errNoRuntime;
  std::wstring path = runtime_library(*install);
  HMODULE lib = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!lib)
    return base::wrap("WebView2 runtime " + narrow(install->version),
                      base::Error::system("can't load " + narrow(path), static_cast<int>(GetLastError())));
  auto entry = reinterpret_cast<wv2::CreateEnvironmentInternal>(
      reinterpret_cast<void*>(GetProcAddress(lib, wv2::kCreateEnvironmentExport)));
  if (!entry) {
    FreeLibrary(lib);
    return base::errorf("WebView2 runtime {}: {} has no {}", narrow(install->version), narrow(path),
                                  wv2::kCreateEnvironmentExport);
  }
  HRESULT hr = entry(true, 0, nullptr, nullptr, handler);
  if (FAILED(hr)) {
    FreeLibrary(lib);
    return base::errorf("WebView2 runtime {}: creating the environment failed ({})", narrow(install->version),
                        hresult_text(hr));
  }
  return lib;
}

}  // namespace tarnel::platform::win32
