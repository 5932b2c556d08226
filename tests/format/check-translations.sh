#!/bin/sh
# Every German text the sources pass to tr() has its English translation in the catalogue:
# lupdate brings a copy of the catalogue up to date with the sources, and any text it had to
# add (or any that was left unfinished) is missing in English.
#   check-translations.sh LUPDATE CATALOGUE.ts SOURCE...
set -eu
lupdate=$1
catalogue=$2
shift 2
copy=$(mktemp --suffix=.ts)
trap 'rm -f "$copy"' EXIT
cp "$catalogue" "$copy"
"$lupdate" -silent -no-obsolete -locations none -source-language de -target-language en \
    "$@" -ts "$copy"
missing=$(grep -B2 'type="unfinished"' "$copy" | sed -n 's/.*<source>\(.*\)<\/source>.*/\1/p')
if [ -n "$missing" ]; then
    echo "$(basename "$catalogue"): no English for:"
    printf '%s\n' "$missing"
    exit 1
fi
echo "$(basename "$catalogue"): every text translated"
