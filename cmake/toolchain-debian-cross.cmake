# Cross build for a Debian architecture with Debian's cross compiler, against a Debian root of that
# architecture as the sysroot (scripts/arm-root makes one). Included by cmake/toolchain-<arch>.cmake,
# which sets _zivuzi_triplet and CMAKE_SYSTEM_PROCESSOR first. The root is given as ZIVUZI_SYSROOT
# (a cache variable, or the environment variable of that name).
set(CMAKE_SYSTEM_NAME Linux)

if(NOT ZIVUZI_SYSROOT AND DEFINED ENV{ZIVUZI_SYSROOT})
  set(ZIVUZI_SYSROOT $ENV{ZIVUZI_SYSROOT})
endif()
if(NOT ZIVUZI_SYSROOT OR NOT EXISTS ${ZIVUZI_SYSROOT}/usr/lib/${_zivuzi_triplet})
  message(FATAL_ERROR "ZIVUZI_SYSROOT must name a Debian root of ${_zivuzi_triplet} "
                      "(scripts/arm-root makes one), not '${ZIVUZI_SYSROOT}'")
endif()
set(ZIVUZI_SYSROOT ${ZIVUZI_SYSROOT} CACHE PATH "Debian root of the target architecture")
# try_compile projects read this file again and need the root too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIVUZI_SYSROOT)

set(CMAKE_C_COMPILER ${_zivuzi_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_zivuzi_triplet}-g++)
# The compiler keeps its own C library and C++ library headers first; the root's /usr/include
# and its libraries come after them (Debian's cross compilers search the sysroot's multiarch
# folders).
set(CMAKE_SYSROOT ${ZIVUZI_SYSROOT})
set(CMAKE_FIND_ROOT_PATH ${ZIVUZI_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${_zivuzi_triplet})

# pkg-config reads the root's .pc files only, and prefixes the root to what they name.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${ZIVUZI_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    "${ZIVUZI_SYSROOT}/usr/lib/${_zivuzi_triplet}/pkgconfig:${ZIVUZI_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The test programs run under qemu-user through tests/arm/in-emulation.sh, which gives qemu a
# prefix of the root's libraries alone: the whole root as qemu's prefix would hide this
# machine's /proc from them, so no emulator is set here for ctest.

# -O2 rather than CMake's -O3, as for the other release builds: GCC 12 reports false -Wrestrict
# and -Warray-bounds findings inside libstdc++'s string code at -O3.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Release flags")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Release flags")
