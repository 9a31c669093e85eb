// The program's version, set once by the build from the project's version.
#pragma once

#include <string_view>

namespace base {

inline constexpr std::string_view kVersion = TARNEL_VERSION;

}  // namespace base
