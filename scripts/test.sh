#!/usr/bin/env bash
# Builds everything and runs every test: the QtTest suites (offscreen, private settings), the
# Win32 serial layer under Wine (skipped without Wine/MinGW), and a short fuzzing run of the HEX
# reader (libFuzzer, ASan, UBSan).
#   scripts/test.sh [build-dir]        (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
# Keep the suites away from any display and from the user's own settings.
export QT_QPA_PLATFORM=offscreen
mkdir -p "$build"
export XDG_CONFIG_HOME="$(cd "$build" && pwd)/test-config"
ctest --test-dir "$build" --output-on-failure --timeout 600
echo "test: all passed"
