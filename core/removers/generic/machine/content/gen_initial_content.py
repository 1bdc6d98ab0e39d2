#!/usr/bin/env python3
"""Turns the initial machine content tables (folders, files, keys, values)
into C++ tables. The output depends only on the input text, so it is
byte-identical from build to build."""
import argparse
import os
import sys

ROOTS = {"SOFTWARE": 0, "Classes": 1, "CCS": 2, "HKCU": 3}
TYPES = {"REG_SZ": 1, "REG_EXPAND_SZ": 2, "REG_BINARY": 3, "REG_DWORD": 4, "REG_MULTI_SZ": 7}


def rows(path, fields):
    out = []
    with open(path, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            parts = line.split("\t")
            if len(parts) != fields:
                sys.exit("%s:%d: expected %d fields, found %d" % (path, number, fields, len(parts)))
            out.append(parts)
    return out


def c_string(text):
    out = []
    for ch in text:
        if ch in '\\"':
            out.append("\\" + ch)
        elif " " <= ch <= "~" and ch != "?":
            out.append(ch)
        else:
            out.append("\\%03o" % ord(ch))
    return '"' + "".join(out) + '"'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    d = args.data
    lines = ["// Generated from the initial content tables; do not edit.",
             '#include "machine/system/initial_content.h"',
             '#include "machine/system/services.h"', ""]

    folders = [r[0] for r in rows(os.path.join(d, "folders.txt"), 1)]
    lines.append("const TEmuInitialFolderRow EmuInitialFolders[] = {")
    for path in folders:
        parent, _, name = path.rpartition("\\")
        index = folders.index(parent) if parent else -1
        if parent and (index < 0 or index >= folders.index(path)):
            sys.exit("folders.txt: %s comes before its parent" % path)
        lines.append("    {%s, %d}," % (c_string(name), index))
    lines += ["    {nullptr, 0},", "};", ""]

    # The files' folder paths, names and image names, each once, in one
    # array of NUL-terminated strings the rows point into by offset: offsets
    # need no relocation when the program starts. Offset 0 is the empty
    # string, which ends a table (a folder path is never empty).
    files = rows(os.path.join(d, "files.txt"), 7)
    strings, offsets = [""], {"": 0}
    size = 1

    def offset(text):
        nonlocal size
        if text not in offsets:
            offsets[text] = size
            strings.append(text)
            size += len(text.encode("ascii")) + 1
        return offsets[text]

    for bits in ("64", "32"):
        lines.append("const TEmuInitialFileRow EmuInitialFiles%s[] = {" % bits)
        for machine, folder, name, image, image_bits, flags, size_text in files:
            if machine != bits:
                continue
            if not folder.endswith("\\"):
                sys.exit("files.txt: folder %s must end in a backslash" % folder)
            lines.append("    {%d, %d, %d, %d, %dULL, 0x%08Xu}," % (
                offset(folder), offset(name), offset(image), 1 if image_bits == "64" else 0,
                int(size_text), int(flags, 16)))
        lines += ["    {0, 0, 0, 0, 0, 0},", "};", ""]
    # Octal escapes are at most three digits long, so none runs into the next
    # literal's text.
    lines.append("const char EmuInitialFileStrings[] =")
    lines += ['    %s\\0"' % c_string(text)[:-1] for text in strings]
    lines[-1] += ";"
    lines.append("")

    keys = rows(os.path.join(d, "keys.txt"), 3)
    index_of = {}
    lines.append("const TEmuInitialKeyRow EmuInitialKeys[] = {")
    for i, (root, path, flags) in enumerate(keys):
        if root not in ROOTS:
            sys.exit("keys.txt: unknown root %s" % root)
        parent, _, name = path.rpartition("\\")
        if parent:
            if (root, parent.lower()) not in index_of:
                sys.exit("keys.txt: %s\\%s comes before its parent" % (root, path))
            parent_field = "%du" % index_of[(root, parent.lower())]
        else:
            parent_field = "EMU_INITIAL_ROOT | %du" % ROOTS[root]
        index_of[(root, path.lower())] = i
        lines.append("    {%s, %s, %du}," % (c_string(name), parent_field, int(flags, 0)))
    lines += ["    {nullptr, 0, 0},", "};", ""]

    values = rows(os.path.join(d, "values.txt"), 5)
    data_lines = []
    value_lines = ["const TEmuInitialValueRow EmuInitialValues[] = {"]
    for i, (root, path, name, type_name, data) in enumerate(values):
        key = index_of.get((root, path.lower()))
        if key is None:
            sys.exit("values.txt: no key %s\\%s" % (root, path))
        if type_name not in TYPES:
            sys.exit("values.txt: unknown type %s" % type_name)
        if name == "@":
            name = ""
        if type_name == "REG_DWORD":
            number = int(data, 0)
            b = number.to_bytes(4, "little")
            data_lines.append("const unsigned char kValue%d[] = {%s, 0};" % (
                i, ", ".join("0x%02X" % x for x in b)))
            data_field, length = "kValue%d" % i, "4u"
        elif type_name == "REG_BINARY":
            b = bytes.fromhex(data)
            data_lines.append("const unsigned char kValue%d[] = {%s};" % (
                i, ", ".join("0x%02X" % x for x in b + b"\0")))
            data_field, length = "kValue%d" % i, "%du" % len(b)
        else:
            data_field, length = c_string(data), "EMU_INITIAL_TEXT"
        value_lines.append("    {%s, %s, %s, %du, %du}," % (
            c_string(name), data_field, length, key, TYPES[type_name]))
    value_lines += ["    {nullptr, nullptr, 0, 0, 0},", "};", ""]
    lines += ["namespace {", ""] + data_lines + ["", "}  // namespace", ""] + value_lines

    presets = [r[0] for r in rows(os.path.join(d, "preset_services.txt"), 1)]
    lines.append("const char* const EmuPresetServiceNames[] = {")
    for name in presets:
        lines.append("    %s," % c_string(name))
    lines += ["    nullptr,", "};", ""]

    text = "\n".join(lines)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    # Rewrite only on change, so an unchanged table rebuilds nothing.
    if os.path.exists(args.out):
        with open(args.out, encoding="ascii") as f:
            if f.read() == text:
                return
    with open(args.out, "w", encoding="ascii") as f:
        f.write(text)


if __name__ == "__main__":
    main()
