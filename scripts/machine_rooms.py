#!/usr/bin/env python3
"""Prints the include edges between the machine's sub-folders ("rooms").

Each line is "<from room> -> <to room> <number of includes>"; with -v the
includes themselves follow. Files directly in machine/ are the room ".".
The order the rooms keep, and its exceptions, are checked by the test
Build.MachineRoomsIncludeOnlyLowerRooms (cmake/room_check.cmake).
"""
import collections
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core", "removers", "generic", "machine")
INCLUDE = re.compile(r'\s*#\s*include\s+"machine/([^"]+)"')


def room(path):
    return path.split("/")[0] if "/" in path else "."


def main():
    edges = collections.defaultdict(list)
    for folder, _, names in os.walk(ROOT):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            rel = os.path.relpath(os.path.join(folder, name), ROOT).replace(os.sep, "/")
            if rel.startswith("tests/"):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if m and room(m.group(1)) != room(rel):
                        edges[(room(rel), room(m.group(1)))].append(f"{rel} -> {m.group(1)}")
    for (a, b), lines in sorted(edges.items()):
        print(f"{a:10} -> {b:10} {len(lines)}")
        if "-v" in sys.argv[1:]:
            for line in lines:
                print(f"    {line}")


if __name__ == "__main__":
    main()
