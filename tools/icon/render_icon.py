#!/usr/bin/env python3
"""Draws the loader's program image: a chip with pins and a download arrow.

Writes app/images/fwloader.png (128 x 128 RGBA) and app/images/fwloader.ico (one 128 x 128
image, 32 bits per pixel, stored as a DIB), the images compiled into the program, and the
desktop's icon theme copies at the usual sizes, packaging/icons/hicolor/<n>x<n>/apps/<name>.png,
which the install target puts into share/icons/hicolor. Pure Python, so it runs anywhere:
    python3 tools/icon/render_icon.py [app-images-dir [hicolor-dir]]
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


def ico_bytes(pixels):
    # BITMAPINFOHEADER with twice the height (colour rows + AND mask), rows bottom-up, BGRA.
    xor = b"".join(bytes((b, g, r, a)) for row in reversed(pixels) for (r, g, b, a) in row)
    mask_row = ((SIZE + 31) // 32) * 4
    and_mask = b"\x00" * (mask_row * SIZE)  # alpha carries the transparency
    dib = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(xor) + len(and_mask),
                      0, 0, 0, 0) + xor + and_mask
    directory = struct.pack("<HHH", 0, 1, 1)
    # Width and height 0 mean 256 in an ICO entry; 128 fits in the byte as it is.
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(dib), 6 + 16)
    return directory + entry + dib


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.join(here, "..", "..")
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "app", "images")
    hicolor = (sys.argv[2] if len(sys.argv) > 2
               else os.path.join(root, "packaging", "icons", "hicolor"))
    pixels = render()
    with open(os.path.join(out, "fwloader.png"), "wb") as f:
        f.write(png_bytes(pixels))
    with open(os.path.join(out, "fwloader.ico"), "wb") as f:
        f.write(ico_bytes(pixels))
    for size in HICOLOR_SIZES:
        folder = os.path.join(hicolor, "%dx%d" % (size, size), "apps")
        os.makedirs(folder, exist_ok=True)
        image = pixels if size == SIZE else render(size)
        with open(os.path.join(folder, ICON_NAME + ".png"), "wb") as f:
            f.write(png_bytes(image))


if __name__ == "__main__":
    main()
