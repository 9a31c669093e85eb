// For tests on Windows: links to folders. Under wine, Win32 makes none
// (FSCTL_SET_REPARSE_POINT is ERROR_NOT_SUPPORTED, CreateSymbolicLinkW does
// nothing), but a Unix link made on the Unix side shows as a reparse point
// when it leads to a folder; on Windows, a junction made the way the shell's
// "mklink /J" makes one.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace os::test {

// wine's own name for a Windows path on the Unix side, or "" off wine.
inline std::string unix_name(const std::filesystem::path& p) {
  using ToUnix = char*(__cdecl*)(LPCWSTR);
  static auto to_unix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!to_unix) return {};
  char* u = to_unix(p.wstring().c_str());
  std::string s = u ? u : "";
  if (u) ::HeapFree(::GetProcessHeap(), 0, u);
  return s;
}

// Runs a shell script on the Unix side under wine and waits for it. Win32
// under wine cannot make what the tests need: a name beside one differing only
// in case (wine's lookups ignore case, so "SHARE" opens "share") or a symbolic
// link (CreateSymbolicLinkW does nothing there). wine does not wait for a Unix
// child, so the script leaves a mark when done. The command line is split by
// the Windows rules: the script is one quoted argument, its quotes escaped.
inline void unix_sh(const std::string& script, const std::filesystem::path& done) {
  std::string arg = script + " && touch \"" + unix_name(done) + "\"";
  std::string line = "/bin/sh -c \"";
  for (char c : arg) line += c == '"' ? std::string("\\\"") : std::string(1, c);
  line += '"';
  std::wstring cmd = std::filesystem::path(line).wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(L"Z:\\bin\\sh", cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  for (int i = 0; i < 1000 && !std::filesystem::exists(done); ++i) ::Sleep(10);
  ASSERT_TRUE(std::filesystem::exists(done)) << script;
  std::filesystem::remove(done);
}

// A symbolic link at link to target, a Unix path.
inline void make_symlink(const std::string& target, const std::filesystem::path& link) {
  unix_sh("ln -s \"" + target + "\" \"" + unix_name(link) + "\"", link.parent_path() / ".ln-done");
}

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
