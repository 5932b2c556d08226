#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the loader need, when they
# are missing. Idempotent and quiet when everything is there.
#   scripts/setup.sh            everything the build and the tests need
#   scripts/setup.sh --display  also what the run command needs without a desktop (Xvfb)
set -euo pipefail

packages=(
    cmake make g++ pkg-config clang-format
    qt6-base-dev qt6-base-dev-tools qt6-serialport-dev libgl-dev fonts-dejavu-core
    gputils srecord python3 python3-intelhex
    clang-14 libclang-rt-14-dev
    g++-mingw-w64-x86-64 wine64 ninja-build dpkg-dev xvfb xdotool imagemagick
)
if [[ "${1:-}" == "--display" ]]; then
    packages+=(xvfb xauth xdotool x11-utils x11-apps imagemagick)
fi

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then
    if command -v sudo >/dev/null; then
        sudo=(sudo)
    else
        echo "setup: missing packages, and no root rights to install them: ${missing[*]}" >&2
        exit 1
    fi
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
# The Windows cross toolchain and Wine only serve the Windows tests (the Win32 serial layer, the
# Windows build and its programs under Wine, in Xvfb); without them those tests skip, so a
# failure to get them is not fatal.
optional=(g++-mingw-w64-x86-64 wine64 xvfb xdotool imagemagick)
required=()
for package in "${missing[@]}"; do
    [[ " ${optional[*]} " == *" $package "* ]] || required+=("$package")
done
if [[ ${#required[@]} -gt 0 ]]; then
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${required[@]}" >/dev/null
fi
for package in "${optional[@]}"; do
    if [[ " ${missing[*]} " == *" $package "* ]]; then
        "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$package" >/dev/null \
            || echo "setup: could not install $package; the Win32 serial test will skip" >&2
    fi
done
