#!/usr/bin/env python3
"""Converts an X window dump (the frame buffer file Xvfb keeps with -fbdir)
of a 24- or 32-bit TrueColor screen to a PNG file. Prints the number of
distinct colours, so a caller can tell a blank screen from a drawn one,
and with a colour given (RRGGBB) the number of pixels of that colour.

    xwd_to_png.py SCREEN.xwd OUT.png [RRGGBB]
"""
import struct
import sys
import zlib


def main():
    data = open(sys.argv[1], 'rb').read()
    fields = struct.unpack('>25I', data[:100])
    header_size, version = fields[0], fields[1]
    if version != 7:
        sys.exit('not an X window dump (version %d)' % version)
    width, height = fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14], fields[15], fields[16]
    ncolors = fields[19]
    if bits_per_pixel != 32:
        sys.exit('unsupported %d bits per pixel' % bits_per_pixel)
    offset = header_size + 12 * ncolors
    order = '<' if byte_order == 0 else '>'

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
    raw = bytearray()
    colours = set()
    wanted = tuple(bytes.fromhex(sys.argv[3])) if len(sys.argv) > 3 else None
    pixels = 0
    for y in range(height):
        row = data[offset + y * bytes_per_line: offset + y * bytes_per_line + 4 * width]
        raw.append(0)
        for (p,) in struct.iter_unpack(order + 'I', row):
            rgb = ((p & red_mask) >> rs, (p & green_mask) >> gs, (p & blue_mask) >> bs)
            raw += bytes(rgb)
            colours.add(rgb)
            pixels += rgb == wanted

    def chunk(kind, body):
        return (struct.pack('>I', len(body)) + kind + body +
                struct.pack('>I', zlib.crc32(kind + body) & 0xFFFFFFFF))

    png = b'\x89PNG\r\n\x1a\n'
    png += chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0))
    png += chunk(b'IDAT', zlib.compress(bytes(raw), 6))
    png += chunk(b'IEND', b'')
    with open(sys.argv[2], 'wb') as f:
        f.write(png)
    print('colours %d' % len(colours))
    if wanted:
        print('pixels %d' % pixels)


if __name__ == '__main__':
    main()
