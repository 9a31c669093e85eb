/*
 * Builds the autostart desktop entry text. autostart_exec quotes the program path in two layers,
 * first as a shell-style argument and then with the value escapes. autostart_entry wraps the
 * result in fixed keys.
 */
#include "app/platform/gtk/desktop_entry.h"

namespace tarnel::platform::gtk {

base::Result<std::string> autostart_exec(const std::filesystem::path& program) {
  const std::string p = program.string();
  std::string quoted = "\"";
  for (char c : p) {
    // Bytes at 0x80 and above pass as they are, so UTF-8 paths survive; only bytes below 0x20 and
    // DEL fail.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return base::Error::make("autostart: the program path holds a control character");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted += "\" --startup";
  // The string escapes of the file format come on top of the quoting.
  std::string value;
  // For example, a dollar sign is first quoted to backslash-dollar, and here its backslash is
  // doubled, giving two backslashes before it.
  for (char c : quoted) {
    if (c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  return value;
}

base::Result<std::string> autostart_entry(const std::filesystem::path& program) {
  auto exec = autostart_exec(program);
  if (!exec.ok()) return exec.error();
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=QX Tarnel\n"
         "Comment=Starts QX Tarnel in the tray at login\n"
         "Exec=" + *exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace tarnel::platform::gtk
