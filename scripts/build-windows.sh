#!/usr/bin/env bash
# Cross-builds the loader for 64-bit Windows with MinGW-w64 and the Qt that
# scripts/build-qt-windows.sh makes (it is built first when missing), and lays out what a user
# gets:
#   <build>/korvix-fwloader-windows-x86_64/      the folder that runs on Windows as it is:
#                                                korvix-fwloader.exe, korvix-flash.exe, the Qt
#                                                DLLs and plugins, the MinGW runtime, README.txt
#                                                and licenses/, every binary stripped
#   <build>/korvix-fwloader-windows-x86_64.zip    that folder
#   <build>/korvix-fwloader-setup-<version>-x86_64.exe
#                                                the installer (NSIS; SKIP without makensis)
#   <build>/korvix-fwloader-windows-x86_64-test/ the folder plus Qt's offscreen and minimal
#                                                platforms, for headless runs under Wine
# The test programs stay in the build tree; ctest there runs them under Wine.
#   scripts/build-windows.sh [build-dir]        (default: build/windows)
# Status 77 (and a SKIP line) where the MinGW compiler is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/windows}
triple=x86_64-w64-mingw32
compiler=$triple-g++-posix

if ! command -v "$compiler" >/dev/null; then
    echo "SKIP: $compiler is not installed (Debian package g++-mingw-w64-x86-64)"
    exit 77
fi

qt=$("$root/scripts/build-qt-windows.sh" | tail -n 1)
mkdir -p "$build"
build=$(cd "$build" && pwd)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/qt.toolchain.cmake" >/dev/null
cmake --build "$build" --parallel "${KORVIX_JOBS:-$(nproc)}"

# --- the folder ------------------------------------------------------------------------------
name=korvix-fwloader-windows-x86_64
folder=$build/$name
test_folder=$build/$name-test
rm -rf "$folder" "$folder.zip" "$test_folder"
mkdir -p "$folder/platforms" "$folder/styles" "$folder/imageformats" "$folder/licenses"
# The window is built at the top of the tree, the command-line flasher in cli/.
for program in korvix-fwloader cli/korvix-flash; do
    [[ -f "$build/$program.exe" ]] && cp "$build/$program.exe" "$folder/"
done
[[ -f "$folder/korvix-flash.exe" ]] || { echo "build-windows: no korvix-flash.exe" >&2; exit 1; }
[[ -f "$folder/korvix-fwloader.exe" ]] \
    || { echo "build-windows: no korvix-fwloader.exe" >&2; exit 1; }
cp "$qt/plugins/platforms/qwindows.dll" "$folder/platforms/"
cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$folder/styles/"

# An image format plugin for every image the resources hold: Qt Gui reads PNG, BMP and the
# PBM/PGM/PPM/XBM/XPM family itself; anything else needs its plugin, or the image (the
# window's .ico icon) is silently not shown.
while read -r extension; do
    case $extension in
    png | bmp | pbm | pgm | ppm | xbm | xpm) continue ;;
    ico | cur) plugin=qico ;;
    jpg | jpeg) plugin=qjpeg ;;
    gif) plugin=qgif ;;
    svg | svgz) plugin=qsvg ;;
    *) plugin=q$extension ;;
    esac
    if [[ ! -f "$qt/plugins/imageformats/$plugin.dll" ]]; then
        echo "build-windows: the resources hold .$extension images, and this Qt has no" \
            "$plugin.dll" >&2
        exit 1
    fi
    cp "$qt/plugins/imageformats/$plugin.dll" "$folder/imageformats/"
done < <(sed -n 's/.*<file[^>]*>[^<]*\.\([A-Za-z0-9]*\)<\/file>.*/\1/p' \
    "$root/app/resources.qrc" | tr '[:upper:]' '[:lower:]' | sort -u)

# Every DLL a program or plugin imports, and theirs in turn, from Qt's bin folder or the MinGW
# runtime (there is no windeployqt here). What is found nowhere is the system's own.
runtime_dirs=("$qt/bin")
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    found=$("$compiler" -print-file-name="$dll")
    [[ -f "$found" ]] && runtime_dirs+=("$(cd "$(dirname "$found")" && pwd)")
