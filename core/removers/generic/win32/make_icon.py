#!/usr/bin/env python3
"""Writes the program icon (an .ico file) drawn from a small description:
a blue shield with a white bar, in the eight images the program carries:
16x16 at 4, 8 and 32 bits, 24x24 at 32 bits, 32x32 at 4, 8 and 32 bits and
48x48 at 32 bits. The output is the same bytes on every run."""
import struct
import sys

IMAGES = [(16, 4), (16, 8), (16, 32), (24, 32), (32, 4), (32, 8), (32, 32), (48, 32)]

# The 16-colour palette (the classic one); the 8-bit palette starts with it.
PALETTE16 = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
             (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
             (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
PALETTE256 = PALETTE16 + [(0, 0, 0)] * 240


def pixel(size, x, y):
    """RGBA of pixel (x, y), y from the top."""
    u = (x + 0.5) / size
    v = (y + 0.5) / size
    # Shield: straight top part, then narrowing to a point at the bottom.
    half = 0.40 if v < 0.55 else 0.40 * max(0.0, (0.95 - v) / 0.40)
    inside = 0.08 <= v <= 0.95 and abs(u - 0.5) <= half
    if not inside:
        return (0, 0, 0, 0)
    edge = abs(u - 0.5) > half - 1.2 / size or v < 0.08 + 1.2 / size
    if edge:
        return (0, 0, 128, 255)
    bar = abs(v - 0.42) < 0.08 and abs(u - 0.5) < 0.24
    stem = abs(u - 0.5) < 0.08 and 0.20 < v < 0.70
    if bar or stem:
        return (255, 255, 255, 255)
    return (0, 0, 255, 255)


def nearest(palette, rgb):
    return min(range(len(palette)),
               key=lambda i: sum((palette[i][k] - rgb[k]) ** 2 for k in range(3)))


def image(size, bits):
    rows = [[pixel(size, x, y) for x in range(size)] for y in range(size)]
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, bits, 0, 0, 0, 0, 0, 0)
    data = bytearray(header)
    palette = PALETTE16 if bits == 4 else PALETTE256 if bits == 8 else None
    if palette:
        for r, g, b in palette:
            data += bytes((b, g, r, 0))
    row_bytes = ((size * bits + 31) // 32) * 4
    for y in reversed(range(size)):
        row = bytearray()
        if bits == 32:
            for r, g, b, a in rows[y]:
                row += bytes((b, g, r, a))
        else:
            idx = [nearest(palette, p[:3]) if p[3] else 0 for p in rows[y]]
            if bits == 8:
                row += bytes(idx)
            else:
                for i in range(0, size, 2):
                    row.append((idx[i] << 4) | idx[i + 1])
        row += bytes(row_bytes - len(row))
        data += row
    mask_bytes = ((size + 31) // 32) * 4
    for y in reversed(range(size)):
        row = bytearray(mask_bytes)
        for x in range(size):
            if rows[y][x][3] == 0:
                row[x // 8] |= 0x80 >> (x % 8)
        data += row
    return bytes(data)


def main():
    blobs = [image(s, b) for s, b in IMAGES]
    out = bytearray(struct.pack('<HHH', 0, 1, len(IMAGES)))
    offset = 6 + 16 * len(IMAGES)
    for (size, bits), blob in zip(IMAGES, blobs):
        colors = 16 if bits == 4 else 0
        out += struct.pack('<BBBBHHII', size, size, colors, 0, 1, bits, len(blob), offset)
        offset += len(blob)
    for blob in blobs:
        out += blob
    with open(sys.argv[1], 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main()
