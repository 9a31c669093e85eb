// The naming rules of the program's own records: the display name of a shared
// folder, the connecting code as the user typed it, and fresh ids.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace tarnel::app {

// The code trimmed of surrounding white space, every "-", blank and tab
// removed; the case is kept.
std::string normalize_connecting_code(std::string_view code);

// A folder's name from its path: "C drive" for a drive ("C:", "c:\", "1:/",
// any one character before the colon), else the path's last element with
// separators trimmed, else "Shared folder" (for an empty or "." result).
std::string share_display_name(std::string_view path);

// 9 random bytes in URL-safe base64 (12 characters): the ids of folders and
// of the Junk Yard's items.
std::string new_id();

// The names given out in one folder, compared with the letters A to Z in
// either case alike (as a Windows or Mac disk compares them): the first of a
// name keeps it, each later one gets the first free "stem (2).ext",
// "stem (3).ext", … (the extension from the last "." that is not the
// name's first character).
class UniqueNames {
 public:
  // The name to save under, which is from then on taken.
  std::string take(std::string_view name);
  bool taken(std::string_view name) const;

 private:
  std::set<std::string> folded_;
};

}  // namespace tarnel::app
