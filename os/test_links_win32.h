// For tests on Windows: a junction (a mount-point reparse point) made the way
// the shell's "mklink /J" makes one. Not every system can (wine answers
// ERROR_NOT_SUPPORTED); the caller then skips.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace os::test {

// Makes link a new empty folder and turns it into a junction to target (an
// absolute path); false when the system refuses.
inline bool make_junction(const std::filesystem::path& link, const std::filesystem::path& target) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
  HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // The mount-point buffer: tag, data length, reserved; then the substitute
  // name ("\??\C:\…") and the print name, each ended by a zero unit.
  const std::wstring sub = L"\\??\\" + target.wstring();
  const std::wstring print = target.wstring();
  const size_t names = (sub.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<uint8_t> buf(8 + 8 + names, 0);
  auto put16 = [&](size_t at, size_t v) {
    buf[at] = uint8_t(v);
    buf[at + 1] = uint8_t(v >> 8);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, 8 + names);                              // the data after the 8-byte header
  put16(8, 0);                                      // substitute name: offset
  put16(10, sub.size() * sizeof(wchar_t));          // and length
  put16(12, (sub.size() + 1) * sizeof(wchar_t));    // print name: offset
  put16(14, print.size() * sizeof(wchar_t));        // and length
  std::memcpy(buf.data() + 16, sub.data(), sub.size() * sizeof(wchar_t));
  std::memcpy(buf.data() + 16 + (sub.size() + 1) * sizeof(wchar_t), print.data(), print.size() * sizeof(wchar_t));
  DWORD got = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), DWORD(buf.size()), nullptr, 0, &got,
                                    nullptr);
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) {
    ::RemoveDirectoryW(link.c_str());
    ::SetLastError(err);
  }
  return ok != FALSE;
}

}  // namespace os::test
