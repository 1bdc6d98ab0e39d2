#!/usr/bin/env python3
"""Packs the self-unpacking test program: encrypts its ".payld" section in
place with the stub's key stream, writes the seed into ".pinfo" and marks
the payload section as read-only data, so its bytes can only run once the
stub has decrypted them elsewhere.

    pack.py <unpacked.exe> <packed.exe> [seed]
"""
import struct
import sys


def sections(image):
    if image[:2] != b"MZ":
        raise SystemExit("not an MZ image")
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise SystemExit("no PE signature")
    count, = struct.unpack_from("<H", image, pe + 6)
    optional, = struct.unpack_from("<H", image, pe + 20)
    at = pe + 24 + optional
    found = {}
    for i in range(count):
        header = at + 40 * i
        name = image[header:header + 8].rstrip(b"\0").decode("latin-1")
        vsize, rva, rawsize, rawptr = struct.unpack_from("<IIII", image, header + 8)
        found[name] = (header, vsize, rva, rawsize, rawptr)
    return found


def key_stream(seed, n):
    key = seed
    out = bytearray(n)
    for i in range(n):
        key = (key * 0x41C64E6D + 0x3039) & 0xFFFFFFFF
        out[i] = (key >> 16) & 0xFF
    return out


def main():
    if len(sys.argv) not in (3, 4):
        raise SystemExit(__doc__)
    seed = int(sys.argv[3], 0) if len(sys.argv) == 4 else 0x2F6B1D35
    if seed == 0 or seed > 0xFFFFFFFF:
        raise SystemExit("the seed must be a non-zero 32-bit value")
    image = bytearray(open(sys.argv[1], "rb").read())
    table = sections(image)
    if ".payld" not in table or ".pinfo" not in table:
        raise SystemExit("the program has no .payld or .pinfo section")
    header, vsize, _, rawsize, rawptr = table[".payld"]
    if vsize > rawsize or rawptr + vsize > len(image):
        raise SystemExit("the payload section is not all in the file")
    stream = key_stream(seed, vsize)
    for i in range(vsize):
        image[rawptr + i] ^= stream[i]
    # IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ
    struct.pack_into("<I", image, header + 36, 0x40000040)
    _, _, _, info_size, info_ptr = table[".pinfo"]
    if info_size < 8 or struct.unpack_from("<I", image, info_ptr)[0] != 0x4B434150:
        raise SystemExit("the .pinfo section has no marker")
    struct.pack_into("<I", image, info_ptr + 4, seed)
    open(sys.argv[2], "wb").write(image)


if __name__ == "__main__":
    main()
