// The operating system as the desktop program sees it: one object that makes
// the window and hands out the other facilities. The backend is chosen by the
// build (gtk/ on Linux, win32/ on Windows); fake/ holds the one tests use.
//
// Threads: make_platform and create_window run on the thread that becomes the
// window thread (the main thread). The facilities live as long as the platform.
#pragma once

#include <filesystem>
#include <memory>

#include "app/platform/autostart.h"
#include "app/platform/clipboard.h"
#include "app/platform/dialogs.h"
#include "app/platform/hotkey.h"
#include "app/platform/shell.h"
#include "app/platform/single_instance.h"
#include "app/platform/tray.h"
#include "app/platform/window.h"
#include "base/result.h"

namespace tarnel::platform {

// The folder name the program's state lives in, inside the per-user
// configuration folder.
inline constexpr const char* kStateFolderName = "OrvaneTarnel";

class Platform {
 public:
  virtual ~Platform() = default;
  virtual base::Result<std::unique_ptr<Window>> create_window(const WindowOptions& options) = 0;
  virtual Tray& tray() = 0;
  virtual Hotkey& hotkey() = 0;
  virtual SingleInstance& single_instance() = 0;
  virtual Autostart& autostart() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Shell& shell() = 0;
  virtual Clipboard& clipboard() = 0;
};

// The build's backend. Fails when the system has no display to show windows on.
base::Result<std::unique_ptr<Platform>> make_platform();

// The per-user configuration folder joined with "OrvaneTarnel" ($XDG_CONFIG_HOME,
// else ~/.config, on Linux; the roaming application-data folder on Windows);
// the home folder joined with it when the system gives no configuration
// folder. Not created here.
base::Result<std::filesystem::path> real_state_dir();

}  // namespace tarnel::platform
