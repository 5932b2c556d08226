#!/usr/bin/env python3
"""Checks the Windows folder that scripts/build-windows.sh lays out, file by file, without
running anything: what a user unpacks must start on a Windows that has nothing else.

    check-folder.py FOLDER --version V --qrc RESOURCES.qrc [--test-layout DIR] [--zip ZIP]
                    [--provided DIR]... [--system DIR]

The table, one row per file or item:
  every .exe and .dll    64-bit; every DLL it imports (directly or delay-loaded) is in the
                         folder, unless it is the system's (an API set, or in --system, Wine's
                         own DLLs, and in none of the --provided folders: Qt's bin and the
                         MinGW runtime); no symbols and no debug sections
  every .exe             a version resource of version V, an icon, and the manifest (UTF-8
                         code page, per-monitor DPI awareness, asInvoker)
  every image format     the resources' images (.qrc) can be read: built into Qt Gui or a
                         plugin in imageformats/
  licences, README       each text present and the one it claims to be
  headless platforms     qoffscreen and qminimal in the test layout, never in the folder or zip
  the zip                holds exactly the folder
Prints PASS or FAIL lines; exit status 1 when any row failed.
"""
import argparse
import os
import re
import struct
import sys
import xml.etree.ElementTree as ElementTree
import zipfile

MACHINE_AMD64 = 0x8664
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
# Formats Qt Gui reads itself; the others need the plugin named here.
BUILT_IN_FORMATS = {"png", "bmp", "pbm", "pgm", "ppm", "xbm", "xpm"}
FORMAT_PLUGINS = {"ico": "qico", "cur": "qico", "jpg": "qjpeg", "jpeg": "qjpeg", "gif": "qgif",
                  "svg": "qsvg", "svgz": "qsvg", "webp": "qwebp", "tif": "qtiff",
                  "tiff": "qtiff", "tga": "qtga", "wbmp": "qwbmp", "icns": "qicns"}
# licenses/<file>: a phrase that only the right text contains.
LICENCES = {
    "korvix-fwloader.txt": "Upstream-Name: korvix-fwloader",
    "Qt.txt": "Upstream-Name: qtbase-everywhere-src",
    "LGPL-3.txt": "GNU LESSER GENERAL PUBLIC LICENSE\r\n                       Version 3",
    "GPL-3.txt": "GNU GENERAL PUBLIC LICENSE\r\n                       Version 3",
    "GCC-runtime.txt": "GCC RUNTIME LIBRARY EXCEPTION\r\n\r\nVersion 3.1",
    "mingw-w64.txt": "Files: mingw-w64-libraries/winpthreads/*",
}
HEADLESS_PLATFORMS = ("qoffscreen.dll", "qminimal.dll")
# API sets: names Windows (8 and later) and Wine resolve to their own DLLs, never files.
API_SETS = ("api-ms-win-", "ext-ms-win-")
MANIFEST_NS = {
    "v3": "urn:schemas-microsoft-com:asm.v3",
    "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
    "ws2019": "http://schemas.microsoft.com/SMI/2019/WindowsSettings",
}


