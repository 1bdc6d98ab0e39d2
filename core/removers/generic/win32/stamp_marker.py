#!/usr/bin/env python3
"""Writes a copy of the Win32 program whose identification marker names
another remover class: the field "RemoverIdentification:" with its 38 bytes
of room, in the program's own data (the boot-time images carried in its
resources hold fields of their own, which stay as they are), gets the class
name and a terminating zero over the start of its room.

    stamp_marker.py PROGRAM COPY CLASS_NAME

Fails, writing nothing, unless the program holds exactly one such field
outside its resources.
"""
import struct
import sys

PREFIX = b"RemoverIdentification:"
ROOM = 38


def fail(message):
    sys.exit("stamp_marker: " + message)


def resource_range(image):
    """File offsets [start, end) of the resource data, or None."""
    if image[:2] != b"MZ" or len(image) < 0x40:
        fail("not a program file")
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if pe + 24 > len(image) or image[pe:pe + 4] != b"PE\0\0":
        fail("not a PE file")
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    if magic not in (0x10B, 0x20B) or directories + 3 * 8 > optional + optional_size:
        fail("no data directories")
    rva, size = struct.unpack_from("<II", image, directories + 2 * 8)
    table = optional + optional_size
    for i in range(sections):
        virtual_size, address, raw_size, raw = struct.unpack_from("<IIII", image, table + 40 * i + 8)
        if size and address <= rva < address + max(virtual_size, raw_size):
            start = raw + (rva - address)
            return start, start + size
    return None


def checksum_fixed(image):
    """The image with its optional header's checksum recomputed, unless the
    linker left it zero (not checked for programs)."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    at = pe + 24 + 64
    if struct.unpack_from("<I", image, at)[0] == 0:
        return image
    image[at:at + 4] = b"\0\0\0\0"
    total = 0
    padded = bytes(image) + b"\0" * (len(image) % 2)
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    struct.pack_into("<I", image, at, ((total & 0xFFFF) + len(image)) & 0xFFFFFFFF)
    return image


def main():
    if len(sys.argv) != 4:
        fail("usage: stamp_marker.py PROGRAM COPY CLASS_NAME")
    source, target, class_name = sys.argv[1], sys.argv[2], sys.argv[3].encode("ascii")
    if not class_name or len(class_name) > ROOM or not class_name.isalnum():
        fail("a class name is 1 to %d letters and digits" % ROOM)
    image = bytearray(open(source, "rb").read())
    resources = resource_range(image)
    fields = []
    at = image.find(PREFIX)
    while at >= 0:
        if not (resources and resources[0] <= at < resources[1]):
            fields.append(at)
        at = image.find(PREFIX, at + 1)
    if len(fields) != 1:
        fail("%s holds %d identification fields outside its resources; exactly one is stamped"
             % (source, len(fields)))
    room = fields[0] + len(PREFIX)
    if room + ROOM + 1 > len(image) or image[room + ROOM] != 0:
        fail("the identification field of %s does not end where its room does" % source)
    image[room:room + len(class_name) + 1] = class_name + b"\0"
    open(target, "wb").write(checksum_fixed(image))


main()