done
objdump=$triple-objdump
pending=("$folder"/*.exe "$folder"/*/*.dll)
while [[ ${#pending[@]} -gt 0 ]]; do
    file=${pending[0]}
    pending=("${pending[@]:1}")
    while read -r dll; do
        [[ -f "$folder/$dll" ]] && continue
        for dir in "${runtime_dirs[@]}"; do
            if [[ -f "$dir/$dll" ]]; then
                cp "$dir/$dll" "$folder/"
                pending+=("$folder/$dll")
                break
            fi
        done
    done < <("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p')
done
for dll in libwinpthread-1.dll libstdc++-6.dll libgcc_s_seh-1.dll Qt6Core.dll Qt6Gui.dll \
    Qt6Widgets.dll; do
    [[ -f "$folder/$dll" ]] || { echo "build-windows: $dll was not found" >&2; exit 1; }
done

# Symbols and debug information are of no use to a user (a crash is reproduced from the build
# tree) and make up half the zip.
# Windows' loader reads only the import and export tables, which stripping leaves alone.
for file in "$folder"/*.exe "$folder"/*.dll "$folder"/*/*.dll; do
    "$triple-strip" --strip-all "$file"
done

# --- README and licences ---------------------------------------------------------------------
# The texts of everything that ships, from this machine's Debian packages: the loader's own
# copyright file (packaging/doc/copyright.in), Debian's copyright file of Qt (qtbase and the
# libraries built into it), the LGPL that Qt is used under with the GPL it builds on, and the
# MinGW-w64 runtime's: libstdc++ and libgcc (GPL 3 with the GCC Runtime Library Exception,
# quoted from the compiler's copyright file) and winpthreads with the start-up code linked into
# every program (mingw-w64's copyright file).
package_of() { # package_of FILE: the Debian package that installed FILE
    local package
    package=$(dpkg-query -S "$(readlink -f "$1")" 2>/dev/null | head -n 1 | cut -d: -f1)
    [[ -n "$package" && -f /usr/share/doc/$package/copyright ]] || return 1
    echo "$package"
}
licence_failed() {
    echo "build-windows: $1; the folder must not ship without its licences" >&2
    exit 1
}
to_crlf() { sed 's/\r*$/\r/' "$1" >"$2"; } # Notepad before Windows 10 1809 wants CR LF
licenses=$folder/licenses
to_crlf "$build/packaging/copyright" "$licenses/korvix-fwloader.txt"
qt_doc=/usr/share/doc/libqt6core6/copyright
[[ -f $qt_doc ]] || licence_failed "no $qt_doc (Debian package libqt6core6)"
to_crlf "$qt_doc" "$licenses/Qt.txt"
for text in LGPL-3 GPL-3; do
    [[ -f /usr/share/common-licenses/$text ]] \
        || licence_failed "no /usr/share/common-licenses/$text"
    to_crlf "/usr/share/common-licenses/$text" "$licenses/$text.txt"
done
gcc_package=$(package_of "$("$compiler" -print-file-name=libstdc++-6.dll)") \
    || licence_failed "no copyright file for the MinGW libstdc++"
gcc_doc=/usr/share/doc/$gcc_package/copyright
{
    echo "libstdc++-6.dll and libgcc_s_seh-1.dll are GCC's runtime libraries for MinGW-w64,"
    echo "from Debian's package $gcc_package $(dpkg-query -W -f='${Version}' "$gcc_package")."
    echo "They are licensed under the GNU General Public License version 3 (GPL-3.txt) with"
    echo "version 3.1 of the GCC Runtime Library Exception:"
    echo
    sed -n '/^GCC RUNTIME LIBRARY EXCEPTION$/,/^requirements of the license of GCC\.$/p' "$gcc_doc"
} >"$licenses/GCC-runtime.txt.lf"
grep -q '^1. Grant of Additional Permission.' "$licenses/GCC-runtime.txt.lf" \
    || licence_failed "the GCC Runtime Library Exception was not found in $gcc_doc"
to_crlf "$licenses/GCC-runtime.txt.lf" "$licenses/GCC-runtime.txt"
rm "$licenses/GCC-runtime.txt.lf"
mingw_package=$(package_of "$("$compiler" -print-file-name=libwinpthread-1.dll)") \
    || licence_failed "no copyright file for winpthreads"
to_crlf "/usr/share/doc/$mingw_package/copyright" "$licenses/mingw-w64.txt"
to_crlf "$build/packaging/windows/README.txt" "$folder/README.txt"

# --- zip, test layout, installer -------------------------------------------------------------
(cd "$build" && cmake -E tar cf "$name.zip" --format=zip "$name")
# Headless runs under Wine take Qt's offscreen platform, which the user's folder leaves out.
cp -al "$folder" "$test_folder"
for plugin in qoffscreen qminimal; do
    cp "$qt/plugins/platforms/$plugin.dll" "$test_folder/platforms/"
    "$triple-strip" --strip-all "$test_folder/platforms/$plugin.dll"
done
echo "build-windows: $folder"
echo "build-windows: $folder.zip ($(du -k "$folder.zip" | cut -f1) KiB)"

# shellcheck source=/dev/null
source "$build/packaging/windows/package.env"
setup=$build/korvix-fwloader-setup-$version-x86_64.exe
rm -f "$setup"
if ! command -v makensis >/dev/null; then
    echo "SKIP: the installer (makensis is not installed: Debian package nsis)"
    exit 0
fi
# The uninstaller deletes exactly these files and then the folders, deepest first, if empty.
file_list=$build/packaging/windows/uninstall-files.nsh
(
    cd "$folder"
    find . -type f | sort | sed 's|^\./||; s|/|\\|g; s|.*|    Delete "$INSTDIR\\&"|'
    find . -mindepth 1 -type d | sort -r | sed 's|^\./||; s|/|\\|g; s|.*|    RMDir "$INSTDIR\\&"|'
) >"$file_list"
makensis -V2 -INPUTCHARSET UTF8 -DFOLDER="$folder" -DFILE_LIST="$file_list" -DOUTFILE="$setup" \
    "$build/packaging/windows/installer.nsi"
echo "build-windows: $setup ($(du -k "$setup" | cut -f1) KiB)"
