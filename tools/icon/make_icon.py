#!/usr/bin/env python3
"""Draws the application icon (512x512 RGBA PNG) without any imaging library.

Usage: make_icon.py OUTPUT.png
A rounded blue square with a white paper plane; edges are 4x4 supersampled.
"""
import struct
import sys
import zlib

SIZE = 512
SS = 4  # samples per axis


def rounded_rect(x, y, x0=32, y0=32, x1=480, y1=480, r=104):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def in_triangle(p, a, b, c):
    def side(p1, p2, p3):
        return (p1[0] - p3[0]) * (p2[1] - p3[1]) - (p2[0] - p3[0]) * (p1[1] - p3[1])
    d1, d2, d3 = side(p, a, b), side(p, b, c), side(p, c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


TIP = (386, 128)
LEFT = (118, 246)
FOLD = (232, 286)
TAIL = (262, 398)
KEEL = (228, 330)

# (triangle, white opacity): wing, lower wing, keel shadow
SHAPES = [
    ((TIP, LEFT, FOLD), 1.0),
    ((TIP, FOLD, TAIL), 0.86),
    ((FOLD, TAIL, KEEL), 0.62),
]

TOP = (0x3B, 0x82, 0xF6)
BOTTOM = (0x1D, 0x4E, 0xD8)


def pixel(px, py):
    cover = 0
    white = 0.0
    for sy in range(SS):
        for sx in range(SS):
            x = px + (sx + 0.5) / SS
            y = py + (sy + 0.5) / SS
            if not rounded_rect(x, y):
                continue
            cover += 1
            for tri, alpha in SHAPES:
                if in_triangle((x, y), *tri):
                    white += alpha
                    break
    if cover == 0:
        return (0, 0, 0, 0)
    t = (px + py) / (2 * SIZE)
    base = [TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3)]
    w = white / cover
    rgb = [round(base[i] + (255 - base[i]) * w) for i in range(3)]
    return (rgb[0], rgb[1], rgb[2], round(255 * cover / (SS * SS)))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "icon.png"
    rows = bytearray()
    for py in range(SIZE):
        rows.append(0)
        for px in range(SIZE):
            rows.extend(pixel(px, py))

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
