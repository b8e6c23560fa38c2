# Compiler settings shared by every target of the project.

# Our own code builds with warnings as errors; third-party headers come in as
# system includes, so their warnings never stop the build.
set(DS_WARNING_FLAGS
    -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wformat-security
    -Wnon-virtual-dtor -Wcast-align -Wnull-dereference -Wdouble-promotion
    -Werror)

# GCC's flow analysis gives false maybe-uninitialized reports inside standard
# headers once sanitizer instrumentation is on; the plain build keeps it.
if(DS_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND DS_WARNING_FLAGS -Wno-maybe-uninitialized)
endif()

# GCC on ARM notes that the passing of some types changed in GCC 7 (-Wpsabi);
# it concerns code built with GCC 6 and older, which nothing here links.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|aarch64)" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND DS_WARNING_FLAGS -Wno-psabi)
endif()

function(ds_target_warnings target)
    target_compile_options(${target} PRIVATE ${DS_WARNING_FLAGS})
endfunction()

# Everything is hidden unless a declaration says otherwise; the shared library
# additionally filters its dynamic symbol table through a version script.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

if(DS_SANITIZE STREQUAL "asan")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(DS_SANITIZE STREQUAL "tsan")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(DS_SANITIZE STREQUAL "fuzz")
    # libFuzzer's coverage on every target; only the fuzzer links its main.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(NOT DS_SANITIZE STREQUAL "")
    message(FATAL_ERROR "DS_SANITIZE must be empty, 'asan', 'tsan' or 'fuzz', not '${DS_SANITIZE}'")
endif()

# The record holds doubles truncated to integers, so one rounding more or less
# changes it. Compilers fuse a*b+c into one multiply-add where the target has
# one (AArch64, x86-64 beyond its baseline, clang by default), and the fused
# result is rounded once instead of twice: contraction is off for our code so
# the record depends on the input alone, the same on every architecture.
add_compile_options(-ffp-contract=off)

# 32-bit targets: readdir fails with EOVERFLOW on file systems with 64-bit
# directory cookies (ext4, XFS, overlayfs), and stat and off_t would cut
# large files, unless the 64-bit file interfaces are used.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    add_compile_definitions(_FILE_OFFSET_BITS=64)
endif()
