// The tray's built-in pictures: "tray/status.png" (the status icon's picture,
// on which the dot is drawn) and "tray/icon.png" (the program's icon), each
// 256 × 256 with transparency. An unknown name gives an empty view.
#pragma once

#include <string_view>

namespace tarnel::app {

std::string_view tray_picture(std::string_view name);

}  // namespace tarnel::app
