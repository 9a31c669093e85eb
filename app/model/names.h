// The naming rules of the program's own records: the display name of a shared
// folder, the connecting code as the user typed it, and fresh ids.
#pragma once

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

}  // namespace tarnel::app
