#!/usr/bin/env bash
# Builds Qt 6 for 64-bit Windows (qtbase and qtserialport) from Debian's own source packages,
# cross-compiled with MinGW-w64 and Debian's Qt 6 as the host tools. The result lands in a
# cache folder and is reused: a finished install leaves a stamp, and with the stamp present
# this script does nothing. An interrupted run resumes where it stopped.
#   scripts/build-qt-windows.sh          prints the install folder on its last line
# Environment:
#   KORVIX_QT_WINDOWS   install folder (default ~/.cache/korvix/qt6-windows-x86_64)
#   KORVIX_QT_WINDOWS_WORK  sources and build trees (default: the install folder + ".work")
#   KORVIX_QT_JOBS      parallel compile jobs (default: number of CPUs)
#   KORVIX_QT_KEEP_WORK=1  keep the build trees after a finished install
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

cache_home=${XDG_CACHE_HOME:-$HOME/.cache}
prefix=${KORVIX_QT_WINDOWS:-$cache_home/korvix/qt6-windows-x86_64}
prefix=$(mkdir -p "$prefix" && cd "$prefix" && pwd)
work=${KORVIX_QT_WINDOWS_WORK:-$prefix.work}
jobs=${KORVIX_QT_JOBS:-$(nproc)}
stamp=$prefix/.korvix-qt-complete
# Debian's host Qt; the cross build must be the same version.
host_cmake_dir=/usr/lib/x86_64-linux-gnu/cmake

log() { echo "build-qt-windows: $*" >&2; }

if [[ -f "$stamp" ]]; then
    echo "$prefix"
    exit 0
fi
# One build at a time into one folder: a second caller waits, then finds the stamp.
exec 8>"$prefix.lock"
if ! flock -n 8; then
    log "another build into $prefix is running; waiting for it"
    flock 8
fi
if [[ -f "$stamp" ]]; then
    echo "$prefix"
    exit 0
fi

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-gcc-posix cmake ninja \
    dpkg-source apt-get; do
    if ! command -v "$tool" >/dev/null; then
        log "missing $tool (packages g++-mingw-w64-x86-64, cmake, ninja-build, dpkg-dev)"
        exit 2
    fi
done
if [[ ! -d "$host_cmake_dir/Qt6" ]]; then
    log "missing the host Qt 6 (package qt6-base-dev)"
    exit 2
fi

mkdir -p "$work"
work=$(cd "$work" && pwd)

# The toolchain file sits beside the prefix: Qt's installed qt.toolchain.cmake loads it again by
# its absolute path whenever a project is configured against this Qt.
toolchain=$prefix/mingw-w64-x86_64.cmake
if ! cmp -s "$here/windows/mingw-w64-x86_64.cmake" "$toolchain"; then
    cp "$here/windows/mingw-w64-x86_64.cmake" "$toolchain"
fi

# --- Sources through a private apt setup: the machine's own entries, as deb-src. ---
apt_dir=$work/apt
apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "Debug::NoLocking=1"
)
# As root apt hands downloads to its own user, who cannot write into root's home.
[[ $(id -u) -eq 0 ]] && apt_opts+=(-o "APT::Sandbox::User=root")

prepare_apt() {
    [[ -f "$apt_dir/.updated" ]] && return 0
    rm -rf "$apt_dir"
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    : >"$apt_dir/sources.list"
    if [[ -f /etc/apt/sources.list ]]; then
        sed -E -n 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' /etc/apt/sources.list \
            >>"$apt_dir/sources.list"
    fi
    local file
    for file in /etc/apt/sources.list.d/*.list; do
        [[ -f "$file" ]] || continue
        sed -E -n 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$file" \
            >"$apt_dir/sources.list.d/$(basename "$file")"
    done
    for file in /etc/apt/sources.list.d/*.sources; do
        [[ -f "$file" ]] || continue
        sed -E 's/^Types:.*/Types: deb-src/' "$file" \
            >"$apt_dir/sources.list.d/$(basename "$file")"
    done
    log "fetching the source package lists"
    # A third-party repository without sources makes update complain; what counts is whether
    # the packages can be found afterwards.
    apt-get "${apt_opts[@]}" -qq update || log "apt-get update reported errors (continuing)"
    touch "$apt_dir/.updated"
}

