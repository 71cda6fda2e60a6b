# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads, so
# std::thread and std::mutex work as on Linux).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-ranlib CACHE FILEPATH "")

# The dependency prefix (scripts/setup-windows) is searched before the
# compiler's own sysroot; nothing of the Linux host is ever picked up.
if(NOT ZENTRIK_WIN_PREFIX AND DEFINED ENV{ZENTRIK_WIN_PREFIX})
  set(ZENTRIK_WIN_PREFIX "$ENV{ZENTRIK_WIN_PREFIX}")
endif()
if(NOT ZENTRIK_WIN_PREFIX)
  message(FATAL_ERROR "ZENTRIK_WIN_PREFIX is not set: scripts/setup-windows builds the dependencies and prints it")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZENTRIK_WIN_PREFIX)
set(CMAKE_FIND_ROOT_PATH ${ZENTRIK_WIN_PREFIX} /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${ZENTRIK_WIN_PREFIX}/lib/pkgconfig:${ZENTRIK_WIN_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# Programs of the build (the generator, the test listing) run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/windows/wine-run;${ZENTRIK_WIN_PREFIX}")
