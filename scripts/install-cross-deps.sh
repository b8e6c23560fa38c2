#!/usr/bin/env bash
# Installs what a cross build for one ARM target and its run under qemu-user
# need: the target architecture in dpkg, Debian's cross compiler, qemu-user
# and the target's -dev packages (multiarch, next to the host's).
#   scripts/install-cross-deps.sh armhf|arm64
# Does nothing when everything is present; as a user other than root it
# prints what is missing instead.
set -euo pipefail

arch=${1:?usage: $0 armhf|arm64}
case "$arch" in
    armhf) triplet=arm-linux-gnueabihf ;;
    arm64) triplet=aarch64-linux-gnu ;;
    *) echo "unknown target architecture: $arch" >&2; exit 2 ;;
esac

host_packages=(g++-"$triplet" qemu-user pkg-config)
# The same libraries the native build links, for the target. Header-only
# packages (JSON, CLI11) are architecture-independent and come from
# install-deps.sh.
target_packages=(
    libgtest-dev libgmock-dev
    libopencv-core-dev libopencv-imgproc-dev libopencv-video-dev
    libavcodec-dev libavformat-dev libavutil-dev libswscale-dev
    libpng-dev
)

have_arch=0
[[ "$(dpkg --print-architecture)" == "$arch" ]] && have_arch=1
dpkg --print-foreign-architectures | grep -qx "$arch" && have_arch=1

missing=()
for pkg in "${host_packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
for pkg in "${target_packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg:$arch" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg:$arch")
done

[[ $have_arch -eq 1 && ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
    echo "missing for the $arch build: ${missing[*]}" >&2
    echo "install them with:" >&2
    [[ $have_arch -eq 1 ]] || echo "  sudo dpkg --add-architecture $arch" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -o DPkg::Lock::Timeout=600 "$@"; }

if [[ $have_arch -eq 0 ]]; then
    echo "adding the $arch architecture to dpkg"
    dpkg --add-architecture "$arch"
fi
apt_get update -qq

# A multiarch library ("Multi-Arch: same") must have one version for every
# architecture it is installed for, and the target's comes from today's
# archive. Host copies that are behind it are upgraded first (nothing else of
# the host changes); apt would otherwise refuse the target's packages.
mapfile -t upgradable < <(apt list --upgradable 2>/dev/null | sed -n 's|^\([^/]*\)/.*|\1|p')
same=()
for pkg in "${upgradable[@]}"; do
    [[ "$pkg" == *:* ]] && continue
    [[ "$(dpkg-query -W -f='${Multi-Arch}' "$pkg" 2>/dev/null || true)" == same ]] && same+=("$pkg")
done
if [[ ${#same[@]} -gt 0 ]]; then
    echo "upgrading host multiarch packages to the archive's version: ${same[*]}"
    apt_get install -y -qq --no-install-recommends --only-upgrade "${same[@]}"
fi

echo "installing for $arch: ${missing[*]}"
apt_get install -y -qq --no-install-recommends "${missing[@]}"
