# Cross build for Windows x86-64 with MinGW-w64 (posix thread model, for std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_AR ${_mingw}-ar)
set(CMAKE_RANLIB ${_mingw}-ranlib)

# The MinGW libraries built by scripts/windows-deps (header-only JSON included) are searched
# beside MinGW's own; the host's /usr/include never is.
if(NOT ZIVUZI_WINDOWS_DEPS)
  set(ZIVUZI_WINDOWS_DEPS /var/cache/zivuzi/windows-deps/current)
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${_mingw} ${ZIVUZI_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained executables: the C and C++ runtimes and winpthreads are linked in, so nothing
# but system DLLs has to travel with the program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests and helpers run under Wine.
find_program(ZIVUZI_WINE wine)
if(ZIVUZI_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZIVUZI_WINE})
endif()

# -O2 rather than CMake's -O3: GCC 12 reports false -Wrestrict and -Warray-bounds findings inside
# libstdc++'s string code at -O3, which would fail a build with warnings as errors.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Release flags")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Release flags")
