#!/usr/bin/env python3
"""Draws the loader's program image: a chip with pins and a download arrow.

Writes app/images/fwloader.png (128 x 128 RGBA) and app/images/fwloader.ico (one 128 x 128
image, 32 bits per pixel, stored as a DIB), the images compiled into the program, the
desktop's icon theme copies at the usual sizes, packaging/icons/hicolor/<n>x<n>/apps/<name>.png,
which the install target puts into share/icons/hicolor, and the Windows programs' own icon,
packaging/windows/korvix-fwloader.ico (every size Explorer and the Start menu ask for, the
largest as PNG). Pure Python, so it runs anywhere:
    python3 tools/icon/render_icon.py [app-images-dir [hicolor-dir [windows-dir]]]
"""
import os
import struct
import sys
import zlib

SIZE = 128  # the drawing's own units, and the size of the images compiled into the program
SUPERSAMPLE = 4
# The sizes desktops look for in the hicolor theme, and the icon's name there (the desktop
# entry's Icon key).
HICOLOR_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
ICON_NAME = "invalid.korvix.fwloader"
# The sizes Windows shows a program's icon at (16 to 48 at 100 to 200 % scaling, 256 in large
# icon views), in the icon compiled into the .exe files.
PROGRAM_ICON_SIZES = (16, 20, 24, 32, 40, 48, 64, 256)
PROGRAM_ICON_NAME = "korvix-fwloader.ico"


def inside_rounded_rect(x, y, left, top, right, bottom, radius):
    if x < left or x > right or y < top or y > bottom:
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_arrow(x, y):
    # A downward arrow in the middle of the chip: shaft, then head.
    if 56 <= x <= 72 and 34 <= y <= 66:
        return True
    if 66 <= y <= 92:
        half = (92 - y) * 0.95
        return abs(x - 64) <= half
    return False


def colour_at(x, y):
    """Colour (r, g, b, a) of the sample point x, y in pixel units."""
    body = (28, 52, 84, 255)
    edge = (12, 24, 40, 255)
    pin = (196, 200, 208, 255)
    arrow = (80, 200, 120, 255)
    line = (232, 236, 240, 255)
    if inside_rounded_rect(x, y, 26, 18, 102, 110, 10):
        if inside_arrow(x, y):
            return arrow
        if 40 <= x <= 88 and 96 <= y <= 101:
            return line  # the flash memory the arrow writes into
        if not inside_rounded_rect(x, y, 29, 21, 99, 107, 8):
            return edge
        return body
    for i in range(6):
        top = 26 + i * 14
        if top <= y <= top + 7 and (12 <= x < 26 or 102 < x <= 116):
            return pin
    return (0, 0, 0, 0)


def render(size=SIZE):
    """The image at size x size pixels: the drawing scaled, each pixel averaged over a grid of
    sample points (a finer grid for the small sizes, where one pixel covers much drawing)."""
    supersample = max(SUPERSAMPLE, 4 * (64 // size))
    scale = SIZE / size
    pixels = []
    step = 1.0 / supersample
    for row in range(size):
        line = []
        for col in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(supersample):
                for sx in range(supersample):
                    r, g, b, a = colour_at((col + (sx + 0.5) * step) * scale,
                                           (row + (sy + 0.5) * step) * scale)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            count = supersample * supersample
            alpha = acc[3] / count
            if acc[3]:
                line.append(tuple(round(c / acc[3]) for c in acc[:3]) + (round(alpha),))
            else:
                line.append((0, 0, 0, 0))
        pixels.append(line)
    return pixels


def png_bytes(pixels):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in pixels)
    header = struct.pack(">IIBBBBB", len(pixels[0]), len(pixels), 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib_bytes(pixels):
    # BITMAPINFOHEADER with twice the height (colour rows + AND mask), rows bottom-up, BGRA.
    size = len(pixels)
    xor = b"".join(bytes((b, g, r, a)) for row in reversed(pixels) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    and_mask = b"\x00" * (mask_row * size)  # alpha carries the transparency
    return struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(and_mask),
                       0, 0, 0, 0) + xor + and_mask


def ico_bytes(images):
    """An ICO file of the given square images: DIBs up to 128 pixels, PNG above (as Windows
    stores its own 256-pixel icons)."""
    blobs = [dib_bytes(pixels) if len(pixels) <= 128 else png_bytes(pixels)
             for pixels in images]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for pixels, blob in zip(images, blobs):
        # Width and height 0 mean 256 in an ICO entry.
        side = len(pixels) % 256
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    return directory + b"".join(blobs)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.join(here, "..", "..")
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "app", "images")
    hicolor = (sys.argv[2] if len(sys.argv) > 2
               else os.path.join(root, "packaging", "icons", "hicolor"))
    windows = sys.argv[3] if len(sys.argv) > 3 else os.path.join(root, "packaging", "windows")
    pixels = render()
    with open(os.path.join(out, "fwloader.png"), "wb") as f:
        f.write(png_bytes(pixels))
    with open(os.path.join(out, "fwloader.ico"), "wb") as f:
        f.write(ico_bytes([pixels]))
    images = {SIZE: pixels}
    for size in HICOLOR_SIZES:
        folder = os.path.join(hicolor, "%dx%d" % (size, size), "apps")
        os.makedirs(folder, exist_ok=True)
        images.setdefault(size, render(size))
        with open(os.path.join(folder, ICON_NAME + ".png"), "wb") as f:
            f.write(png_bytes(images[size]))
    os.makedirs(windows, exist_ok=True)
    with open(os.path.join(windows, PROGRAM_ICON_NAME), "wb") as f:
        f.write(ico_bytes([images.setdefault(size, render(size))
                           for size in PROGRAM_ICON_SIZES]))


if __name__ == "__main__":
    main()