class PeFile:
    """The parts of a PE image the checks need: machine, sections, imports, resources."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        data = self.data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, _, self.symbol_table, self.symbol_count, optional_size,
         _) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + (112 if magic == 0x20B else 96)
        count = struct.unpack_from("<I", data, directories - 4)[0]
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i)
                            for i in range(count)]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            raw_name, virtual_size, address, raw_size, raw_offset = struct.unpack_from(
                "<8sIIII", data, table + 40 * i)
            self.sections.append((self.section_name(raw_name), address,
                                  max(virtual_size, raw_size), raw_offset))

    def section_name(self, raw):
        name = raw.rstrip(b"\0").decode("latin-1")
        # "/123": a long name, at that offset in the string table behind the symbols.
        if name.startswith("/") and name[1:].isdigit() and self.symbol_table:
            strings = self.symbol_table + 18 * self.symbol_count
            start = strings + int(name[1:])
            name = self.data[start:self.data.index(b"\0", start)].decode("latin-1")
        return name

    def offset(self, rva):
        for _, address, size, raw_offset in self.sections:
            if address <= rva < address + size:
                return raw_offset + rva - address
        raise ValueError("address %#x is in no section" % rva)

    def string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("latin-1")

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def imports(self):
        names = []
        rva, _ = self.directory(1)
        if rva:
            at = self.offset(rva)
            while True:
                entry = struct.unpack_from("<IIIII", self.data, at)
                if not any(entry):
                    break
                names.append(self.string(entry[3]))
                at += 20
        rva, _ = self.directory(13)  # delay-loaded imports
        if rva:
            at = self.offset(rva)
            while True:
                entry = struct.unpack_from("<8I", self.data, at)
                if not any(entry):
                    break
                names.append(self.string(entry[1]))
                at += 32
        return names

    def resources(self):
        """{type id: [(name id, bytes), ...]} of the resources with numeric types."""
        rva, _ = self.directory(2)
        found = {}
        if not rva:
            return found
        base = self.offset(rva)

        def entries(at):
            named, numbered = struct.unpack_from("<HH", self.data, at + 12)
            for i in range(named + numbered):
                name, target = struct.unpack_from("<II", self.data, at + 16 + 8 * i)
                yield name, target

        for kind, types in entries(base):
            if kind & 0x80000000 or not types & 0x80000000:
                continue
            for name, names in entries(base + (types & 0x7FFFFFFF)):
                if not names & 0x80000000:
                    continue
                for _, language in entries(base + (names & 0x7FFFFFFF)):
                    data_rva, size = struct.unpack_from("<II", self.data, base + language)
                    start = self.offset(data_rva)
                    found.setdefault(kind, []).append((name, self.data[start:start + size]))
        return found


def version_strings(block):
    """The fixed version (a.b.c.d) and the ProductVersion string of a VS_VERSIONINFO block."""
    fixed = block.find(struct.pack("<I", 0xFEEF04BD))
    if fixed < 0:
        return None, None
    ms, ls = struct.unpack_from("<II", block, fixed + 8)
    number = "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    key = "ProductVersion\0".encode("utf-16-le")
    at = block.find(key)
    if at < 0:
        return number, None
    at += len(key)
    at += (4 - at % 4) % 4
    end = at
    while block[end:end + 2] != b"\0\0":
        end += 2
    return number, block[at:end].decode("utf-16-le")


class Table:
    def __init__(self):
        self.failed = False

    def row(self, what, problems, detail=""):
        if problems:
            self.failed = True
            print("FAIL: %s: %s" % (what, "; ".join(problems)))
        else:
            print("PASS: %s%s" % (what, ": " + detail if detail else ""))


def listing(folder):
    names = {}
    for directory, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(directory, name)
            names[os.path.relpath(path, folder).replace(os.sep, "/")] = path
    return names


def lower_names(folders):
    names = set()
    for folder in folders:
        if os.path.isdir(folder):
            names.update(name.lower() for name in os.listdir(folder))
    return names


def check_binary(table, relative, path, top_level, provided, system, version):
    problems = []
    try:
        pe = PeFile(path)
        imports = pe.imports()
        resources = pe.resources() if relative.endswith(".exe") else {}
    except (ValueError, struct.error) as error:
        table.row(relative, ["not a readable PE file (%s)" % error])
        return
    if pe.machine != MACHINE_AMD64:
        problems.append("machine %#x, not x86-64" % pe.machine)
    system_imports = []
    for dll in imports:
        if dll.lower() in top_level:
            continue
        if dll.lower().startswith(API_SETS):
            system_imports.append(dll)
        elif dll.lower() in provided:
            problems.append("imports %s, which is not in the folder" % dll)
        elif system is not None and dll.lower() not in system:
            problems.append("imports %s, found neither in the folder nor among the system's"
                            " DLLs" % dll)
        else:
            system_imports.append(dll)
    debug = [name for name, _, _, _ in pe.sections if name.startswith((".debug", "/"))]
    if debug:
        problems.append("debug sections " + ", ".join(debug))
    if pe.symbol_count:
        problems.append("a symbol table of %d entries (not stripped)" % pe.symbol_count)
    detail = "%d imports present, %d of the system" % (len(imports) - len(system_imports),
                                                       len(system_imports))
    if relative.endswith(".exe"):
        detail += ", " + check_resources(resources, version, problems)
    table.row(relative, problems, detail + ", stripped")


def check_resources(resources, version, problems):
    expected = ".".join((version.split(".") + ["0"] * 4)[:4])
    blocks = resources.get(RT_VERSION, [])
    number, product = version_strings(blocks[0][1]) if blocks else (None, None)
    if number != expected or product != version:
        problems.append("version resource %s / %s, expected %s / %s"
                        % (number, product, expected, version))
    if not resources.get(RT_GROUP_ICON) or not resources.get(RT_ICON):
        problems.append("no icon")
    manifests = dict(resources.get(RT_MANIFEST, []))
    if 1 not in manifests:
        problems.append("no manifest (resource 1 of type 24)")
        return "version " + str(number)
    try:
        root = ElementTree.fromstring(manifests[1])
    except ElementTree.ParseError as error:
        problems.append("manifest is no XML (%s)" % error)
        return "version " + str(number)
    settings = {
        "UTF-8 code page": (".//ws2019:activeCodePage", "UTF-8"),
        "per-monitor DPI awareness": (".//ws2016:dpiAwareness", "PerMonitorV2"),
    }
    for what, (path, value) in settings.items():
        element = root.find(path, MANIFEST_NS)
        if element is None or value not in element.text:
            problems.append("manifest without " + what)
    level = root.find(".//v3:requestedExecutionLevel", MANIFEST_NS)
    if level is None or level.get("level") != "asInvoker":
        problems.append("manifest does not run it asInvoker")
    return "version %s, icon, manifest" % number


def check_formats(table, folder, qrc):
    with open(qrc, encoding="utf-8") as f:
        files = re.findall(r"<file[^>]*>([^<]+)</file>", f.read())
    extensions = sorted({os.path.splitext(name)[1][1:].lower() for name in files})
    for extension in extensions:
        if extension in BUILT_IN_FORMATS:
            table.row(".%s images" % extension, [], "read by Qt Gui itself")
            continue
        plugin = FORMAT_PLUGINS.get(extension, "q" + extension) + ".dll"
        present = os.path.isfile(os.path.join(folder, "imageformats", plugin))
        table.row(".%s images" % extension,
                  [] if present else ["imageformats/%s is missing" % plugin],
                  "imageformats/" + plugin)


def check_texts(table, folder, version):
    for name, phrase in LICENCES.items():
        path = os.path.join(folder, "licenses", name)
        if not os.path.isfile(path):
            table.row("licenses/" + name, ["missing"])
            continue
        with open(path, encoding="utf-8", errors="replace", newline="") as f:
            text = f.read()
        table.row("licenses/" + name, [] if phrase in text else ["does not contain %r" % phrase],
                  "%d bytes" % len(text))
    readme = os.path.join(folder, "README.txt")
    problems = []
    if not os.path.isfile(readme):
        problems.append("missing")
    else:
        with open(readme, encoding="utf-8", newline="") as f:
            text = f.read()
        if "KorvixFWloader %s" % version not in text:
            problems.append("does not name version " + version)
        if "@" in text:
            problems.append("holds an unconfigured @...@ field")
        for name in LICENCES:
            if name not in text:
                problems.append("does not name licenses\\" + name)
    table.row("README.txt", problems)


def check_layouts(table, folder, test_layout, archive):
    files = listing(folder)
    shipped = [name for name in files if os.path.basename(name) in HEADLESS_PLATFORMS]
    table.row("headless platforms not in the folder", ["found " + ", ".join(shipped)]
              if shipped else [])
    if test_layout:
        missing = [name for name in HEADLESS_PLATFORMS
                   if not os.path.isfile(os.path.join(test_layout, "platforms", name))]
        extra = set(listing(test_layout)) - set(files) - {"platforms/" + name
                                                          for name in HEADLESS_PLATFORMS}
        problems = ["platforms/%s missing" % name for name in missing]
        problems += ["%s is not in the folder" % name for name in sorted(extra)]
        table.row("test layout = folder + headless platforms", problems)
    if archive:
        with zipfile.ZipFile(archive) as z:
            top = os.path.basename(os.path.normpath(folder)) + "/"
            zipped = {name[len(top):] for name in z.namelist()
                      if name.startswith(top) and not name.endswith("/")}
            stray = [name for name in z.namelist() if not name.startswith(top)]
        problems = ["%s is not in the zip" % name for name in sorted(set(files) - zipped)]
        problems += ["the zip holds %s, which the folder does not" % name
                     for name in sorted(zipped - set(files))]
        problems += ["the zip holds %s outside %s" % (name, top) for name in stray]
        table.row(os.path.basename(archive) + " holds exactly the folder", problems,
                  "%d files, %d bytes" % (len(zipped), os.path.getsize(archive)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--version", required=True)
    parser.add_argument("--qrc", required=True)
    parser.add_argument("--test-layout")
    parser.add_argument("--zip")
    parser.add_argument("--provided", action="append", default=[])
    parser.add_argument("--system")
    args = parser.parse_args()

    table = Table()
    files = listing(args.folder)
    top_level = {name.lower() for name in files if "/" not in name}
    provided = lower_names(args.provided)
    system = lower_names([args.system]) if args.system else None
    binaries = sorted(name for name in files if name.lower().endswith((".exe", ".dll")))
    for program in ("korvix-fwloader.exe", "korvix-flash.exe"):
        if program not in files:
            table.row(program, ["missing"])
    for relative in binaries:
        check_binary(table, relative, files[relative], top_level, provided, system,
                     args.version)
    check_formats(table, args.folder, args.qrc)
    check_texts(table, args.folder, args.version)
    check_layouts(table, args.folder, args.test_layout, args.zip)
    return 1 if table.failed else 0


if __name__ == "__main__":
    sys.exit(main())
