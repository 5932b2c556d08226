#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the loader need, when they
# are missing. Idempotent and quiet when everything is there.
#   scripts/setup.sh            what building and running the loader need (the run command)
#   scripts/setup.sh --test     also what the tests need (the test command): the format check,
#                               the fixtures' tools, the fuzzer, MinGW and Wine, the packaging
#                               tools
#   scripts/setup.sh --display  also a virtual X server and the screenshot tools (Xvfb)
# The options can be combined.
set -euo pipefail

packages=(
    cmake make g++ pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-serialport-dev libgl-dev fonts-dejavu-core
    # The window's English catalogue (Qt Linguist's CMake package, lupdate and lrelease) and
    # Qt's own German and English catalogues, compiled into the program.
    qt6-tools-dev qt6-l10n-tools qt6-translations-l10n
    # korvix-flash's manual page, made from its --help.
    help2man
)
for option in "$@"; do
    case "$option" in
    --test)
        packages+=(
            clang-format gputils srecord python3 python3-intelhex
            # korvix-flash's --json checked against its schema.
            python3-jsonschema
            clang-14 libclang-rt-14-dev
            g++-mingw-w64-x86-64 wine64 ninja-build xvfb xdotool imagemagick
            desktop-file-utils appstream lintian dpkg-dev file shared-mime-info libglib2.0-bin
            nsis
        )
        ;;
    # fonts-wine: the fonts Wine draws title bars and dialogs with (the Windows screenshot).
    --display) packages+=(xvfb xauth xdotool x11-utils x11-apps imagemagick fonts-wine) ;;
    *)
        echo "usage: scripts/setup.sh [--test] [--display]" >&2
        exit 1
        ;;
    esac
done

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
optional=(g++-mingw-w64-x86-64 wine64 xvfb xdotool imagemagick nsis)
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
