#!/usr/bin/env bash
# Makes docs/screenshot-windows.png: korvix-fwloader.exe from the Windows build, under Wine in
# Xvfb, after it found the simulated device on COM7. The same run as the windows_window test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

"$root/scripts/setup.sh" --display
"$root/scripts/build-windows.sh" "$build/windows"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target korvix-simdevice >/dev/null
"$root/tests/windows/windows-tests.sh" window "$build/windows" \
    "$build/tools/simulator/korvix-simdevice" "$root/docs/screenshot-windows.png"
