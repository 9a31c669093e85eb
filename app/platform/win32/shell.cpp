// The shell: targets go to the URL protocol handler through rundll32, hidden
// and not waited for; the program is started again by its own file; command
// scripts run in the background through cmd's "start /b", with no window.
#include <windows.h>

#include "app/platform/win32/backend.h"
#include "app/platform/win32/wide.h"
#include "base/statefile.h"

namespace tarnel::platform::win32 {

namespace {

// Starts command_line (program first) hidden, without waiting for it; with
// no_window, a console program gets no console window either.
base::Error start_hidden(const std::wstring& program, std::wstring command_line, bool hidden, bool no_window = false) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  if (hidden) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | (no_window ? CREATE_NO_WINDOW : 0);
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si,
                      &pi))
    return win_error("start " + narrow(program), GetLastError());
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

std::filesystem::path system_program(const wchar_t* name) {
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::filesystem::path(std::wstring(sys, n)) / name;
}

class Win32Shell final : public Shell {
 public:
  explicit Win32Shell(std::filesystem::path opener) : opener_(std::move(opener)) {}

  base::Error open(const std::string& target) override {
    std::filesystem::path opener = opener_.empty() ? system_program(L"rundll32.exe") : opener_;
    if (opener.empty()) return win_error("find the system folder", GetLastError());
    std::wstring line = quote_argument(L"rundll32.exe") + L" " + quote_argument(L"url.dll,FileProtocolHandler") +
                        L" " + quote_argument(wide(target));
    return start_hidden(opener.wstring(), std::move(line), true);
  }

  base::Error relaunch_self() override {
    auto path = program_path();
    if (!path.ok()) return path.error();
    return start_hidden(path->wstring(), quote_argument(path->wstring()), false);
  }

  base::Result<std::filesystem::path> program_path() override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
      if (n == 0) return win_error("find the program file", GetLastError());
      if (n < buf.size()) return std::filesystem::path(buf.substr(0, n));
      if (buf.size() >= 32768) return win_error("find the program file", ERROR_INSUFFICIENT_BUFFER);
      buf.resize(buf.size() * 2);
    }
  }

  // cmd /c start /b "" SCRIPT: the script runs on in the background, in the
  // windowless console this cmd was given, after this cmd (and the program)
  // have ended.
  base::Error start_script(const std::filesystem::path& path) override {
    const std::filesystem::path cmd = system_program(L"cmd.exe");
    if (cmd.empty()) return win_error("find the system folder", GetLastError());
    // Quoted whatever it holds ("&" and "^" are literal inside quotes); no
    // Windows name holds a double quote.
    std::wstring line = L"cmd.exe /c start /b \"\" \"" + path.wstring() + L"\"";
    return start_hidden(cmd.wstring(), std::move(line), true, true);
  }

  base::Result<std::filesystem::path> temp_dir() override {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH + 1) return win_error("find the temporary folder", GetLastError());
    std::filesystem::path dir = std::filesystem::path(std::wstring(buf, n)) / kStateFolderName;
    if (auto err = base::make_private_dir(dir)) return err;
    auto r = base::ensure_private(dir, true);
    if (!r.ok()) return r.error();
    return dir;
  }

 private:
  std::filesystem::path opener_;
};

}  // namespace

std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::unique_ptr<Shell> make_shell(std::filesystem::path opener) { return std::make_unique<Win32Shell>(std::move(opener)); }

}  // namespace tarnel::platform::win32
