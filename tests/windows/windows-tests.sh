#!/usr/bin/env bash
# The Windows build (scripts/build-windows.sh) under Wine, driven from the Linux build's ctest.
#
#   windows-tests.sh suites <windows build>              its QtTest suites (ctest of that tree)
#   windows-tests.sh modem  <windows build> <simdevice>  Modem against the device on COM7
#   windows-tests.sh flash  <windows build> <simdevice>  korvix-flash.exe writes the sample
#   windows-tests.sh window <windows build> <simdevice> [picture]
#                                                       korvix-fwloader.exe in Xvfb finds COM7
#   windows-tests.sh folder <windows build>              the folder, file by file
#                                                       (check-folder.py)
#   windows-tests.sh installer <windows build>           the installer in a fresh Wine prefix:
#                                                       silent install, korvix-flash.exe from
#                                                       the install folder and PATH, uninstall
#   windows-tests.sh names  <windows build> <simdevice>  file names beyond the ANSI code page,
#                                                       --help's wording, list's port names,
#                                                       korvix-fwloader.exe --version
#
# "flash" and "window" run the programs from the laid-out folder with no other search path, so
# a DLL or plugin missing there fails them. The simulated device is a Linux program on a
# pseudo-terminal; the Wine prefix's COM7 leads to it through <prefix>/korvix-com7.
# Exit status: 0 passed, 77 skipped (no Wine, no MinGW, no Windows build), else failed.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
mode=${1:?usage: windows-tests.sh suites|modem|flash|window <windows build> [<simdevice>]}
win=${2:?usage: windows-tests.sh $mode <windows build> [<simdevice>]}
simulator=${3:-}
skip=77
wine_run=$root/scripts/windows/wine-run.sh
sample=$root/tools/samplefw/korvixdemo.hex
version_reply=0Kx1030

# --- what is needed --------------------------------------------------------------------------
if [[ -n "${KORVIX_WINE64+set}" ]]; then
    wine=$KORVIX_WINE64
else
    wine=/usr/lib/wine/wine64
    [[ -x "$wine" ]] || wine=$(command -v wine64 || true)
fi
if [[ -z "$wine" || ! -x "$wine" ]]; then
    echo "SKIP: wine64 is not installed (Debian package wine64); the Windows build is untested"
    exit $skip
fi
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
    echo "SKIP: x86_64-w64-mingw32-g++-posix is not installed (Debian package" \
        "g++-mingw-w64-x86-64); there is no Windows build"
    exit $skip
fi
if [[ ! -f "$win/CMakeCache.txt" ]]; then
    echo "SKIP: no Windows build in $win; scripts/build-windows.sh makes it (scripts/test.sh" \
        "runs it first)"
    exit $skip
fi
win=$(cd "$win" && pwd)
folder=$win/korvix-fwloader-windows-x86_64
# The folder plus Qt's headless platforms (scripts/build-windows.sh), for the window without a
# display.
test_folder=$folder-test
prefix=$win/wine-prefix
work=$win/wine-tests
mkdir -p "$work"
wineserver=$(dirname "$wine")/wineserver64
[[ -x "$wineserver" ]] || wineserver=$(dirname "$wine")/wineserver

