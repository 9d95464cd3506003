# The Windows program, cross-built with Debian's mingw-w64 compilers for KELTO_WINDOWS_ARCH: i686 (the
# release target) or x86_64 (the build whose tests run under Wine). The "-posix" compilers are the ones
# whose C++ library has std::mutex and std::thread (the tests' servers need them).
set(KELTO_WINDOWS_ARCH x86_64 CACHE STRING "Windows target: i686 or x86_64")
if(NOT KELTO_WINDOWS_ARCH MATCHES "^(i686|x86_64)$")
  message(FATAL_ERROR "KELTO_WINDOWS_ARCH must be i686 or x86_64, got '${KELTO_WINDOWS_ARCH}'")
endif()
# CMake's own compiler checks run in projects of their own, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELTO_WINDOWS_ARCH)
set(triple ${KELTO_WINDOWS_ARCH}-w64-mingw32)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${KELTO_WINDOWS_ARCH})
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Test programs run under Wine's 64-bit loader (ctest and test discovery use it). 32-bit programs cannot
# run on the build machines, so that build is checked, not run.
if(KELTO_WINDOWS_ARCH STREQUAL x86_64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
