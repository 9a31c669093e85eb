// The program's version, set once by the build from the project's version, and
// the build id (the build setting TARNEL_BUILD_ID), shown only in the start-up
// log line.
#pragma once

#include <string_view>

namespace base {

inline constexpr std::string_view kVersion = TARNEL_VERSION;
inline constexpr std::string_view kBuildId = TARNEL_BUILD_ID;

}  // namespace base
