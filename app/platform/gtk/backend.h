// The Linux backend: GTK 3 and WebKitGTK 4.1 for the window, an Ayatana
// application indicator for the tray, desktop notifications over D-Bus for the
// balloons, an X11 key grab for the hotkey, a locked file and a Unix socket in
// the runtime folder for the single instance, an XDG autostart entry, GTK's
// dialogs and xdg-open. Internal to the backend; the program sees platform.h.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/platform/platform.h"

namespace tarnel::platform::gtk {

// The user's runtime folder for the program: $XDG_RUNTIME_DIR/OrvaneTarnel, or
// /tmp/OrvaneTarnel-<uid> without one; created owner-only (0700) and refused
// when someone else owns it.
base::Result<std::filesystem::path> runtime_dir();

// The GtkWindow behind one of this backend's windows; null for any other.
GtkWindow* gtk_window_of(Window* w);

base::Result<std::unique_ptr<Window>> create_gtk_window(const WindowOptions& options);
std::unique_ptr<Tray> make_tray();
// text as a notification's body: the notification service reads the body as
// markup (tags, entities), so "&", "<" and ">" are written as entities and the
// text shows as it is. The title is plain text to the service and goes as it is.
std::string notification_body(std::string_view text);
std::unique_ptr<Hotkey> make_hotkey();
std::unique_ptr<SingleInstance> make_single_instance(std::filesystem::path dir);
std::unique_ptr<Autostart> make_autostart(std::function<base::Result<std::filesystem::path>()> program);
std::unique_ptr<Dialogs> make_dialogs();
std::unique_ptr<Shell> make_shell();
// The CLIPBOARD selection; made on the GTK thread.
std::unique_ptr<Clipboard> make_clipboard();

// A pixbuf of image (a new reference), or null when it is empty.
GdkPixbuf* pixbuf_of(const Image& image);

}  // namespace tarnel::platform::gtk
