#!/usr/bin/env bash
# Runs a Windows program under Wine in a private prefix: headless unless told otherwise, with a
# time limit, and with the Qt switches Wine passes on only under a WINE prefix.
#   wine-run.sh [--prefix DIR] [--path DIR]... [--timeout SECONDS] [--display] [--]
#               PROGRAM [ARGUMENTS...]
#   --prefix DIR   the Wine prefix (default $KORVIX_WINEPREFIX, else ~/.cache/korvix/wine);
#                  made on first use
#   --path DIR     a Linux folder Windows searches for DLLs (Qt's bin, the MinGW runtime); none
#                  for a program that must run from its own folder alone
#   --timeout S    time limit for the program (default 300); on expiry the prefix's programs
#                  are killed and the status is 124
#   --display      keep DISPLAY (the window under Xvfb); otherwise Qt's offscreen platform
# In the prefix, COM7 leads to the link <prefix>/korvix-com7, which a test points at its
# simulated device; every other COM name Windows programs probe leads nowhere. Status 77 when Wine is
# missing (KORVIX_WINE64 names another loader).
set -uo pipefail

prefix=${KORVIX_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/korvix/wine}
paths=()
limit=300
display=no
while [[ $# -gt 0 ]]; do
    case $1 in
    --prefix) prefix=$2; shift 2 ;;
    --path) paths+=("$2"); shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    --display) display=yes; shift ;;
    --) shift; break ;;
    *) break ;;
    esac
done
if [[ $# -lt 1 ]]; then
    echo "usage: wine-run.sh [--prefix DIR] [--path DIR]... [--timeout S] [--display] PROGRAM..." >&2
    exit 2
fi

if [[ -n "${KORVIX_WINE64+set}" ]]; then
    wine=$KORVIX_WINE64
else
    wine=/usr/lib/wine/wine64
    [[ -x "$wine" ]] || wine=$(command -v wine64 || true)
fi
if [[ -z "$wine" || ! -x "$wine" ]]; then
    echo "SKIP: wine64 is not installed (Debian package wine64)"
    exit 77
fi
wineserver=$(dirname "$wine")/wineserver64
[[ -x "$wineserver" ]] || wineserver=$(dirname "$wine")/wineserver
[[ -x "$wineserver" ]] || wineserver=$(command -v wineserver || true)

mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer prompts (nothing here needs them), and no menu entries on the
# user's desktop for the shortcuts an installer makes in the prefix.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
export WINEQT_FORCE_STDERR_LOGGING=1
export WINEQT_COMMAND_LINE_PARSER_NO_GUI_MESSAGE_BOXES=1
if [[ $display == no ]]; then
    unset DISPLAY WAYLAND_DISPLAY
    export WINEQT_QPA_PLATFORM=offscreen
fi

# A Unix path as Windows sees it through drive Z:.
windows_path() {
    local path=$1
    echo "Z:${path//\//\\}"
}

# Where a COM name leads when no device is behind it: a Unix socket, which no program can
# open, so Windows reports "no such device" (a missing file would not do: Wine then opens a
# bare port object that accepts the handle and fails only at configuration).
absent=$prefix/korvix-absent
com7=$prefix/korvix-com7

make_prefix() {
    [[ -f "$prefix/.korvix-ports" ]] && return 0
    if [[ ! -f "$prefix/system.reg" ]]; then
        echo "wine-run: creating the Wine prefix $prefix (the first time takes a while)" >&2
        if ! timeout 600 "$wine" wineboot --init </dev/null >"$prefix.wineboot.log" 2>&1; then
            echo "wine-run: wineboot failed; see $prefix.wineboot.log" >&2
            return 1
        fi
    fi
    rm -f "$absent"
    python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' \
        "$absent" || return 1
    # Wine names the machine's serial devices COM1, COM2... itself, skipping names its Ports key
    # sets. The key sets every name it accepts (up to COM255): COM7 leads to the simulated
    # device's link, all others nowhere, so the machine's own ports end up beyond COM255.
    local reg=$prefix/korvix-ports.reg n
    {
        printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
        for n in $(seq 1 255); do
            if [[ $n -eq 7 ]]; then
                printf '"COM%d"="%s"\r\n' "$n" "$com7"
            else
                printf '"COM%d"="%s"\r\n' "$n" "$absent"
            fi
        done
    } >"$reg"
    timeout 120 "$wine" regedit /S "$reg" </dev/null >>"$prefix.wineboot.log" 2>&1 || return 1
    [[ -n "$wineserver" ]] && timeout 60 "$wineserver" -w
    touch "$prefix/.korvix-ports"
}

# One prefix, many callers: make it once.
exec 9>"$prefix.lock"
flock 9
if ! make_prefix; then
    echo "FAIL: the Wine prefix $prefix could not be made" >&2
    exit 1
fi
# Without a device, COM7 leads nowhere as well (a dangling link would behave like a missing
# file).
[[ -e "$com7" ]] || ln -sfn "$absent" "$com7"
flock -u 9

if [[ ${#paths[@]} -gt 0 ]]; then
    winepath=
    for dir in "${paths[@]}"; do
        winepath+="${winepath:+;}$(windows_path "$(cd "$dir" && pwd)")"
    done
    export WINEPATH=$winepath
else
    unset WINEPATH
fi

# Wine now and then fails to start a program at all: status non-zero within moments, and not
# a word (its own errors are switched off above). CI saw it once in some hundreds of runs, and
# never again in a loop. Such a start is tried once more, and said; a program that really
# fails at its start fails the second time as well.
output=$(mktemp)
trap 'rm -f "$output"' EXIT
run_once() {
    timeout -k 10 "$limit" "$wine" "$@" </dev/null 2>&1 | tr -d '\r' | tee "$output"
    return "${PIPESTATUS[0]}"
}
started=$SECONDS
run_once "$@"
status=$?
if [[ $status -ne 0 && $status -ne 124 && $status -ne 137 && ! -s "$output" ]] \
    && (( SECONDS - started < 2 )); then
    echo "wine-run: Wine ended $(basename "$1") at once with status $status and no output;" \
        "starting it once more" >&2
    run_once "$@"
    status=$?
fi
if [[ $status -eq 124 || $status -eq 137 ]]; then
    echo "wine-run: $(basename "$1") did not finish within $limit s" >&2
    [[ -n "$wineserver" ]] && "$wineserver" -k 2>/dev/null
    status=124
fi
exit $status
