// Stands in for a program the probe starts: waits until the file named by
// TARNEL_ARGV_RECORD with ".go" appended exists, then writes its arguments as
// CommandLineToArgvW reads them (the program name left out), one UTF-8 line
// each, to TARNEL_ARGV_RECORD.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

int main() {
  wchar_t path[1024];
  DWORD n = GetEnvironmentVariableW(L"TARNEL_ARGV_RECORD", path, 1024);
  if (n == 0 || n >= 1024) return 2;
  std::wstring out(path, n), go = out + L".go", tmp = out + L".tmp";
  for (int i = 0; i < 6000 && GetFileAttributesW(go.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  FILE* f = _wfopen(tmp.c_str(), L"wb");
  if (!f || !argv) return 2;
  for (int i = 1; i < argc; ++i) {
    int len = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(len > 0 ? size_t(len - 1) : 0, '\0');
    if (len > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, s.data(), len, nullptr, nullptr);
    std::fprintf(f, "%s\n", s.c_str());
  }
  std::fclose(f);
  LocalFree(argv);
  return MoveFileW(tmp.c_str(), out.c_str()) ? 0 : 2;
}
