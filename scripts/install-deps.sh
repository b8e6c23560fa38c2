#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the benchmarks and the
# host tool need. Does nothing when all of them are present; as a user other
# than root it prints the command to run instead.
set -euo pipefail

packages=(
    cmake ninja-build g++ make pkg-config binutils
    libgtest-dev libgmock-dev libbenchmark-dev
    libopencv-core-dev libopencv-imgproc-dev libopencv-video-dev
    libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
    libyuv-dev libpng-dev ffmpeg time
    nlohmann-json3-dev libcli11-dev
    help2man  # the man page make install installs
    lomiri-wallpapers-20.04  # real photographs for the tracker tests
    mate-backgrounds opencv-doc  # more photographs, and real people walking (vtest.avi), for the sub-pixel clips
    clang libclang-rt-14-dev python3
    android-liblog-dev
)
# The ARM cross builds need more (the target architecture, cross compilers,
# qemu-user, the target's -dev packages): scripts/install-cross-deps.sh.

# Only this machine's own architecture counts: with a foreign architecture
# added for the ARM builds, a library may be installed for several, and
# dpkg-query then reports one status per architecture.
native=$(dpkg --print-architecture)
missing=()
for pkg in "${packages[@]}"; do
    dpkg-query -W -f='${Architecture} ${Status}\n' "$pkg" 2>/dev/null |
        grep -Eqx "($native|all) install ok installed" || missing+=("$pkg")
done

[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
