#!/usr/bin/env bash
# Checks that korvix-flash's manual page names every option and command its --help lists, so
# that a new option cannot reach --help without reaching the page.
#
#   packaging/check-manpage.sh PROGRAM PAGE
#
# ctest runs it as the test "manpage" where the build made the page with help2man.
set -euo pipefail

program=$1
page=$2
help=$("$program" --help)
# The page's text without roff escapes and fonts: \- is -, \fB..\fR go.
text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\(..//g' "$page")

failures=0
check() {
    local what=$1 pattern=$2
    if grep -qF -- "$pattern" <<<"$text"; then
        echo "ok: $what"
    else
        echo "FAIL: $what: '$pattern' is not in $page" >&2
        failures=$((failures + 1))
    fi
}

# "  -p, --port NAME   text" and "      --log PATH   text": the short form beside the long one.
options=0
while IFS='|' read -r short long; do
    options=$((options + 1))
    if [[ -n "$short" ]]; then
        check "option $long" "$short, $long"
    else
        check "option $long" "$long"
    fi
done < <(sed -n -E 's/^  (-[[:alnum:]]), (--[a-z-]+).*/\1|\2/p; s/^      (--[a-z-]+).*/|\1/p' \
    <<<"$help")
# "  list [--port NAME]... [--json]": a command at the start of its synopsis line.
commands=0
while read -r command; do
    commands=$((commands + 1))
    check "command $command" "$command"
done < <(sed -n '/^Commands:/,/^$/p' <<<"$help" | sed -n -E 's/^  ([a-z]+)( .*)?$/\1/p')

if [[ $options -lt 5 || $commands -lt 3 ]]; then
    echo "FAIL: --help lists $options options and $commands commands: its layout changed" >&2
    exit 1
fi
# The exit codes and the environment as --help gives them.
check "exit code 5" "$(grep -E '^  5  ' <<<"$help" | sed -E 's/^  5  //' | cut -c1-30)"
check "KORVIX_PORT" "KORVIX_PORT"
[[ $failures -eq 0 ]]
