#!/usr/bin/env bash
# Builds the loader and starts it.
#   scripts/run.sh                 with a simulated Korvix on COM7, paced at 9600 baud: the
#                                  window where there is a display, else korvix-flash writes
#                                  the sample firmware into the simulated device
#   scripts/run.sh --real-device   the window with the device on a real serial port (your own
#                                  settings)
# The run happens in run/: images/fwloader.png and korvixfw/ with the sample firmware.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}
build="$root/build"
rundir="$root/run"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target korvix-fwloader korvix-flash korvix-simdevice \
    >/dev/null

display=yes
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    display=
fi
if [[ "$mode" == "--real-device" && -z "$display" ]]; then
    cat >&2 <<MSG
run: there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the loader's window
cannot open. For a device on a real port use the command-line flasher:
    $build/cli/korvix-flash list
    $build/cli/korvix-flash write FILE.hex
MSG
    exit 2
fi

mkdir -p "$rundir/images" "$rundir/korvixfw"
cp "$root/app/images/fwloader.png" "$rundir/images/"
cp "$root/tools/samplefw/korvixdemo.hex" "$rundir/korvixfw/"
cd "$rundir"

if [[ "$mode" == "--real-device" ]]; then
    exec "$build/korvix-fwloader"
fi

# The simulated device, and a private settings store that maps COM7 to it. Every other port
# leads nowhere, so neither program touches a real serial device of this machine.
simulator="$build/tools/simulator/korvix-simdevice"
: >sim.out
"$simulator" --baud 9600 --flash-ms 2 --expect-hex korvixfw/korvixdemo.hex >sim.out 2>sim.log &
simulatorPid=$!
trap 'kill $simulatorPid 2>/dev/null || true' EXIT
port=
for _ in $(seq 50); do
    port=$(sed -n 's/^PORT //p' sim.out)
    [[ -n "$port" ]] && break
    sleep 0.1
done
[[ -n "$port" ]] || { echo "run: the simulated device did not start:" >&2; cat sim.log >&2; exit 1; }

export XDG_CONFIG_HOME="$rundir/config"
mkdir -p "$XDG_CONFIG_HOME/VEZ"
{
    echo "[ports]"
    for i in $(seq 50); do
        if [[ $i -eq 7 ]]; then echo "COM7=$port"; else echo "COM$i=$rundir/no-device"; fi
    done
} >"$XDG_CONFIG_HOME/VEZ/Korvix.conf.ports"
# Keep the font size of earlier runs; replace only the port table (and with it any restart
# mark of an earlier simulated device).
touch "$XDG_CONFIG_HOME/VEZ/Korvix.conf"
fontLine=$(grep -m1 '^fontsize=' "$XDG_CONFIG_HOME/VEZ/Korvix.conf" || true)
{
    # The machine's own serial ports stay out of the demonstration.
    printf '[General]\nsystemPorts=false\n'
    if [[ -n "$fontLine" ]]; then printf '%s\n' "$fontLine"; fi
    printf '\n'
    cat "$XDG_CONFIG_HOME/VEZ/Korvix.conf.ports"
} >"$XDG_CONFIG_HOME/VEZ/Korvix.conf"
rm "$XDG_CONFIG_HOME/VEZ/Korvix.conf.ports"

status=0
if [[ -n "$display" ]]; then
    echo "run: simulated Korvix on COM7 ($port); pick korvixfw/korvixdemo.hex, then Write Flash."
    "$build/korvix-fwloader" || status=$?
else
    echo "run: no display, so the command-line flasher does the job: simulated Korvix on COM7"
    echo "run: ($port), korvix-flash write korvixfw/korvixdemo.hex"
    "$build/cli/korvix-flash" write korvixfw/korvixdemo.hex || status=$?
fi
kill -TERM $simulatorPid 2>/dev/null || true
simulatorStatus=0
wait $simulatorPid 2>/dev/null || simulatorStatus=$?
trap - EXIT
# The device's verdict on what it received.
grep -v '^PORT ' sim.out || true
if [[ -z "$display" ]]; then
    cat <<MSG
run: to see the window instead, start this under a virtual X server:
    scripts/setup.sh --display && xvfb-run -a scripts/run.sh
(you will not see that window; scripts/screenshot.sh shows a whole run as a picture).
MSG
    # Success only when the flasher said so and the device holds exactly the file.
    if [[ $status -eq 0 && $simulatorStatus -ne 0 ]]; then status=1; fi
fi
exit $status
