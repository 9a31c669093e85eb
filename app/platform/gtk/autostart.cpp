/*
 * Manages an XDG autostart entry in the user config folder. enabled reports whether the entry file
 * can be read. set either removes the file or writes a fresh entry for the path the program
 * callback returns. The callback is consulted only when enabling, and the folder and file are
 * written private, the file atomically.
 */
#include <cerrno>

#include "app/platform/gtk/desktop_entry.h"
#include "app/platform/gtk/backend.h"
#include "base/statefile.h"
#include "os/os.h"

namespace tarnel::platform::gtk {

namespace {

class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(std::function<base::Result<std::filesystem::path>()> program)
      : program_(std::move(program)) {}

  bool enabled() override {
    auto p = entry_path();
    return p.ok() && base::read_file(*p).ok();
  }

  base::Error set(bool on) override {
    auto p = entry_path();
    if (!p.ok()) return base::wrap("autostart", p.error());
    if (!on) {
      std::error_code ec;
      std::filesystem::remove(*p, ec);
      // A missing file counts as already off, so turning autostart off twice succeeds.
      if (ec && ec.value() != ENOENT)
        return os::path_error("remove", *p, ec.value());
      return {};
    }
    auto prog = program_();
    if (!prog.ok()) return base::wrap("autostart", prog.error());
    auto text = autostart_entry(*prog);
    if (!text.ok()) return text.error();
    if (auto err = base::make_private_dir(p->parent_path())) return err;
    return base::write_private_atomic(*p, base::as_bytes(*text));
  }

 private:
  static base::Result<std::filesystem::path> entry_path() {
    auto cfg = os::user_config_dir();
    if (!cfg.ok()) return cfg.error();
    return *cfg / "autostart" / kAutostartFileName;
  }

  std::function<base::Result<std::filesystem::path>()> program_;
};

}  // namespace

std::unique_ptr<Autostart> make_autostart(std::function<base::Result<std::filesystem::path>()> program) {
  return std::make_unique<XdgAutostart>(std::move(program));
}

}  // namespace tarnel::platform::gtk