# fetch_source PACKAGE FOLDER: unpacked Debian source (with Debian's patches) in FOLDER.
fetch_source() {
    local package=$1 folder=$2
    [[ -f "$folder/.korvix-unpacked" ]] && return 0
    prepare_apt
    local download=$work/download-$package
    rm -rf "$download" "$folder"
    mkdir -p "$download"
    log "fetching the source of $package"
    if ! (cd "$download" && apt-get "${apt_opts[@]}" -qq source "$package" >/dev/null); then
        log "apt-get source $package failed"
        return 1
    fi
    local unpacked
    unpacked=$(find "$download" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    if [[ -z "$unpacked" ]]; then
        log "apt-get source $package gave no source tree"
        exit 1
    fi
    mv "$unpacked" "$folder"
    rm -rf "$download"
    touch "$folder/.korvix-unpacked"
}

host_version=$(sed -n 's/.*PACKAGE_VERSION "\([0-9.]*\)".*/\1/p' \
    "$host_cmake_dir/Qt6/Qt6ConfigVersionImpl.cmake" 2>/dev/null | head -n 1 || true)

# --- qtbase ---
qtbase_src=$work/qtbase-src
qtbase_build=$work/qtbase-build
fetch_source qt6-base "$qtbase_src" || exit 1
if [[ ! -f "$qtbase_build/.korvix-configured" ]]; then
    rm -rf "$qtbase_build"
    mkdir -p "$qtbase_build"
    log "configuring qtbase for Windows (host Qt ${host_version:-?})"
    (cd "$qtbase_build" && "$qtbase_src/configure" -prefix "$prefix" \
        -xplatform win32-g++ -qt-host-path /usr -release -shared \
        -nomake examples -nomake tests \
        -no-opengl -no-dbus -no-icu -qt-zlib -qt-pcre -qt-libpng -qt-freetype -qt-harfbuzz \
        -no-libjpeg \
        -no-feature-sql -no-feature-network -no-feature-concurrent -no-feature-xml \
        -no-feature-printsupport -no-feature-vulkan \
        -no-feature-tabletevent -no-feature-direct2d1_1 \
        -- -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DQT_HOST_PATH_CMAKE_DIR="$host_cmake_dir")
    touch "$qtbase_build/.korvix-configured"
fi
log "building qtbase ($jobs jobs)"
nice -n 15 cmake --build "$qtbase_build" --parallel "$jobs"
cmake --install "$qtbase_build" >/dev/null
touch "$work/.qtbase-installed"

# --- qtserialport (port descriptions for the command-line flasher) ---
# Without it the Windows build still has the window; korvix-flash is left out there.
serial_src=$work/qtserialport-src
serial_build=$work/qtserialport-build
if ! fetch_source qt6-serialport "$serial_src"; then
    log "WARNING: no Qt Serial Port for Windows; korvix-flash.exe cannot be built with this Qt"
    touch "$prefix/.korvix-no-serialport" "$stamp"
    [[ "${KORVIX_QT_KEEP_WORK:-0}" == 1 ]] || rm -rf "$work"
    echo "$prefix"
    exit 0
fi
if [[ ! -f "$serial_build/.korvix-configured" ]]; then
    rm -rf "$serial_build"
    log "configuring qtserialport for Windows"
    cmake -S "$serial_src" -B "$serial_build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$prefix/lib/cmake/Qt6/qt.toolchain.cmake" \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF >/dev/null
    touch "$serial_build/.korvix-configured"
fi
log "building qtserialport"
nice -n 15 cmake --build "$serial_build" --parallel "$jobs"
cmake --install "$serial_build" >/dev/null

touch "$stamp"
if [[ "${KORVIX_QT_KEEP_WORK:-0}" != 1 ]]; then
    rm -rf "$work"
fi
log "Qt for Windows installed in $prefix"
echo "$prefix"
