#!/usr/bin/env bash
# Makes docs/screenshot.png: the loader after a completed write. Runs a whole session under
# Xvfb against the simulated device and drives it with xdotool like a person would: wait for
# the search, press "HEX-Datei", pick the sample firmware, press "Write Flash".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
out="$root/docs/screenshot.png"

"$root/scripts/setup.sh" --display
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target korvix-fwloader korvix-simdevice >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/images" "$work/korvixfw" "$work/config/VEZ"
cp "$root/app/images/fwloader.png" "$work/images/"
cp "$root/tools/samplefw/korvixdemo.hex" "$work/korvixfw/"
cd "$work"

"$build/tools/simulator/korvix-simdevice" --baud 9600 --flash-ms 2 \
    --expect-hex korvixfw/korvixdemo.hex >sim.out 2>sim.log &
pids+=($!)
for _ in $(seq 50); do grep -q '^PORT ' sim.out && break; sleep 0.1; done
port=$(sed -n 's/^PORT //p' sim.out)
{
    echo "[ports]"
    for i in $(seq 50); do
        if [[ $i -eq 7 ]]; then echo "COM7=$port"; else echo "COM$i=$work/no-device"; fi
    done
} >config/VEZ/Korvix.conf
export XDG_CONFIG_HOME="$work/config"
# The window's German texts, whatever the desktop is set to: the steps below look for them.
export LANGUAGE=de

# Xvfb picks a free display itself and tells its number, so no other display is ever driven.
Xvfb -displayfd 3 -screen 0 800x500x24 -nolisten tcp 3>display >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [[ -s display ]] && break; sleep 0.1; done
[[ -s display ]] || { echo "screenshot: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(cat display)

"$build/korvix-fwloader" >loader.log 2>&1 &
pids+=($!)
window=$(xdotool search --sync --name '^KorvixFWloader V1.00$' | head -n1)
sleep 2 # the search finds COM7 about 1.1 s after start

# Button centres in window coordinates (a menu bar without menus takes no height).
xdotool mousemove --window "$window" 332 23 click 1
dialog=$(xdotool search --sync --name '^HEX-Datei Laden$' | head -n1)
xdotool windowfocus --sync "$dialog"
sleep 0.5
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 20 "$work/korvixfw/korvixdemo.hex"
xdotool key Return
sleep 1
xdotool mousemove --window "$window" 332 63 click 1
# The sample's seven frames take under a second at 9600 baud; let the window settle.
sleep 3
mkdir -p "$(dirname "$out")"
import -window "$window" "$out"
xdotool mousemove --window "$window" 332 103 click 1
sleep 0.5
kill -TERM "${pids[0]}" 2>/dev/null || true
wait "${pids[0]}" 2>/dev/null || true
grep -v '^PORT ' sim.out || true
echo "screenshot: $out"
