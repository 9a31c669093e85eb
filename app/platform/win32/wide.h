// UTF-8 and the UTF-16 texts Win32's W calls take, and the Error of a Win32
// call's failure. Internal to the backend.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnel::platform::win32 {

inline std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n > 0 ? size_t(n) : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

inline std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// "what: error N" carrying the Win32 error number.
inline base::Error win_error(std::string_view what, DWORD err) {
  return base::Error::system(std::string(what) + ": error " + std::to_string(err), static_cast<int>(err));
}

}  // namespace tarnel::platform::win32
