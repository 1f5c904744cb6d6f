# Cross build for Debian armhf (32-bit ARM, ARMv7-A with VFPv3-D16 and Thumb-2, hard-float: the
# compiler's defaults are Debian's baseline; ARMv6 boards cannot run it):
# cmake --toolchain cmake/toolchain-armhf.cmake -DZIVUZI_SYSROOT=$(scripts/arm-root armhf).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(_zivuzi_triplet arm-linux-gnueabihf)
# GCC notes that the passing of some arguments changed in GCC 7.1: nothing here links code built
# by an older GCC.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)