device_pid=
xvfb_pid=
cleanup() {
    [[ -n "$device_pid" ]] && stop_device
    [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null
    # COM7 leads nowhere again once its device is gone.
    [[ -e "$prefix/korvix-absent" ]] && ln -sfn "$prefix/korvix-absent" "$prefix/korvix-com7"
}
trap cleanup EXIT

# start_device <name> <options...>: the simulated device on a pty, linked as the prefix's COM7.
start_device() {
    local name=$1
    shift
    if [[ -z "$simulator" || ! -x "$simulator" ]]; then
        echo "FAIL: no simulated device program given"
        exit 1
    fi
    device_out=$work/$name.device.out
    device_log=$work/$name.device.log
    "$simulator" "$@" >"$device_out" 2>"$device_log" </dev/null &
    device_pid=$!
    local port=
    for _ in $(seq 100); do
        port=$(sed -n 's/^PORT //p' "$device_out" | head -n 1)
        [[ -n "$port" ]] && break
        kill -0 "$device_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [[ -z "$port" ]]; then
        echo "FAIL: the simulated device gave no port"
        cat "$device_log"
        exit 1
    fi
    # The prefix and its COM7 link are made by the first run of wine-run.sh.
    "$wine_run" --prefix "$prefix" --timeout 120 cmd /c exit >/dev/null 2>&1
    ln -sfn "$port" "$prefix/korvix-com7"
    echo "INFO COM7 is $port"
}

# stop_device: ends the device (it then writes its dumps and verdict); its status in
# device_status.
stop_device() {
    kill -TERM "$device_pid" 2>/dev/null
    wait "$device_pid"
    device_status=$?
    device_pid=
    ln -sfn "$prefix/korvix-absent" "$prefix/korvix-com7"
}

# The window's settings live in the prefix's registry: every run starts without them, so no
# mark or size from an earlier run changes what it does.
forget_settings() {
    "$wine_run" --prefix "$prefix" --timeout 60 reg delete 'HKCU\Software\VEZ' /f \
        >/dev/null 2>&1 || true
}

# installer_test SETUP: the installer in a Wine prefix of its own, as on a machine that never
# saw the loader: silent install with the PATH option, the programs from the install folder
# and from PATH, the Start-menu entries and the uninstall key; then the silent uninstall, which
# must leave no file, entry, key or PATH change behind. Last, a PATH too long for the
# installer's strings must come through install and uninstall untouched, and so must PATH when
# the install folder's name holds a ";".
installer_test() {
    local setup=$1 started
    # Not local: the exit trap removes them.
    fresh=$(mktemp -d "${TMPDIR:-/tmp}/korvix-installer.XXXXXX")
    fresh_prefix=$fresh/prefix
    local install_dir="$fresh_prefix/drive_c/Program Files/KorvixFWloader"
    local menu="$fresh_prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
    menu+=/KorvixFWloader
    local key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\KorvixFWloader'
    local environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
    local failed=0
    # Wine links the prefix's user folders into HOME: a HOME of its own keeps the user's.
    mkdir -p "$fresh/home"
    in_fresh() { HOME=$fresh/home "$wine_run" --prefix "$fresh_prefix" --timeout 120 "$@"; }
    settle() { WINEPREFIX=$fresh_prefix timeout 60 "$wineserver" -w; }
    system_path() {
        in_fresh reg query "$environment" /v PATH | sed -n 's/^ *PATH *REG_[A-Z_]* *//p'
    }
    fail() { echo "FAIL: $1"; failed=1; }
    trap 'WINEPREFIX=$fresh_prefix "$wineserver" -k 2>/dev/null; rm -rf "$fresh"; cleanup' EXIT

    started=$SECONDS
    if ! in_fresh cmd /c exit >/dev/null 2>&1; then
        echo "FAIL: no Wine prefix in $fresh_prefix"
        return 1
    fi
    echo "INFO a fresh Wine prefix took $((SECONDS - started)) s"
    local path_before path_after said
    path_before=$(system_path)

    started=$SECONDS
    in_fresh "$setup" /S /ADDTOPATH || fail "the silent install ended with status $?"
    echo "INFO the silent install took $((SECONDS - started)) s"
    if diff -r -x uninstall.exe "$folder" "$install_dir" >"$fresh/diff" 2>&1; then
        echo "PASS: the install folder holds the folder's files"
    else
        fail "the install folder differs from the folder:"; head -20 "$fresh/diff"
    fi
    [[ -f "$install_dir/uninstall.exe" ]] || fail "no uninstall.exe"
    said=$(in_fresh 'C:\Program Files\KorvixFWloader\korvix-flash.exe' --version)
    if [[ $said == "korvix-flash $version" ]]; then
        echo "PASS: korvix-flash.exe --version from the install folder: $said"
    else
        fail "korvix-flash.exe --version from the install folder said: $said"
    fi
    path_after=$(system_path)
    if [[ $path_after == "$path_before;C:\\Program Files\\KorvixFWloader" ]]; then
        echo "PASS: PATH gained the install folder"
    else
        fail "PATH was \"$path_before\", is \"$path_after\""
    fi
    said=$(in_fresh cmd /c 'cd /d C:\ && korvix-flash --version')
    [[ $said == "korvix-flash $version" ]] && echo "PASS: korvix-flash runs from PATH" \
        || fail "korvix-flash from PATH said: $said"
    for link in "KorvixFWloader.lnk|korvix-fwloader.exe" \
        "korvix-flash command prompt.lnk|/k korvix-flash.exe --help"; do
        if python3 - "$menu/${link%%|*}" "${link#*|}" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
sys.exit(0 if sys.argv[2].encode("utf-16-le") in data or sys.argv[2].encode() in data else 1)
PY
        then
            echo "PASS: Start menu: ${link%%|*} -> ${link#*|}"
        else
            fail "Start menu: no ${link%%|*} leading to ${link#*|}"
        fi
    done
    said=$(in_fresh reg query "$key")
    if [[ $said == *"DisplayVersion    REG_SZ    $version"* \
        && $said == *'QuietUninstallString    REG_SZ    "C:\Program Files\KorvixFWloader\'*
        && $said == *'uninstall.exe" /S'* ]]; then
        echo "PASS: the uninstaller is registered"
    else
        fail "the uninstall key is: $said"
    fi

    started=$SECONDS
    # The uninstaller runs from a copy in %TEMP% and ends when the prefix has settled.
    in_fresh 'C:\Program Files\KorvixFWloader\uninstall.exe' /S \
        || fail "the uninstaller ended with status $?"
    settle
    echo "INFO the silent uninstall took $((SECONDS - started)) s"
    if [[ -e "$install_dir" || -e "$menu" ]]; then
        fail "left behind: $(find "$install_dir" "$menu" 2>/dev/null | head -5 | tr '\n' ' ')"
    else
        echo "PASS: the uninstaller removed the install folder and the Start-menu entries"
    fi
    in_fresh reg query "$key" >/dev/null 2>&1 && fail "the uninstall key is still there" \
        || echo "PASS: the uninstall key is gone"
    path_after=$(system_path)
    [[ $path_after == "$path_before" ]] && echo "PASS: PATH is as before the install" \
        || fail "PATH was \"$path_before\" before the install, \"$path_after\" after the uninstall"

    # A PATH the installer's strings cannot hold (1024 characters) is read as empty: it must
    # stay as it is, not be replaced by the install folder alone.
    local long_path=$path_before
    while [[ ${#long_path} -lt 1100 ]]; do long_path+=";C:\\Tools\\Korvix-bench-$RANDOM"; done
    in_fresh reg add "$environment" /v PATH /t REG_EXPAND_SZ /d "$long_path" /f >/dev/null
    in_fresh "$setup" /S /ADDTOPATH || fail "the install with a long PATH ended with status $?"
    if [[ $(system_path) == "$long_path" ]]; then
        echo "PASS: a ${#long_path}-character PATH is left as it is"
    else
        fail "a ${#long_path}-character PATH was changed by the install"
    fi
    in_fresh 'C:\Program Files\KorvixFWloader\uninstall.exe' /S
    settle
    [[ $(system_path) == "$long_path" && ! -e "$install_dir" ]] \
        && echo "PASS: ... and by the uninstall" \
        || fail "the uninstall changed the long PATH or left the folder"

    # A folder named with ";" would put "C:\Korvix" on PATH, a folder that is not the loader's.
    in_fresh reg add "$environment" /v PATH /t REG_EXPAND_SZ /d "$path_before" /f >/dev/null
    in_fresh "$setup" /S /ADDTOPATH '/D=C:\Korvix;Test' \
        || fail "the install into C:\Korvix;Test ended with status $?"
    if [[ -f "$fresh_prefix/drive_c/Korvix;Test/korvix-flash.exe" \
        && $(system_path) == "$path_before" ]]; then
        echo "PASS: an install folder named with \";\" is installed, and PATH left as it is"
    else
        fail "the install into C:\Korvix;Test: PATH is \"$(system_path)\""
    fi
    return $failed
}

case $mode in
suites)
    ctest --test-dir "$win" --output-on-failure --timeout 300
    ;;

modem)
    program=$win/tests/wine/tst_winemodem.exe
    [[ -f "$program" ]] || { echo "FAIL: $program was not built"; exit 1; }
    start_device modem --version-reply "$version_reply"
    "$win/wine-run" --timeout 120 "$program"
    status=$?
    stop_device
    exit $status
    ;;

flash)
    if [[ ! -f "$folder/korvix-flash.exe" ]]; then
        echo "SKIP: korvix-flash.exe is not part of this build yet"
        exit $skip
    fi
    forget_settings
    # Paced like the real line: korvix-flash takes no "k" sooner than a frame can cross it.
    start_device flash --baud 9600 --expect-hex "$sample" --dump-bin "$work/flash.memory.bin"
    cp "$sample" "$work/korvixdemo.hex"
    # From the folder alone: no WINEPATH, the program's own DLLs and plugins only.
    (cd "$work" && "$wine_run" --prefix "$prefix" --timeout 120 \
        "$folder/korvix-flash.exe" write korvixdemo.hex --port COM7) | tee "$work/flash.out"
    status=${PIPESTATUS[0]}
    stop_device
    cat "$device_log"
    failed=0
    if [[ $status -ne 0 ]]; then
        echo "FAIL: korvix-flash.exe write ended with status $status"
        failed=1
    fi
    # Wine ends a program that crashed with status 0 once its debugger has told about it: the
    # program's own last word is what counts.
    if ! grep -q '^COM7: written and confirmed, 7/7 frames' "$work/flash.out"; then
        echo "FAIL: korvix-flash.exe did not say the device was written and confirmed"
        failed=1
    fi
    # The device compares what it received with the file (--expect-hex) and says so in its
    # exit status.
    if [[ $device_status -ne 0 ]]; then
        echo "FAIL: the device's memory differs from the file (device status $device_status)"
        failed=1
    else
        echo "PASS: the device holds exactly the sample firmware"
    fi
    exit $failed
    ;;

window)
    picture=${4:-$win/korvix-fwloader-wine.png}
    if ! command -v Xvfb >/dev/null; then
        echo "SKIP: Xvfb is not installed (Debian package xvfb)"
        exit $skip
    fi
    forget_settings
    start_device window --baud 9600 --flash-ms 2 --version-reply "$version_reply" \
        --expect-hex "$sample"
    Xvfb -displayfd 3 -screen 0 1024x640x24 -nolisten tcp 3>"$work/display" \
        >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do [[ -s "$work/display" ]] && break; sleep 0.1; done
    [[ -s "$work/display" ]] || { echo "FAIL: Xvfb did not start"; exit 1; }
    export DISPLAY=:$(cat "$work/display")

    # With the sample named on the command line: Write Flash needs no file dialog.
    program=("$folder/korvix-fwloader.exe" "Z:${sample//\//\\}")
    # KORVIX_WINE_DESKTOP=WxH (scripts/screenshot-windows.sh): inside Wine's own desktop of that
    # size, where Wine draws the title bar with the window's icon itself (Xvfb has no window
    # manager to draw one).
    desktop=${KORVIX_WINE_DESKTOP:-}
    if [[ -n "$desktop" ]]; then
        program=(explorer "/desktop=korvix,$desktop" "Z:${folder//\//\\}\\korvix-fwloader.exe")
    fi
    "$wine_run" --prefix "$prefix" --display --timeout 120 "${program[@]}" \
        >"$work/window.out" 2>&1 &
    loader_pid=$!
    # The search reaches COM7 after the six empty ports before it; Wine's start adds more.
    found=no
    for _ in $(seq 600); do
        if grep -q 'query' "$device_log"; then
            found=yes
            break
        fi
        kill -0 "$loader_pid" 2>/dev/null || break
        sleep 0.1
    done
    # Long enough for a search that did not accept the reply to come round again.
    sleep 8
    failed=0
    if [[ -n "$desktop" ]]; then
        echo "INFO in Wine's desktop the window is none of X's: its title is checked without it"
    elif command -v xdotool >/dev/null; then
        if xdotool search --name '^KorvixFWloader V1.00$' >/dev/null; then
            echo "PASS: the window is shown"
        else
            echo "FAIL: no window titled KorvixFWloader V1.00"
            failed=1
        fi
    fi
    if command -v import >/dev/null; then
        import -window root ${desktop:+-crop "$desktop+0+0" +repage} "$picture" \
            && echo "INFO screenshot: $picture"
    fi
    if ! kill -0 "$loader_pid" 2>/dev/null; then
        echo "FAIL: the loader ended by itself:"
        cat "$work/window.out"
        failed=1
    fi
    queries=$(grep -c 'query' "$device_log")
    # Write Flash, pressed as a person would (the button's centre in the window), writes the
    # sample; the writer's thread ends without taking the program down.
    window_id=
    if [[ -z "$desktop" ]] && command -v xdotool >/dev/null; then
        window_id=$(xdotool search --name '^KorvixFWloader V1.00$' | head -n 1)
    fi
    if [[ -n "$window_id" ]]; then
        xdotool mousemove --window "$window_id" 332 63 click 1
        for _ in $(seq 100); do
            grep -q 'end-marker' "$device_log" && break
            sleep 0.1
        done
        sleep 2
        if kill -0 "$loader_pid" 2>/dev/null && ! grep -q 'Unhandled' "$work/window.out"; then
            echo "PASS: the window is still there after its write"
        else
            echo "FAIL: the loader did not outlive its write:"
            cat "$work/window.out"
            failed=1
        fi
    fi
    WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null
    wait "$loader_pid" 2>/dev/null
    stop_device
    if [[ -n "$window_id" ]]; then
        if [[ $device_status -eq 0 ]]; then
            echo "PASS: Write Flash wrote exactly the sample firmware"
        else
            echo "FAIL: after Write Flash the device does not hold the sample (status" \
                "$device_status):"
            cat "$device_out"
            failed=1
        fi
    fi
    if [[ $found == yes && $queries -eq 1 ]]; then
        echo "PASS: the device received exactly one \"@v;\""
    else
        echo "FAIL: the device received $queries version queries (expected exactly one):"
        cat "$device_log"
        failed=1
    fi
    if grep -v -q 'query' "$device_log"; then
        echo "INFO the device saw more:"
        grep -v 'query' "$device_log"
    fi
    exit $failed
    ;;

