# 64-bit ARM (arm64-v8a class: ARMv8-A, NEON is part of the base), Debian arm64.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake ...
set(DS_CROSS_TRIPLET aarch64-linux-gnu)
set(DS_CROSS_PROCESSOR aarch64)
set(DS_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/DebianMultiarch.cmake)
