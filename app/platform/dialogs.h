// The three native dialogs. Each is modal, runs on the window thread and
// returns when the user closes it. owner may be null (before the main window
// exists).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarnel::platform {

class Window;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A message with the error icon and one OK button.
  virtual void error(Window* owner, const std::string& title, const std::string& instruction,
                     const std::string& content) = 0;
  // A question with the warning icon and Yes and No; true only for Yes.
  virtual bool confirm(Window* owner, const std::string& title, const std::string& instruction,
                       const std::string& content) = 0;
  // The system's folder picker; nothing when cancelled or when no file-system
  // path came back.
  virtual std::optional<std::filesystem::path> pick_folder(Window* owner, const std::string& title) = 0;
};

}  // namespace tarnel::platform
