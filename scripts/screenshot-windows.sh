#!/usr/bin/env bash
# Makes docs/screenshot-windows.png: korvix-fwloader.exe from the Windows build, under Wine in
# Xvfb, after it found the simulated device on COM7. The same run as the windows_window test,
# inside Wine's own desktop, so that the picture shows the title bar with the window's icon.
#   scripts/screenshot-windows.sh [windows-build-dir]      (default: build/windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
windows_build=${1:-$build/windows}

"$root/scripts/setup.sh" --display
"$root/scripts/build-windows.sh" "$windows_build"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target korvix-simdevice >/dev/null
# The title bar's buttons are glyphs of Marlett, and Windows' dialog font is Tahoma: Debian's
# fonts-wine has both, but this Wine does not find them by itself.
"$root/scripts/windows/wine-run.sh" --prefix "$windows_build/wine-prefix" cmd /c exit \
    >/dev/null 2>&1
cp /usr/share/wine/fonts/marlett.ttf /usr/share/wine/fonts/tahoma*.ttf \
    "$windows_build/wine-prefix/drive_c/windows/Fonts/"
KORVIX_WINE_DESKTOP=480x260 "$root/tests/windows/windows-tests.sh" window "$windows_build" \
    "$build/tools/simulator/korvix-simdevice" "$root/docs/screenshot-windows.png"
