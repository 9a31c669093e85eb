// The XDG autostart entry that starts the program at login, hidden in the tray:
//
//   [Desktop Entry]
//   Type=Application
//   Name=QX Tarnel
//   Exec="/opt/QX Tarnel/qxtarnel" --startup
//   ...
//
// Its file is "$XDG_CONFIG_HOME/autostart/OrvaneTarnel.desktop".
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace tarnel::platform::gtk {

inline constexpr const char* kAutostartFileName = "OrvaneTarnel.desktop";

// The Exec value for program: the path as one quoted argument (the double
// quote, backtick, dollar and backslash escaped with a backslash, % doubled),
// then " --startup", with the value's own escapes applied on top (each
// backslash doubled). Fails for a path that holds a control
// character, which an Exec line can't carry.
base::Result<std::string> autostart_exec(const std::filesystem::path& program);
// The whole file for program.
base::Result<std::string> autostart_entry(const std::filesystem::path& program);

}  // namespace tarnel::platform::gtk
