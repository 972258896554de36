#!/usr/bin/env python3
"""Draws the Orvane logo (an emerald ring) and writes the application icons:
icons/orvanelogo.ico (16-256 px PNGs), icons/orvanelogo.icns (16-1024 px),
icons/orvanelogo.png (512 px source picture) and icons/window-icon-16.rgba (the
16x16 window icon as raw 8-bit RGBA, 1,024 bytes). Standard library only; the
outputs are committed, so the build does not run this."""

import math
import struct
import sys
import zlib
from pathlib import Path

EMERALD_LIGHT = (52, 211, 153)   # emerald 400
EMERALD = (16, 185, 129)         # emerald 500
EMERALD_DARK = (4, 120, 87)      # emerald 700


def pixel(size, x, y):
    """Colour and coverage of one pixel, 4x4 supersampled."""
    samples = 4
    covered = 0
    shade = 0.0
    centre = size / 2.0
    outer = size * 0.46
    inner = size * 0.29
    dot = size * 0.10
    for sy in range(samples):
        for sx in range(samples):
            px = x + (sx + 0.5) / samples - centre
            py = y + (sy + 0.5) / samples - centre
            r = math.hypot(px, py)
            if inner <= r <= outer or r <= dot:
                covered += 1
                # Light from the top left, darker towards the bottom right.
                shade += (px + py) / (2 * size) + 0.5
    if covered == 0:
        return (0, 0, 0, 0)
    t = shade / covered
    lo, mid, hi = EMERALD_LIGHT, EMERALD, EMERALD_DARK
    if t < 0.5:
        a, b, k = lo, mid, t / 0.5
    else:
        a, b, k = mid, hi, (t - 0.5) / 0.5
    rgb = tuple(round(a[i] + (b[i] - a[i]) * k) for i in range(3))
    alpha = round(255 * covered / (samples * samples))
    return rgb + (alpha,)


def rgba(size):
    out = bytearray()
    for y in range(size):
        for x in range(size):
            out += bytes(pixel(size, x, y))
    return bytes(out)


def png(size):
    raw = rgba(size)
    rows = b"".join(b"\x00" + raw[y * size * 4:(y + 1) * size * 4] for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def ico(sizes):
    images = [png(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def icns(entries):
    body = b""
    for kind, size in entries:
        data = png(size)
        body += kind + struct.pack(">I", len(data) + 8) + data
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    icons = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "icons")
    icons.mkdir(parents=True, exist_ok=True)
    (icons / "orvanelogo.png").write_bytes(png(512))
    (icons / "orvanelogo.ico").write_bytes(ico([16, 32, 64, 128, 256]))
    (icons / "orvanelogo.icns").write_bytes(icns([(b"icp4", 16), (b"icp5", 32), (b"icp6", 64), (b"ic07", 128),
                                                   (b"ic08", 256), (b"ic09", 512), (b"ic10", 1024)]))
    window_icon = rgba(16)
    assert len(window_icon) == 1024
    (icons / "window-icon-16.rgba").write_bytes(window_icon)


if __name__ == "__main__":
    main()
