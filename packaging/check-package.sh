#!/usr/bin/env bash
# Checks what a user gets: an install into a temporary prefix and the Debian package.
#
#   packaging/check-package.sh BUILD_DIR APP_ID VERSION CMAKE CPACK PROGRAM...
#
# ctest runs it as the test "packaging" after a build. It installs the build into a temporary
# prefix and runs both installed programs from another working directory, validates the
# desktop entry and the metainfo, builds the Debian package, lists it, checks its
# dependencies, unpacks it and runs the unpacked command, and runs lintian on it.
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

tools=(desktop-file-validate appstreamcli dpkg-deb dpkg-shlibdeps lintian file python3 gzip)
missing=()
for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if [[ ${#missing[@]} -gt 0 ]]; then
    echo "packaging: missing ${missing[*]} (scripts/setup.sh --test installs them)" >&2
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

# Files that both the install and the package must hold, relative to the prefix.
expected=(
    "share/applications/$appId.desktop"
    "share/metainfo/$appId.metainfo.xml"
    share/man/man1/korvix-fwloader.1.gz
    share/doc/korvix-fwloader/copyright
    share/doc/korvix-fwloader/changelog.gz
    share/doc/korvix-fwloader/README.Debian
    share/doc/korvix-fwloader/60-korvix-fwloader.rules.example
)
iconSizes=(16 22 24 32 48 64 128 256)
for size in "${iconSizes[@]}"; do
    expected+=("share/icons/hicolor/${size}x${size}/apps/$appId.png")
done
for program in "${programs[@]}"; do
    expected+=("bin/$program" "share/man/man1/$program.1.gz")
done

# --- Install into a temporary prefix -------------------------------------------------------
prefix="$work/prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"
for file in "${expected[@]}"; do
    [[ -f "$prefix/$file" ]] || fail "install: $file is missing"
done
for size in "${iconSizes[@]}"; do
    icon="$prefix/share/icons/hicolor/${size}x${size}/apps/$appId.png"
    [[ -f "$icon" ]] || continue
    [[ "$(file -b "$icon")" == "PNG image data, $size x $size, 8-bit/color RGBA"* ]] \
        || fail "install: $icon is not a $size x $size RGBA PNG: $(file -b "$icon")"
done
for page in "$prefix"/share/man/man1/*.gz "$prefix/share/doc/korvix-fwloader/changelog.gz"; do
    gzip -t "$page" || fail "install: $page is not a whole gzip file"
done
for program in "${programs[@]}"; do
    check_version "$prefix/bin/$program" "installed $program"
done
pass "install into a temporary prefix (${#expected[@]} files)"

# --- The desktop entry and the metainfo ----------------------------------------------------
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
changelogVersion=$(gzip -dc "$prefix/share/doc/korvix-fwloader/changelog.gz" \
    | sed -n '1s/^korvix-fwloader (\([^)]*\)).*/\1/p')
[[ "$changelogVersion" == "$version" ]] \
    || fail "changelog: first entry is ${changelogVersion:-unreadable}, the program is $version"

# The icon files are the renderer's output as it draws today.
mkdir -p "$work/render/app" "$work/render/hicolor"
python3 "$source/tools/icon/render_icon.py" "$work/render/app" "$work/render/hicolor"
if diff -r "$work/render/hicolor" "$source/packaging/icons/hicolor" >/dev/null \
    && cmp -s "$work/render/app/fwloader.png" "$source/app/images/fwloader.png"; then
    pass "icons match tools/icon/render_icon.py"
else
    fail "icons differ from what tools/icon/render_icon.py draws: run it and commit the images"
fi

# --- The Debian package --------------------------------------------------------------------
(cd "$build" && "$cpack" -G DEB -B "$work/deb" --config "$build/CPackConfig.cmake" \
    >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; exit 1; }
deb=$(ls "$work"/deb/korvix-fwloader_"$version"_*.deb) \
    || { fail "cpack made no package of version $version"; exit 1; }
pass "cpack -G DEB: $(basename "$deb"), $(stat -c %s "$deb") bytes"

dpkg-deb -c "$deb" >"$work/contents"
for file in "${expected[@]}"; do
    grep -q " \./usr/$file\$" "$work/contents" || fail "package: /usr/$file is missing"
done
# The udev rule is documentation; the package must not switch it on.
if grep -E ' \./(etc|lib|usr/lib)/udev/' "$work/contents"; then
    fail "package: installs an active udev rule"
fi
if grep -vE ' \./usr/' "$work/contents" | grep -vE ' \./$'; then
    fail "package: files outside /usr"
fi
pass "dpkg-deb -c: $(wc -l <"$work/contents") entries"

depends=$(dpkg-deb -f "$deb" Depends)
for library in libqt6core6 libqt6gui6 libqt6widgets6 qt6-qpa-plugins; do
    [[ "$depends" == *"$library"* ]] || fail "package: Depends lacks $library: $depends"
done
for field in Package Maintainer Description Section; do
    dpkg-deb -f "$deb" "$field" | sed -n "1s/^/$field: /p"
done
[[ "$(dpkg-deb -f "$deb" Maintainer)" == \
    "Korvix loader maintainers <maintainers@korvix.invalid>" ]] || fail "package: Maintainer"
echo "Depends: $depends"

dpkg-deb -x "$deb" "$work/unpacked"
for program in "${programs[@]}"; do
    check_version "$work/unpacked/usr/bin/$program" "unpacked $program"
done

# lintian: no errors; warnings and infos are shown for the record.
lintian --fail-on error --display-info "$deb" >"$work/lintian.log" 2>&1 || status=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
if grep -q '^E: ' "$work/lintian.log" || [[ ${status:-0} -ne 0 ]]; then
    fail "lintian reports errors"
else
    pass "lintian: no errors"
fi

if [[ $failures -gt 0 ]]; then
    echo "packaging: $failures check(s) failed" >&2
    exit 1
fi
echo "packaging: all checks passed"
