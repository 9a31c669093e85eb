/*
 * Assembles the Linux platform. make_platform starts GTK and fails when there is no display.
 * GtkPlatform builds each service once and hands out references that live as long as it does.
 */
#include "app/platform/gtk/backend.h"

namespace tarnel::platform {

namespace {

class GtkPlatform final : public Platform {
 public:
  // Members initialise in declaration order, so shell_ already exists when autostart_ captures its
  // raw pointer. The program path is requested only when autostart is turned on.
  GtkPlatform()
      : tray_(gtk::make_tray()),
        hotkey_(gtk::make_hotkey()),
        shell_(gtk::make_shell()),
        autostart_(gtk::make_autostart([s = shell_.get()] { return s->program_path(); })),
        dialogs_(gtk::make_dialogs()),
        clipboard_(gtk::make_clipboard()) {
    auto dir = gtk::runtime_dir();
    // Without a usable runtime folder the single instance gets an empty path rather than failing
    // construction.
    instance_ = gtk::make_single_instance(dir.ok() ? *dir : std::filesystem::path());
  }

  base::Result<std::unique_ptr<Window>> create_window(const WindowOptions& options) override {
    return gtk::create_gtk_window(options);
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
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<Autostart> autostart_;
  std::unique_ptr<Dialogs> dialogs_;
  std::unique_ptr<Clipboard> clipboard_;
  std::unique_ptr<SingleInstance> instance_;
};

}  // namespace

base::Result<std::unique_ptr<Platform>> make_platform() {
  if (!gtk_init_check(nullptr, nullptr)) return base::Error::make("no display to open windows on");
  return std::unique_ptr<Platform>(std::make_unique<GtkPlatform>());
}

}  // namespace tarnel::platform
