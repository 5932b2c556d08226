#!/usr/bin/env bash
# Cross-builds the loader for 64-bit Windows with MinGW-w64 and the Qt that
# scripts/build-qt-windows.sh makes (it is built first when missing), and lays out a folder
# that runs on Windows as it is, plus a zip of it:
#   <build>/korvix-fwloader-windows-x86_64/      korvix-fwloader.exe, korvix-flash.exe, the Qt
#                                                DLLs, platforms/, styles/, the MinGW runtime
#   <build>/korvix-fwloader-windows-x86_64.zip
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
rm -rf "$folder" "$folder.zip"
mkdir -p "$folder/platforms" "$folder/styles"
# The window is built at the top of the tree, the command-line flasher in cli/.
for program in korvix-fwloader cli/korvix-flash; do
    [[ -f "$build/$program.exe" ]] && cp "$build/$program.exe" "$folder/"
done
[[ -f "$folder/korvix-flash.exe" ]] || { echo "build-windows: no korvix-flash.exe" >&2; exit 1; }
[[ -f "$folder/korvix-fwloader.exe" ]] || { echo "build-windows: no korvix-fwloader.exe" >&2; exit 1; }
# qwindows is the platform a user gets; offscreen and minimal serve headless runs.
for plugin in qwindows qoffscreen qminimal; do
    cp "$qt/plugins/platforms/$plugin.dll" "$folder/platforms/"
done
cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$folder/styles/"

# Every DLL a program or plugin imports, and theirs in turn, from Qt's bin folder or the MinGW
# runtime (there is no windeployqt here). What is found nowhere is the system's own.
runtime_dirs=("$qt/bin")
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    found=$("$compiler" -print-file-name="$dll")
    [[ -f "$found" ]] && runtime_dirs+=("$(cd "$(dirname "$found")" && pwd)")
done
objdump=$triple-objdump
pending=("$folder"/*.exe "$folder"/platforms/*.dll "$folder"/styles/*.dll)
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

(cd "$build" && cmake -E tar cf "$name.zip" --format=zip "$name")
echo "build-windows: $folder"
echo "build-windows: $folder.zip ($(du -k "$folder.zip" | cut -f1) KiB)"
