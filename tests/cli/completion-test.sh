#!/usr/bin/env bash
# korvix-flash's bash completion (packaging/completion/korvix-flash), run as bash runs it:
# COMP_WORDS and COMP_CWORD set, _korvix_flash called, COMPREPLY read back, over a table of
# command lines in a folder with HEX and other files.
#
#   tests/cli/completion-test.sh COMPLETION_FILE PROGRAM
set -uo pipefail

completion=$(realpath "$1")
program=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir -p firmware/old
touch fw.hex FW2.HEX boot.ihx notes.txt firmware/a.hex firmware/readme

failures=0
# The words offered for a command line; its last word is the one being completed.
offered() {
    bash --norc --noprofile -c '
        source "$1" || exit 1
        shift
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="$*"
        _korvix_flash
        printf "%s\n" "${COMPREPLY[@]}"' completion "$completion" "$@"
}

# row LINE WANTED UNWANTED: every word of WANTED is offered, none of UNWANTED ("" none).
row() {
    local line=$1 wanted=$2 unwanted=$3 word got
    local -a words
    read -r -a words <<<"$line"
    [[ $line == *" " ]] && words+=("")
    got=$(offered "${words[@]}")
    [[ $wanted == EMPTY ]] && wanted=""
    for word in $wanted; do
        grep -qxF -- "$word" <<<"$got" || {
            echo "FAIL: '$line': '$word' not offered; offered: $(tr '\n' ' ' <<<"$got")" >&2
            failures=$((failures + 1))
        }
    done
    for word in $unwanted; do
        if grep -qxF -- "$word" <<<"$got"; then
            echo "FAIL: '$line': '$word' offered" >&2
            failures=$((failures + 1))
        fi
    done
    [[ $2 == EMPTY && -n $got ]] && {
        echo "FAIL: '$line': nothing expected, offered: $(tr '\n' ' ' <<<"$got")" >&2
        failures=$((failures + 1))
    }
    echo "ok: '$line'"
}

#   command line                       offered                              not offered
row "korvix-flash "                     "list check write restarted station history" "fw.hex"
row "korvix-flash wr"                   "write"                              "list"
row "korvix-flash --json "              "list write history"                 ""
row "korvix-flash -p COM7 wr"           "write"                              ""
row "korvix-flash --log x.jsonl hi"     "history"                            ""
row "korvix-flash write "               "fw.hex FW2.HEX boot.ihx firmware -" "notes.txt"
row "korvix-flash check firmware/"      "firmware/a.hex firmware/old"        "firmware/readme"
row "korvix-flash -j station f"         "fw.hex firmware"                    "FW2.HEX"
row "korvix-flash write fw.hex -p "     "COM1 COM7 COM50"                    "COM51 fw.hex"
row "korvix-flash write fw.hex --port com" "com7 com12"                      "COM7"
row "korvix-flash restarted CO"         "COM7"                               "fw.hex"
row "korvix-flash check --"             "--json --quiet --help --version"    "--port --all --dry-run"
row "korvix-flash list -"               "-p --port -j --json -v --verbose"   "--all --dry-run --last"
row "korvix-flash write fw.hex --"      "--port --all --dry-run --json --quiet --verbose --log --syslog" "--last"
row "korvix-flash history --"           "--json --last --log"                "--port"
row "korvix-flash history --last "      "EMPTY"                              ""
row "korvix-flash write -"              "- --port --dry-run"                 ""
row "korvix-flash write --log "         "notes.txt fw.hex"                   ""
# The serial device files there are, as paths and bare names.
for device in /dev/ttyS0 /dev/ttyUSB0 /dev/ttyACM0; do
    [[ -e $device ]] || continue
    row "korvix-flash list -p ${device%?}"    "$device"                      ""
    row "korvix-flash list -p ${device#/dev/}" "${device#/dev/}"             ""
    break
done

# Every option --help lists is offered before a command.
helpOptions=$("$program" --help | sed -n -E 's/^  (-[[:alnum:]], )?(--[a-z-]+).*/\2/p')
[[ -n $helpOptions ]] || { echo "FAIL: no option in --help" >&2; failures=$((failures + 1)); }
row "korvix-flash --" "$helpOptions" ""

[[ $failures -eq 0 ]] && echo "all rows passed"
[[ $failures -eq 0 ]]
