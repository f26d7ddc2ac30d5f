# Cross-builds the Windows (x64) form of sitedrop with Debian's mingw-w64, POSIX thread model
# (g++-mingw-w64-x86-64-posix), and runs the test programs under Wine.
#
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SITEDROP_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SITEDROP_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SITEDROP_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${SITEDROP_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${SITEDROP_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump for Windows binaries")

set(CMAKE_FIND_ROOT_PATH /usr/${SITEDROP_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes and the thread library go inside every binary, so that sitedrop.dll and the test
# programs need no DLL but the system's own (KERNEL32, msvcrt, ...). -static makes the linker take the
# static winpthread too, which the POSIX-model libstdc++ needs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest runs the .exe files under Wine.
find_program(SITEDROP_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(SITEDROP_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SITEDROP_WINE})
endif()
