# Shared part of the Debian multiarch cross toolchains: the caller sets
# DS_CROSS_TRIPLET, DS_CROSS_PROCESSOR and DS_CROSS_QEMU, then includes this.
# Libraries and headers of the target come from the target's -dev packages
# (dpkg --add-architecture, apt-get install libfoo-dev:<arch>), so everything
# lives under /usr with the triplet as the library directory.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${DS_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${DS_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${DS_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DS_CROSS_TRIPLET}-g++)

# Find the target's libraries in /usr/lib/<triplet> and never the host's:
# the host's library directories hold x86-64 files of the same names.
set(CMAKE_FIND_ROOT_PATH /usr/${DS_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH
    /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/cmake /usr/include/x86_64-linux-gnu)

# pkg-config reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${DS_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_EXECUTABLE /usr/bin/pkg-config CACHE FILEPATH "pkg-config")

# Test programs and the tools the tests start run under qemu-user; the
# target's dynamic loader and libraries are installed in the host's root by
# multiarch, so no sysroot option is needed.
find_program(DS_CROSS_QEMU_PATH ${DS_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${DS_CROSS_QEMU_PATH})