folder)
    [[ -d "$folder" ]] || { echo "FAIL: no folder $folder"; exit 1; }
    # shellcheck source=/dev/null
    source "$win/packaging/windows/package.env"
    # What Qt and the MinGW runtime could have put there: an import of one of those that is not
    # in the folder is missing on a user's machine. Wine's own DLLs stand for the system's.
    qt_dir=$(sed -n 's/^Qt6_DIR:[A-Z]*=//p' "$win/CMakeCache.txt")
    options=(--provided "$qt_dir/../../../bin")
    for dll in libstdc++-6.dll libwinpthread-1.dll; do
        options+=(--provided "$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=$dll)")")
    done
    for dir in /usr/lib/x86_64-linux-gnu/wine/x86_64-windows \
        "$(dirname "$wine")/../lib/wine/x86_64-windows"; do
        [[ -d "$dir" ]] && { options+=(--system "$dir"); break; }
    done
    python3 "$here/check-folder.py" "$folder" --version "$version" \
        --qrc "$root/app/resources.qrc" --test-layout "$test_folder" --zip "$folder.zip" \
        "${options[@]}"
    ;;

installer)
    # shellcheck source=/dev/null
    source "$win/packaging/windows/package.env"
    setup=$win/korvix-fwloader-setup-$version-x86_64.exe
    if [[ ! -f "$setup" ]]; then
        if command -v makensis >/dev/null; then
            echo "FAIL: no installer $setup, though makensis is installed"
            exit 1
        fi
        echo "SKIP: no installer (makensis is not installed: Debian package nsis)"
        exit $skip
    fi
    installer_test "$setup"
    exit $?
    ;;

