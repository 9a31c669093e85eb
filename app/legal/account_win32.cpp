#include <windows.h>

#include "app/legal/legal.h"

namespace tarnel::app::legal {

// The account name of the thread's user (GetUserNameW, the SAM name without
// the domain), in UTF-8.
std::string os_account_name() {
  wchar_t name[257];
  DWORD n = 257;
  if (!::GetUserNameW(name, &n) || n <= 1) return {};
  const int len = static_cast<int>(n - 1);
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, name, len, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, name, len, out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace tarnel::app::legal
