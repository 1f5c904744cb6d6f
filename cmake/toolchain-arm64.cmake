# Cross build for Debian arm64 (64-bit ARM, ARMv8-A): cmake --toolchain cmake/toolchain-arm64.cmake
# -DZIVUZI_SYSROOT=$(scripts/arm-root arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(_zivuzi_triplet aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
