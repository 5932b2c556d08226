#!/usr/bin/env bash
# Checks what a user gets: an install into a temporary prefix and the two Debian packages.
#
#   packaging/check-package.sh BUILD_DIR APP_ID VERSION CMAKE CPACK PROGRAM...
#
# ctest runs it as the test "packaging" after a build. It installs the build into a temporary
# prefix and runs both installed programs from another working directory, validates the
# desktop entry, the metainfo and the Intel HEX file type, builds the Debian packages
# (korvix-flash and korvix-fwloader), checks that each holds its own files and that together
# they hold the install, checks their dependencies (none on GUI libraries for korvix-flash),
# unpacks them and runs the unpacked programs, checks the hardening seen in the binaries, and
# runs lintian on them: no errors, no warnings.
# Exit status: 0 passed, 77 skipped (a tool is missing; scripts/test.sh installs them and sets
# KORVIX_PACKAGING_STRICT=1, which turns a missing tool into a failure), anything else failed.
set -euo pipefail

build=$(cd "$1" && pwd)
appId=$2
version=$3
cmake=$4
cpack=$5
shift 5
programs=("$@") # the programs the build installs
source=$(cd "$(dirname "$0")/.." && pwd)

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

tools=(desktop-file-validate appstreamcli dpkg-deb dpkg-shlibdeps lintian file python3 gzip
    update-mime-database gio readelf)
