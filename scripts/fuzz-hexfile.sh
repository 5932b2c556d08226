#!/bin/sh
# Fuzzes the HEX reader with libFuzzer under clang's address and undefined-behaviour
# sanitizers.
#
#   scripts/fuzz-hexfile.sh [seconds]      default: 5 seconds
#
# The fuzzer is built into a directory of its own (KORVIX_FUZZ_BUILD_DIR, default build-fuzz
# in the source tree), rebuilt only when its sources change. The corpus it grows there is kept
# between runs; the HEX fixtures seed it. A finding stops the run with a non-zero exit and
# leaves the input as crash-* or leak-* in the build directory; replay it with
#   <build dir>/hexfile_fuzzer <build dir>/crash-...
# For a long run, give it hours, e.g. scripts/fuzz-hexfile.sh 3600, or run the binary by hand
# with -jobs=2 -workers=2.
set -eu

seconds=${1:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVIX_FUZZ_BUILD_DIR:-$root/build-fuzz}
cxx=${KORVIX_FUZZ_CXX:-clang++-14}
fuzzer=$build/hexfile_fuzzer
sources="$root/firmware/hexfile.cpp $root/firmware/hexfile.h $root/firmware/regularfile.h
    $root/firmware/regularfile_posix.cpp $root/device/korvixdevice.h
    $root/tests/fuzz/hexfile_fuzzer.cpp"

mkdir -p "$build/corpus" "$build/seeds"

stale=no
[ -x "$fuzzer" ] || stale=yes
for source in $sources; do
    [ "$source" -nt "$fuzzer" ] && stale=yes
done
if [ "$stale" = yes ]; then
    echo "building $fuzzer"
    # Qt is built position-independent, and so must be everything that links to it.
    # shellcheck disable=SC2046
    "$cxx" -std=c++17 -g -O1 -fPIC \
        -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -I"$root/firmware" -I"$root/device" $(pkg-config --cflags Qt6Core) \
        "$root/firmware/hexfile.cpp" "$root/firmware/regularfile_posix.cpp" \
        "$root/tests/fuzz/hexfile_fuzzer.cpp" \
        $(pkg-config --libs Qt6Core) -o "$fuzzer.tmp"
    mv "$fuzzer.tmp" "$fuzzer"
fi

cp "$root"/tests/fixtures/hex/*.hex "$build/seeds/"
# The same files once more in repair mode (see the fuzzer), to start deep in both modes.
for seed in "$root"/tests/fixtures/hex/*.hex; do
    { printf "#"; cat "$seed"; } >"$build/seeds/repair-$(basename "$seed")"
done

cd "$build"
exec "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
    -dict="$root/tests/fuzz/hexfile.dict" -artifact_prefix="$build/" \
    corpus seeds
