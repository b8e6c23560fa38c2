# 32-bit ARM (armeabi-v7a class: ARMv7-A, NEON, hard-float), Debian armhf.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf-linux-gnueabihf.cmake ...
set(DS_CROSS_TRIPLET arm-linux-gnueabihf)
set(DS_CROSS_PROCESSOR armv7-a)
set(DS_CROSS_QEMU qemu-arm)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=neon -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=neon -mfloat-abi=hard")
include(${CMAKE_CURRENT_LIST_DIR}/DebianMultiarch.cmake)
