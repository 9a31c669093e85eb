# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (POSIX threads).
# The libraries Debian packages only for Linux come from scripts/setup-windows,
# built into a per-user prefix: pass it as TARNEL_WIN_PREFIX
# (bash scripts/setup-windows --prefix prints it). Test executables run under
# wine64 through CMake's cross-compiling emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(tarnel_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${tarnel_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tarnel_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${tarnel_triplet}-windres)

set(TARNEL_WIN_PREFIX "$ENV{TARNEL_WIN_PREFIX}" CACHE PATH "Prefix of the Windows dependency build")
if(NOT TARNEL_WIN_PREFIX OR NOT EXISTS "${TARNEL_WIN_PREFIX}/lib")
  message(FATAL_ERROR "TARNEL_WIN_PREFIX must name the prefix made by scripts/setup-windows")
endif()
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNEL_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${tarnel_triplet} ${TARNEL_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the prefix, and static links take the private libraries too.
set(ENV{PKG_CONFIG_LIBDIR} "${TARNEL_WIN_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

# One self-contained executable each: no runtime DLLs to copy beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(TARNEL_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TARNEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARNEL_WINE})
endif()