missing=()
for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if [[ ${#missing[@]} -gt 0 ]]; then
    echo "packaging: missing ${missing[*]} (scripts/setup.sh --test installs them)" >&2
    [[ "${KORVIX_PACKAGING_STRICT:-0}" == 1 ]] && exit 1
    exit 77
fi

# korvix-flash's manual page is made by help2man at build time; a build without it has none.
if [[ " ${programs[*]} " == *" korvix-flash "* && ! -f "$build/packaging/korvix-flash.1" ]]; then
    echo "packaging: korvix-flash.1 was not built: help2man was missing when the build was" \
        "configured (scripts/setup.sh installs it; configure again)" >&2
    [[ "${KORVIX_PACKAGING_STRICT:-0}" == 1 ]] && exit 1
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
elsewhere="$work/elsewhere"
mkdir -p "$elsewhere"


# Runs an installed program's --version from an empty working directory, without a display,
# with a time limit (a window that opened instead would never return on its own).
check_version() {
    local program=$1 label=$2 output status=0
    output=$(cd "$elsewhere" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
        timeout 20 "$program" --version 2>&1) || status=$?
    if [[ $status -eq 0 && "$output" == *"$(basename "$program")"*"$version"* ]]; then
        pass "$label --version: $output"
    else
        fail "$label --version: status $status, said: $output"
    fi
}

# Files that the install and the packages must hold, relative to the prefix, by package (the
# CMake install component of the same name; see packaging/CMakeLists.txt).
declare -A expected=()
expect() { expected["$2"]=$1; }
for file in copyright changelog.gz; do
    for program in "${programs[@]}"; do
        expect "$program" "share/doc/$program/$file"
    done
done
expect korvix-flash share/doc/korvix-flash/README.Debian
expect korvix-flash share/doc/korvix-flash/60-korvix-fwloader.rules.example
expect korvix-flash share/bash-completion/completions/korvix-flash
expect korvix-fwloader "share/applications/$appId.desktop"
expect korvix-fwloader "share/metainfo/$appId.metainfo.xml"
iconSizes=(16 22 24 32 48 64 128 256)
for size in "${iconSizes[@]}"; do
    expect korvix-fwloader "share/icons/hicolor/${size}x${size}/apps/$appId.png"
done
for program in "${programs[@]}"; do
    expect "$program" "bin/$program"
    expect "$program" "share/man/man1/$program.1.gz"
done
# --- Install into a temporary prefix -------------------------------------------------------
prefix="$work/prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"
# The Intel HEX file type comes with the window where the system has none (CMake decides).
mimeFile=share/mime/packages/$appId.xml
[[ -f "$prefix/$mimeFile" ]] && expect korvix-fwloader "$mimeFile"
for file in "${!expected[@]}"; do
    [[ -f "$prefix/$file" ]] || fail "install: $file is missing"
done
for size in "${iconSizes[@]}"; do
    icon="$prefix/share/icons/hicolor/${size}x${size}/apps/$appId.png"
    [[ -f "$icon" ]] || continue
    [[ "$(file -b "$icon")" == "PNG image data, $size x $size, 8-bit/color RGBA"* ]] \
        || fail "install: $icon is not a $size x $size RGBA PNG: $(file -b "$icon")"
done
for page in "$prefix"/share/man/man1/*.gz "$prefix"/share/doc/*/changelog.gz; do
    gzip -t "$page" || fail "install: $page is not a whole gzip file"
done
for program in "${programs[@]}"; do
    check_version "$prefix/bin/$program" "installed $program"
done
pass "install into a temporary prefix (${#expected[@]} files)"

# --- The desktop entry, the metainfo and the file type -------------------------------------
desktop="$prefix/share/applications/$appId.desktop"
metainfo="$prefix/share/metainfo/$appId.metainfo.xml"
if output=$(desktop-file-validate "$desktop" 2>&1) && [[ -z "$output" ]]; then
    pass "desktop-file-validate"
else
    fail "desktop-file-validate: $output"
fi
if output=$(appstreamcli validate --no-net "$metainfo" 2>&1); then
    pass "appstreamcli validate --no-net: $(echo "$output" | tail -1)"
else
    fail "appstreamcli validate --no-net: $output"
fi
# The three must name each other: the menu finds the icon, the software centre the entry.
grep -qx "Icon=$appId" "$desktop" || fail "desktop entry: Icon is not $appId"
grep -qx "Exec=korvix-fwloader %f" "$desktop" || fail "desktop entry: Exec does not start the window"
grep -q "<id>$appId</id>" "$metainfo" || fail "metainfo: id is not $appId"
grep -q "<launchable type=\"desktop-id\">$appId.desktop</launchable>" "$metainfo" \
    || fail "metainfo: launchable is not $appId.desktop"
grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo: no release $version"
for program in "${programs[@]}"; do
    changelogVersion=$(gzip -dc "$prefix/share/doc/$program/changelog.gz" \
        | sed -n '1s/^korvix-fwloader (\([^)]*\)).*/\1/p')
    [[ "$changelogVersion" == "$version" ]] || fail "changelog of $program: first entry is" \
        "${changelogVersion:-unreadable}, the program is $version"
done
# The metainfo promises no more than the device can tell: it has no read-back.
if grep -qi "holds exactly" "$metainfo"; then
    fail "metainfo: promises that the device holds exactly the file"
fi

# The file type the desktop entry names is known, by ours or the system's database, and a
# file manager takes *.hex and *.ihx files, and a HEX file without a telling name, for it.
mimeType=$(sed -n 's/^MimeType=\([^;]*\);$/\1/p' "$desktop")
mimeDir="$work/mime"
mkdir -p "$mimeDir/packages"
cp /usr/share/mime/packages/freedesktop.org.xml "$mimeDir/packages/"
[[ -f "$prefix/$mimeFile" ]] && cp "$prefix/$mimeFile" "$mimeDir/packages/"
if [[ -z "$mimeType" ]]; then
    fail "desktop entry: no MimeType"
elif ! output=$(XDG_DATA_DIRS="$work" XDG_DATA_HOME="$work" update-mime-database "$mimeDir" \
    2>&1) || [[ -n "$output" ]]; then
    fail "update-mime-database: $output"
else
    for glob in '*.hex' '*.ihx'; do
        grep -qxF "$mimeType:$glob" <(cut -d: -f2- "$mimeDir/globs2") \
            || fail "file type: $glob is not $mimeType"
    done
    printf ':020000040000FA\n:00000001FF\n' >"$work/firmware"
    printf ':- not a record\n' >"$work/notes"
    kind=$(for file in "$work/firmware" "$work/notes"; do
        XDG_DATA_HOME="$work" XDG_DATA_DIRS="$work" gio info -a standard::content-type "$file" \
            | sed -n 's/^ *standard::content-type: //p'
    done | xargs)
    [[ "$kind" == "$mimeType text/plain" ]] \
        || fail "file type by content: $kind (expected $mimeType text/plain)"
    pass "file type $mimeType: *.hex, *.ihx and by content"
fi

# The icon files are the renderer's output as it draws today.
mkdir -p "$work/render/app" "$work/render/hicolor" "$work/render/windows"
python3 "$source/tools/icon/render_icon.py" "$work/render/app" "$work/render/hicolor" \
    "$work/render/windows"
if diff -r "$work/render/hicolor" "$source/packaging/icons/hicolor" >/dev/null \
    && cmp -s "$work/render/app/fwloader.png" "$source/app/images/fwloader.png" \
    && cmp -s "$work/render/windows/korvix-fwloader.ico" \
        "$source/packaging/windows/korvix-fwloader.ico"; then
    pass "icons match tools/icon/render_icon.py"
else
    fail "icons differ from what tools/icon/render_icon.py draws: run it and commit the images"
fi

# --- The Debian packages -------------------------------------------------------------------
(cd "$build" && "$cpack" -G DEB -B "$work/deb" --config "$build/CPackConfig.cmake" \
    >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; exit 1; }
declare -A debs=()
for program in "${programs[@]}"; do
    debs[$program]=$(ls "$work"/deb/"${program}_${version}"_*.deb) \
        || { fail "cpack made no package $program of version $version"; exit 1; }
    pass "cpack -G DEB: $(basename "${debs[$program]}"), $(stat -c %s "${debs[$program]}") bytes"
done

# Every installed file is in exactly the package of its component, and nothing else is.
for program in "${programs[@]}"; do
    dpkg-deb -c "${debs[$program]}" | grep -v '/$' | sed 's|^.* \./usr/||' | sort \
        >"$work/contents.$program"
    for file in "${!expected[@]}"; do
        [[ "${expected[$file]}" == "$program" ]] || continue
        grep -qxF "$file" "$work/contents.$program" || fail "$program: /usr/$file is missing"
    done
    # The udev rule is documentation; the package must not switch it on.
    if dpkg-deb -c "${debs[$program]}" | grep -E ' \./(etc|lib|usr/lib)/udev/'; then
        fail "$program: installs an active udev rule"
    fi
    if dpkg-deb -c "${debs[$program]}" | grep -vE ' \./usr/' | grep -vE ' \./$'; then
        fail "$program: files outside /usr"
    fi
    pass "dpkg-deb -c $program: $(wc -l <"$work/contents.$program") files"
done
(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$work/installed"
cat "$work"/contents.* | sort >"$work/packaged"
if ! diff "$work/installed" "$work/packaged" >"$work/difference"; then
    fail "the packages together do not hold what cmake --install installs:" \
        "$(cat "$work/difference")"
fi

# Dependencies: the command pulls no GUI library, so a headless line PC can take it alone;
# the window pulls the command (it shares its notes) and a platform plugin.
declare -A needs=(
    [korvix-flash]="libqt6core6 libqt6serialport6"
    [korvix-fwloader]="libqt6core6 libqt6gui6 libqt6widgets6 qt6-qpa-plugins"
)
for program in "${programs[@]}"; do
    depends=$(dpkg-deb -f "${debs[$program]}" Depends)
    echo "$program Depends: $depends"
    for library in ${needs[$program]}; do
        [[ "$depends" == *"$library"* ]] || fail "$program: Depends lacks $library"
    done
    [[ "$program" != korvix-fwloader || "$depends" == *"korvix-flash (= $version)"* ]] \
        || fail "$program: Depends lacks korvix-flash (= $version)"
    [[ "$(dpkg-deb -f "${debs[$program]}" Maintainer)" == \
        "Korvix loader maintainers <maintainers@korvix.invalid>" ]] || fail "$program: Maintainer"
    [[ "$(dpkg-deb -f "${debs[$program]}" Package)" == "$program" ]] || fail "$program: Package"
done
gui='libqt6gui|libqt6widgets|qt6-qpa-plugins|libx11|libxcb|libgl|libegl|libwayland'
if dpkg-deb -f "${debs[korvix-flash]}" Depends | grep -Eo "$gui"; then
    fail "korvix-flash depends on GUI libraries"
fi

for program in "${programs[@]}"; do
    dpkg-deb -x "${debs[$program]}" "$work/unpacked"
done
for program in "${programs[@]}"; do
    check_version "$work/unpacked/usr/bin/$program" "unpacked $program"
done

# Hardening: the linker flags of Debian's own packages, seen in the binaries (lintian checks
# the fortified functions).
for program in "${programs[@]}"; do
    binary=$work/unpacked/usr/bin/$program
    headers=$(readelf -h -d "$binary")
    grep -q 'Type:.*DYN' <<<"$headers" || fail "$program: not a position-independent executable"
    grep -Eq 'BIND_NOW|FLAGS.*\bNOW\b' <<<"$headers" || fail "$program: not linked with bind-now"
    readelf -l "$binary" | grep -q GNU_RELRO || fail "$program: no read-only relocations"
done

# lintian: clean, no errors and no warnings; what it says is shown for the record.
status=0
lintian --fail-on error,warning --display-info "${debs[@]}" >"$work/lintian.log" 2>&1 \
    || status=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
if grep -q '^[EW]: ' "$work/lintian.log" || [[ $status -ne 0 ]]; then
    fail "lintian reports errors or warnings"
else
    pass "lintian: no errors, no warnings"
fi

if [[ $failures -gt 0 ]]; then
    echo "packaging: $failures check(s) failed" >&2
    exit 1
fi
echo "packaging: all checks passed"
