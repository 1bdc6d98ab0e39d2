#!/usr/bin/env python3
"""Collects the family removers' rows of the remover table.

Each family declares its row(s) in its own source, beside its install
routine, as a line of the form

    PURGIX_FAMILY_ROW(<order>, <Install>, u"<virus name>", u"<short name>", "<class name>");

where <order> places the row in the remover table (rows are sorted by it) and
<Install> names the install routine <Install>_Install. This reads every
families/*.cpp, checks the rows and writes the family list header
(families/family_list.h in the build folder) that the remover table, its row
count and the install routines' declarations are made from.

The rows are checked: no order key, short name, virus name or class name
twice (names compared as the program looks them up, ignoring case), a class
name that fits the program's identification text, and no marker line of
another form (one the C++ side would then find missing).

    family_rows_gen.py <families folder> <output header>

The header is rewritten only when its text changes, so editing a family's
code rebuilds nothing else.
"""

import os
import re
import sys

MARKER = "PURGIX_FAMILY_ROW"
# Text literals hold plain characters: no quotes, no escapes.
ROW = re.compile(
    r"^[ \t]*PURGIX_FAMILY_ROW\s*\(\s*(?P<order>[0-9]+)\s*,\s*(?P<install>[A-Za-z_][A-Za-z0-9_]*)\s*,"
    r"\s*u\"(?P<virus>[^\"\\\n]+)\"\s*,\s*u\"(?P<short>[^\"\\\n]+)\"\s*,\s*\"(?P<cls>[^\"\\\n]+)\"\s*\)\s*;",
    re.MULTILINE)
# Any line that starts with the marker's name, well formed or not.
ANY_MARKER = re.compile(r"^[ \t]*PURGIX_FAMILY_ROW\b", re.MULTILINE)
# The identification text's room for a class name.
CLASS_NAME_ROOM = 38


class RowError(Exception):
    pass


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def read_rows(folder):
    """The rows of every .cpp directly in `folder`, sorted by order key."""
    rows = []
    problems = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".cpp"):
            continue
        path = os.path.join(folder, name)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        found = set()
        for m in ROW.finditer(text):
            found.add(m.start())
            rows.append({
                "order": int(m.group("order")),
                "install": m.group("install"),
                "virus": m.group("virus"),
                "short": m.group("short"),
                "cls": m.group("cls"),
                "where": "%s:%d" % (name, line_of(text, m.start())),
                "file": name,
            })
        for m in ANY_MARKER.finditer(text):
            if m.start() not in found:
                problems.append("%s:%d: a %s line not of the form %s(<order>, <Install>, u\"<virus name>\", "
                                "u\"<short name>\", \"<class name>\");" %
                                (name, line_of(text, m.start()), MARKER, MARKER))
    seen = {}
    for row in rows:
        for key, what, value in (("order", "order key", row["order"]), ("short", "short name", row["short"].lower()),
                                 ("virus", "virus name", row["virus"].lower()),
                                 ("cls", "class name", row["cls"].lower())):
            other = seen.setdefault((key, value), row)
            if other is not row:
                problems.append("%s: %s %s is also the row's at %s" % (row["where"], what, row[key], other["where"]))
        if len(row["cls"]) > CLASS_NAME_ROOM:
            problems.append("%s: class name %s is longer than the %d characters the identification text holds" %
                            (row["where"], row["cls"], CLASS_NAME_ROOM))
        if row["order"] == 0:
            problems.append("%s: order keys start at 1" % row["where"])
    if not rows and not problems:
        problems.append("%s: no %s line in any .cpp" % (folder, MARKER))
    if problems:
        raise RowError("\n".join(problems))
    return sorted(rows, key=lambda r: r["order"])


def header_text(rows):
    # Each row names its source file, not the line, so that editing a
    # family's code leaves the header as it was.
    width = max(len(r["file"]) for r in rows)
    lines = [
        "// Made by the build (families/family_rows_gen.py) from the PURGIX_FAMILY_ROW",
        "// line of each family's source: edit those, not this file.",
        "// The family removers in the remover table's order:",
        "//   FAMILY(order, Install, virus name, short name, class name)",
        "// where Install names the install routine Install_Install.",
        "#pragma once",
        "",
        "#define PURGIX_FAMILIES(FAMILY) \\",
    ]
    for r in rows:
        lines.append("  /* %-*s */ FAMILY(%d, %s, u\"%s\", u\"%s\", \"%s\") \\" %
                     (width, r["file"], r["order"], r["install"], r["virus"], r["short"], r["cls"]))
    lines.append("")
    return "\n".join(lines) + "\n"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    temp = path + ".new"
    with open(temp, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(temp, path)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: family_rows_gen.py <families folder> <output header>\n")
        return 2
    try:
        rows = read_rows(argv[1])
    except RowError as e:
        sys.stderr.write("family rows: %s\n" % e)
        return 1
    write_if_changed(argv[2], header_text(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
