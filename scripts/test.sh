#!/usr/bin/env bash
# Builds everything and runs every test: the QtTest suites (offscreen, private settings), the
# Win32 serial layer under Wine, the Windows build under Wine (its suites, and the programs end
# to end against the simulated device; skipped without Wine/MinGW), a short fuzzing run of the
# HEX reader (libFuzzer, ASan, UBSan), and the install and Debian package checks. It installs the
# test tools first (scripts/setup.sh --test). The first run on a machine also builds Qt for
# Windows (scripts/build-qt-windows.sh, about 10 minutes on two quiet cores); later runs reuse it.
#   scripts/test.sh [build-dir]        (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

scripts/setup.sh --test
# The Windows build first: its Qt takes longer than any ctest entry may.
if command -v x86_64-w64-mingw32-g++-posix >/dev/null \
    && { [[ -x /usr/lib/wine/wine64 ]] || command -v wine64 >/dev/null; }; then
    scripts/build-windows.sh "$build/windows"
else
    echo "SKIP: the Windows build (no MinGW-w64 compiler or no Wine here)"
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
# Keep the suites away from any display and from the user's own settings.
export QT_QPA_PLATFORM=offscreen
mkdir -p "$build"
export XDG_CONFIG_HOME="$(cd "$build" && pwd)/test-config"
# The tools of the packaging check were installed above: a missing one is a fault here.
export KORVIX_PACKAGING_STRICT=1
ctest --test-dir "$build" --output-on-failure --timeout 600
echo "test: all passed"
