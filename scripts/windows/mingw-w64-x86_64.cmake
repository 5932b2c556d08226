# CMake toolchain for 64-bit Windows with Debian's MinGW-w64. The POSIX-threads compilers are
# used on purpose: the win32-threads ones have no std::thread or std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVIX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVIX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVIX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVIX_MINGW_TRIPLE}-windres)

# Headers and libraries come from the MinGW sysroot (and what Qt's toolchain adds), never from
# the Linux system; build tools are the host's.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${KORVIX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
