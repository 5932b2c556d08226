#!/usr/bin/env python3
"""Draws the loader's program image: a chip with pins and a download arrow.

Writes app/images/fwloader.png (128 x 128 RGBA) and app/images/fwloader.ico (one 128 x 128
image, 32 bits per pixel, stored as a DIB). Pure Python, so it runs anywhere:
    python3 tools/icon/render_icon.py [output-dir]
"""
import os
import struct
import sys
import zlib

SIZE = 128
SUPERSAMPLE = 4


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


def render():
    pixels = []
    step = 1.0 / SUPERSAMPLE
    for row in range(SIZE):
        line = []
        for col in range(SIZE):
            acc = [0, 0, 0, 0]
            for sy in range(SUPERSAMPLE):
                for sx in range(SUPERSAMPLE):
                    r, g, b, a = colour_at(col + (sx + 0.5) * step, row + (sy + 0.5) * step)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            count = SUPERSAMPLE * SUPERSAMPLE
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
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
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
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "app", "images")
    pixels = render()
    with open(os.path.join(out, "fwloader.png"), "wb") as f:
        f.write(png_bytes(pixels))
    with open(os.path.join(out, "fwloader.ico"), "wb") as f:
        f.write(ico_bytes(pixels))


if __name__ == "__main__":
    main()
