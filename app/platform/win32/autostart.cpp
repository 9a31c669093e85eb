// Start at logon: the string value "OrvaneTarnel" under the current user's Run
// key, the program's quoted path and " --startup".
#include <windows.h>

#include "app/platform/win32/backend.h"
#include "app/platform/win32/wide.h"

namespace tarnel::platform::win32 {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class Win32Autostart final : public Autostart {
 public:
  explicit Win32Autostart(std::function<base::Result<std::filesystem::path>()> program)
      : program_(std::move(program)) {}

  bool enabled() override {
    HKEY key = nullptr;
    // With no Run key there is no autostart. The size query only checks that a string value of
    // that name exists, not that it points at this program.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    LSTATUS st = RegGetValueW(key, nullptr, kRunValueName, RRF_RT_REG_SZ, nullptr, nullptr, &size);
    RegCloseKey(key);
    return st == ERROR_SUCCESS;
  }

  base::Error set(bool on) override {
    HKEY key = nullptr;
    // RegCreateKeyExW opens the key, or creates it when it is absent, so set() works even where no
    // Run key exists yet.
    LSTATUS st = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (st != ERROR_SUCCESS) return win_error("open the Run key", DWORD(st));
    base::Error err;
    if (on) {
      auto path = program_();
      if (!path.ok()) {
        // When the path can't be had, nothing is written, but the key is still closed below.
        err = path.error();
      } else {
        std::wstring data = startup_command(*path);
        // The byte count includes the terminating null, as REG_SZ data expects.
        st = RegSetValueExW(key, kRunValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                            DWORD((data.size() + 1) * sizeof(wchar_t)));
        if (st != ERROR_SUCCESS) err = win_error("write the Run value", DWORD(st));
      }
    } else {
      st = RegDeleteValueW(key, kRunValueName);
      // Turning autostart off when it is already off is not an error: a missing value counts as
      // deleted.
      if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) err = win_error("delete the Run value", DWORD(st));
    }
    RegCloseKey(key);
    return err;
  }

 private:
  std::function<base::Result<std::filesystem::path>()> program_;
};

}  // namespace

std::wstring startup_command(const std::filesystem::path& program) {
  // The quotes keep a path with spaces as one argument; for example, C:\Program Files\T\t.exe
  // gives "C:\Program Files\T\t.exe" --startup.
  return L"\"" + program.wstring() + L"\" --startup";
}

std::unique_ptr<Autostart> make_autostart(std::function<base::Result<std::filesystem::path>()> program) {
  return std::make_unique<Win32Autostart>(std::move(program));
}

}  // namespace tarnel::platform::win32