names)
    if [[ ! -f "$folder/korvix-flash.exe" ]]; then
        echo "SKIP: korvix-flash.exe is not part of this build yet"
        exit $skip
    fi
    # Wine turns the arguments into Windows' wide ones, and Windows' output back, in the Unix
    # locale's encoding: UTF-8, so that every name below reaches Windows whole. Its ANSI code
    # page is 1252 here, in which "ファーム" does not exist; the programs' manifest asks for
    # UTF-8 instead, which Wine 8 and Windows 10 1903 and later grant, older Windows not. So
    # these runs show that the names are found, not which of the two ways found them: the
    # programs take the wide command line (Qt) and open files by wide names, whatever the code
    # page.
    export LC_ALL=C.UTF-8
    failed=0
    fail() {
        echo "FAIL: $1"
        printf '%s\n' "$2" | sed 's/^/    /'
        failed=1
    }
    flash() {
        "$wine_run" --prefix "$prefix" --timeout 60 "$folder/korvix-flash.exe" "$@"
    }
    names=$work/names
    rm -rf "$names"
    mkdir -p "$names/with spaces" "$names/Jürgen Übung"
    # As typed on a Windows command line | the file under $names. The output goes into a pipe,
    # which gets UTF-8; a console gets wide characters instead (cli/console_win32.cpp).
    cases=(
        "korvixdemo.hex|korvixdemo.hex"
        "with spaces\\demo file.hex|with spaces/demo file.hex"
        "Jürgen Übung\\demo-ä.hex|Jürgen Übung/demo-ä.hex"
        "Z:${names//\//\\}\\ファーム.hex|ファーム.hex"
    )
    for entry in "${cases[@]}"; do
        typed=${entry%%|*}
        file=${entry#*|}
        cp "$sample" "$names/$file"
        said=$(cd "$names" && flash check "$typed")
        status=$?
        if [[ $status -eq 0 && $said == "$typed: accepted, "* ]]; then
            echo "PASS: check $typed"
        else
            fail "check $typed ended with status $status" "$said"
        fi
    done
    # In a terminal Wine gives the program a console, in code page 437 as on a German or US
    # Windows: UTF-8 bytes would show there as "J├╝rgen" and "????", wide characters show right.
    if command -v script >/dev/null; then
        terminal_run=$(printf '%q ' "$wine" "$folder/korvix-flash.exe" check)
        said=$(cd "$names" && WINEPREFIX=$prefix WINEDEBUG=-all timeout 120 script -qec \
            "$terminal_run 'Jürgen Übung\\demo-ä.hex'; $terminal_run ファーム.hex" /dev/null \
            </dev/null | tr -d '\r')
        if [[ $said == *"Jürgen Übung\\demo-ä.hex: accepted, "* \
            && $said == *"ファーム.hex: accepted, "* ]]; then
            echo "PASS: a console shows Jürgen Übung\\demo-ä.hex and ファーム.hex"
        else
            fail "a console does not show the names right" "$said"
        fi
    fi
    said=$(cd "$names" && flash check --json ファーム.hex)
    if [[ $said == *'"event":"check",'*'"file":"ファーム.hex"'* ]]; then
        echo "PASS: check --json names ファーム.hex"
    else
        fail "check --json did not name ファーム.hex" "$said"
    fi
    # A refusal names the file on standard error.
    said=$(cd "$names" && flash check "fehlt-ö.hex")
    status=$?
    if [[ $status -eq 2 && $said == "korvix-flash: fehlt-ö.hex: refused: "* ]]; then
        echo "PASS: check fehlt-ö.hex is refused by its name"
    else
        fail "check fehlt-ö.hex ended with status $status" "$said"
    fi

    # --help speaks of Windows.
    said=$(flash --help)
    wording=pass
    for word in "COM7" "Ctrl+C" "Ctrl+Break" "%LOCALAPPDATA%" "event log"; do
        [[ $said == *"$word"* ]] || { fail "--help does not mention $word" "$said"; wording=; }
    done
    for word in "/dev/" "tty" "SIGTERM" "SIGINT" "XDG_STATE_HOME"; do
        if [[ $said == *"$word"* ]]; then
            fail "--help mentions $word" "$(grep -F -- "$word" <<<"$said")"
            wording=
        fi
    done
    [[ -n $wording ]] && echo "PASS: --help names COM ports and Ctrl+C, no Linux device or signal"

    # Wine keeps no Ports class in its device database: SetupAPI describes nothing, and list
    # names the ports alone.
    start_device names --version-reply "$version_reply"
    said=$(flash list)
    status=$?
    stop_device
    line=$(grep '^COM7: ' <<<"$said")
    if [[ $status -eq 0 && $line == "COM7: Korvix"* && $line != *"["* ]]; then
        echo "PASS: list names COM7 alone: $line"
    else
        fail "list ended with status $status, COM7's line: ${line:-none}" "$said"
    fi

    # A USB adapter often gets a name beyond COM50. The system lists its ports in the registry
    # (HARDWARE\DEVICEMAP\SERIALCOMM, where this prefix's Wine has put COM1 to COM255), and the
    # search tries those after COM1-COM50: the device on COM60 alone is found and written.
    start_device beyond --version-reply "$version_reply" --baud 9600 --flash-ms 2 \
        --expect-hex "$sample"
    com60=$prefix/korvix-com60
    ln -sfn "$(readlink "$prefix/korvix-com7")" "$com60"
    ln -sfn "$prefix/korvix-absent" "$prefix/korvix-com7"
    "$wine_run" --prefix "$prefix" --timeout 60 reg add 'HKLM\Software\Wine\Ports' /v COM60 \
        /t REG_SZ /d "$com60" /f >/dev/null 2>&1
    ln -sfn "$com60" "$prefix/dosdevices/com60"
    said=$(flash list)
    status=$?
    line=$(grep '^COM60: ' <<<"$said")
    if [[ $status -eq 0 && $line == "COM60: Korvix, firmware 1.03"* ]]; then
        echo "PASS: list finds the device on COM60: $line"
    else
        fail "list ended with status $status, COM60's line: ${line:-none}" "$said"
    fi
    said=$(cd "$(dirname "$sample")" && flash write "$(basename "$sample")")
    status=$?
    stop_device
    ln -sfn "$prefix/korvix-absent" "$com60"
    if [[ $status -eq 0 && $said == *"COM60"*"written and confirmed"* && $device_status -eq 0 ]]
    then
        echo "PASS: write without --port writes the device on COM60, and it holds the file"
    else
        fail "write ended with status $status, the device with $device_status" \
            "$said"$'\n'"$(cat "$device_out")"
    fi

    # The window's --version and a refused command line, into a pipe: the text is there at once
    # (a message box would wait for a click until the time limit).
    said=$("$wine_run" --prefix "$prefix" --timeout 60 "$folder/korvix-fwloader.exe" --version)
    status=$?
    if [[ $status -eq 0 && $said == "korvix-fwloader 1."* ]]; then
        echo "PASS: korvix-fwloader.exe --version: $said"
    else
        fail "korvix-fwloader.exe --version ended with status $status" "$said"
    fi
    # The options are read once Qt has taken its own, so the window's platform is loaded first:
    # the test layout has the headless one.
    said=$("$wine_run" --prefix "$prefix" --timeout 60 "$test_folder/korvix-fwloader.exe" --bogus)
    status=$?
    if [[ $status -eq 2 && $said == *"korvix-fwloader: "*"Usage: korvix-fwloader"* ]]; then
        echo "PASS: korvix-fwloader.exe --bogus is refused with its reason"
    else
        fail "korvix-fwloader.exe --bogus ended with status $status" "$said"
    fi
    exit $failed
    ;;

*)
    echo "windows-tests.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
