#!/bin/bash
# Builds the Win32 serial line with MinGW and runs its test program under Wine, against
# pseudo-terminals linked into a private Wine prefix as COM ports.
#
#   run-wine-test.sh <work dir> [<simulated device program>]
#
# The work dir keeps the prefix between runs (the first wineboot takes a while). Without a
# simulated device program, linepeer.py plays the device for the exchanges.
# Exit status: 0 passed, 77 skipped (no Wine, MinGW compiler or python3), anything else failed.

set -u -o pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
work=${1:?usage: run-wine-test.sh <work dir> [<simulated device program>]}
simulator=${2:-}
version_reply=0Kx1030
skip_status=77

# KORVIX_WINE64 and KORVIX_MINGW_CXX name other tools (or none, to see the skip).
python=/usr/bin/python3
if [ -n "${KORVIX_WINE64+set}" ]; then
    wine=$KORVIX_WINE64
else
    wine=/usr/lib/wine/wine64
    [ -x "$wine" ] || wine=$(command -v wine64 || true)
fi
compiler=${KORVIX_MINGW_CXX-$(command -v x86_64-w64-mingw32-g++ || true)}
[ -n "$wine" ] && [ ! -x "$wine" ] && wine=
[ -n "$compiler" ] && ! command -v "$compiler" >/dev/null && compiler=
if [ -z "$wine" ]; then
    echo "SKIP: wine64 is not installed (Debian package wine64); the Win32 serial line is untested"
    exit $skip_status
fi
if [ ! -x "$python" ]; then
    echo "SKIP: $python is not installed; the pseudo-terminal peer needs it"
    exit $skip_status
fi
if [ -z "$compiler" ]; then
    echo "SKIP: x86_64-w64-mingw32-g++ is not installed (Debian package g++-mingw-w64-x86-64)"
    exit $skip_status
fi
wineserver=$(dirname "$wine")/wineserver64
[ -x "$wineserver" ] || wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)

mkdir -p "$work" || exit 1
work=$(cd "$work" && pwd)
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
# No Mono or Gecko installer prompts while the prefix is made; nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

peer_pid=
cleanup() {
    if [ -n "$peer_pid" ]; then
        kill "$peer_pid" 2>/dev/null
        wait "$peer_pid" 2>/dev/null
    fi
    # Our private wineserver leaves by itself shortly after its last program.
    [ -n "$wineserver" ] && timeout 30 "$wineserver" -w 2>/dev/null
}
trap cleanup EXIT

# --- build ---------------------------------------------------------------------------------
program=$work/wineserialtest.exe
sources=("$source_dir/serial/serialline.cpp" "$source_dir/serial/serialline_win32.cpp"
    "$here/wineserialtest.cpp")
rebuild=no
[ -f "$program" ] || rebuild=yes
for file in "${sources[@]}" "$source_dir/serial/serialline.h"; do
    [ "$file" -nt "$program" ] && rebuild=yes
done
if [ $rebuild = yes ]; then
    echo "building $program"
    # Static, so that the prefix needs no MinGW runtime DLLs.
    "$compiler" -std=c++17 -Wall -Wextra -O2 -static -I"$source_dir/serial" "${sources[@]}" \
        -o "$program" || { echo "FAIL: the Win32 serial line does not build with MinGW"; exit 1; }
fi

# --- the Wine prefix -----------------------------------------------------------------------
# A server of our own whose output cannot end up in the test log; it stays 2 s after the last
# program, so the runs below share it.
if [ -n "$wineserver" ]; then
    "$wineserver" -p2 </dev/null >>"$work/wineserver.log" 2>&1
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "creating the Wine prefix $WINEPREFIX (the first time takes a while)"
    if ! timeout 600 "$wine" wineboot --init </dev/null >"$work/wineboot.log" 2>&1; then
        echo "FAIL: wineboot could not create the prefix; see $work/wineboot.log"
        exit 1
    fi
fi
dosdevices=$WINEPREFIX/dosdevices
: >"$work/com14-file"
ln -sfn /dev/null "$dosdevices/com13"
ln -sfn "$work/com14-file" "$dosdevices/com14"
rm -f "$dosdevices/com8" "$dosdevices/com33"

# start_peer <label> <output file> <command...>: starts a program that prints "PORT <path>"
# and links that path as COM7 and COM12.
start_peer() {
    local label=$1 output=$2
    shift 2
    "$@" >"$output" 2>&1 </dev/null &
    peer_pid=$!
    local port=
    for _ in $(seq 100); do
        port=$(sed -n 's/^PORT //p' "$output" | head -n 1)
        [ -n "$port" ] && break
        kill -0 "$peer_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$port" ]; then
        echo "FAIL: $label printed no PORT line:"
        cat "$output"
        stop_peer
        return 1
    fi
    ln -sfn "$port" "$dosdevices/com7"
    ln -sfn "$port" "$dosdevices/com12"
    echo "INFO COM7 and COM12 are $port ($label)"
}

stop_peer() {
    kill "$peer_pid" 2>/dev/null
    wait "$peer_pid" 2>/dev/null
    peer_pid=
}

run_program() {
    (cd "$work" && timeout 300 "$wine" "$program" "$@" </dev/null 2>&1) | tr -d '\r'
}

failed=0

# --- the line itself, against the command peer -----------------------------------------------
echo "== line checks against linepeer.py"
if start_peer linepeer.py "$work/linepeer.out" \
    "$python" "$here/linepeer.py" --log "$work/linepeer.log"; then
    run_program line || failed=1
    stop_peer
else
    failed=1
fi

# --- the two exchanges, against the simulated device -------------------------------------------
device_log=$work/device.log
memory_dump=$work/device-memory.bin
rm -f "$memory_dump"
if [ -n "$simulator" ] && [ -x "$simulator" ]; then
    echo "== device exchanges against $(basename "$simulator")"
    # Paced like the real line, so replies trickle in and every read takes part of them.
    start_peer "$(basename "$simulator")" "$device_log" \
        "$simulator" --baud 9600 --version-reply "$version_reply" --dump-bin "$memory_dump" \
        || failed=1
else
    echo "== device exchanges against linepeer.py --mode device (no simulated device program)"
    start_peer "linepeer.py --mode device" "$work/devicepeer.out" \
        "$python" "$here/linepeer.py" --mode device --version-reply "$version_reply" \
        --log "$device_log" --dump-bin "$memory_dump" || failed=1
fi
if [ -n "$peer_pid" ]; then
    run_program device "$version_reply" | tee "$work/device.out" || failed=1
    sleep 0.5 # let the device take the end marker before it is stopped
    stop_peer  # and so writes its memory dump
    # What the device stored must be what the program sent, frame for frame.
    grep -q '^FRAME ' "$work/device.out" || { echo "FAIL no frames were sent"; failed=1; }
    while read -r _ address data; do
        stored=$(od -An -tx1 -v -j $((address)) -N 64 "$memory_dump" 2>/dev/null | tr -d ' \n')
        if [ "$stored" = "$data" ]; then
            echo "PASS the device stored frame $address unchanged"
        else
            echo "FAIL the device stored ${stored:-nothing} for frame $address"
            failed=1
        fi
    done < <(grep '^FRAME ' "$work/device.out")
    if grep -q 'end-marker' "$device_log"; then
        echo "PASS the device saw the end marker FF FF"
    else
        echo "FAIL the device did not see the end marker"
        failed=1
    fi
fi

if [ $failed -ne 0 ]; then
    echo "FAILED: the Win32 serial line under Wine; logs are in $work"
    exit 1
fi
echo "PASSED: the Win32 serial line under Wine"
