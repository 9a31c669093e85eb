// The Windows backend's platform: the web-view window and the Win32
// facilities of this folder. The tray and the hotkey take their messages on a
// hidden window of their own on the window thread, so the web-view window's
// procedure stays its own.
#include "app/platform/win32/backend.h"

namespace tarnel::platform {

namespace {

class Win32Platform final : public Platform {
 public:
  Win32Platform()
      : tray_(win32::make_tray()),
        hotkey_(win32::make_hotkey()),
        instance_(win32::make_single_instance()),
        shell_(win32::make_shell()),
        autostart_(win32::make_autostart([s = shell_.get()] { return s->program_path(); })),
        dialogs_(win32::make_dialogs()),
        clipboard_(win32::make_clipboard()) {}

  base::Result<std::unique_ptr<Window>> create_window(const WindowOptions& options) override {
    return win32::create_window(options);
  }
  Tray& tray() override { return *tray_; }
  Hotkey& hotkey() override { return *hotkey_; }
  SingleInstance& single_instance() override { return *instance_; }
  Autostart& autostart() override { return *autostart_; }
  Dialogs& dialogs() override { return *dialogs_; }
  Shell& shell() override { return *shell_; }
  Clipboard& clipboard() override { return *clipboard_; }

 private:
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<Hotkey> hotkey_;
  std::unique_ptr<SingleInstance> instance_;
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<Autostart> autostart_;
  std::unique_ptr<Dialogs> dialogs_;
  std::unique_ptr<Clipboard> clipboard_;
};

}  // namespace

base::Result<std::unique_ptr<Platform>> make_platform() {
  return std::unique_ptr<Platform>(std::make_unique<Win32Platform>());
}

}  // namespace tarnel::platform
