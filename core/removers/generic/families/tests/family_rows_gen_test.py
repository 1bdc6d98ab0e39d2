#!/usr/bin/env python3
"""The family list collector (families/family_rows_gen.py) over small folders
of family sources: rows sorted by their order key whatever file they are in,
the header left alone when nothing changed, and a build error for every row
the remover table could not hold as written."""

import os
import subprocess
import sys
import tempfile
import unittest

GENERATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "family_rows_gen.py")


def row(order, install, virus, short, cls):
    return 'PURGIX_FAMILY_ROW(%s, %s, u"%s", u"%s", "%s");\n' % (order, install, virus, short, cls)


class Folder:
    def __init__(self, files):
        self.temp = tempfile.TemporaryDirectory()
        self.src = os.path.join(self.temp.name, "families")
        os.mkdir(self.src)
        for name, text in files.items():
            with open(os.path.join(self.src, name), "w") as f:
                f.write(text)
        self.out = os.path.join(self.temp.name, "gen", "families", "family_list.h")

    def run(self):
        return subprocess.run([sys.executable, GENERATOR, self.src, self.out], capture_output=True, text=True)

    def header(self):
        with open(self.out) as f:
            return f.read()

    def close(self):
        self.temp.cleanup()


GOOD = {
    "beta.cpp": "// code\n" + row(3, "Beta", "Win32/Beta", "zqbeta", "RemoverBeta") + "int Beta_Install();\n",
    # Two rows in one file, one sharing another family's install routine.
    # (the later row first, and a key beta.cpp's row falls between).
    "alpha.cpp": row(4, "Alpha", "Win32/Alpha2", "zqalph2", "RemoverAlpha2") +
                 row(1, "Alpha", "Win32/Alpha", "zqalpha", "RemoverAlpha"),
    # Not a family: no row, and a row named in a comment is not one.
    "helpers.cpp": "// PURGIX_FAMILY_ROW(9, X, u\"Y\", u\"zqy\", \"RemoverY\");\nint helper;\n",
    "notes.txt": row(4, "Gamma", "Win32/Gamma", "zqgamma", "RemoverGamma"),
}


class Collect(unittest.TestCase):
    def test_rows_sorted_by_order_key_across_files(self):
        folder = Folder(GOOD)
        try:
            run = folder.run()
            self.assertEqual(run.returncode, 0, run.stderr)
            rows = [l.split("*/")[1].strip() for l in folder.header().splitlines() if "FAMILY(" in l and "*/" in l]
            self.assertEqual(rows, [
                'FAMILY(1, Alpha, u"Win32/Alpha", u"zqalpha", "RemoverAlpha") \\',
                'FAMILY(3, Beta, u"Win32/Beta", u"zqbeta", "RemoverBeta") \\',
                'FAMILY(4, Alpha, u"Win32/Alpha2", u"zqalph2", "RemoverAlpha2") \\',
            ])
        finally:
            folder.close()

    def test_header_the_same_and_untouched_when_run_again(self):
        folder = Folder(GOOD)
        try:
            self.assertEqual(folder.run().returncode, 0)
            first = folder.header()
            os.utime(folder.out, (1000000000, 1000000000))
            # Code edited outside the row lines (and moved down) changes nothing.
            with open(os.path.join(folder.src, "beta.cpp"), "a") as f:
                f.write("\n\nint more;\n")
            with open(os.path.join(folder.src, "alpha.cpp"), "r+") as f:
                text = f.read()
                f.seek(0)
                f.write("// moved\n\n" + text)
            self.assertEqual(folder.run().returncode, 0)
            self.assertEqual(folder.header(), first)
            self.assertEqual(os.stat(folder.out).st_mtime, 1000000000)
            self.assertNotIn(folder.temp.name, first)
        finally:
            folder.close()

    def test_rows_the_table_cannot_hold_fail_naming_both_places(self):
        cases = [
            ("order key twice", {"b.cpp": row(1, "B", "Win32/B", "zqb", "RemoverB")}, ["b.cpp:1", "a.cpp:1"]),
            ("short name twice, other case", {"b.cpp": row(2, "B", "Win32/B", "ZQA", "RemoverB")},
             ["short name", "b.cpp:1", "a.cpp:1"]),
            ("class name twice", {"b.cpp": row(2, "B", "Win32/B", "zqb", "removera")}, ["class name", "b.cpp:1"]),
            ("virus name twice", {"b.cpp": row(2, "B", "win32/a", "zqb", "RemoverB")}, ["virus name", "b.cpp:1"]),
            ("marker of another form", {"b.cpp": "int x;\nPURGIX_FAMILY_ROW(2, B, u\"Win32/B\", u\"zqb\", RemoverB);\n"},
             ["b.cpp:2"]),
            ("escape in a name", {"b.cpp": row(2, "B", "Win32\\\\B", "zqb", "RemoverB")}, ["b.cpp:1"]),
            ("class name longer than the identification room",
             {"b.cpp": row(2, "B", "Win32/B", "zqb", "Remover" + "B" * 32)}, ["b.cpp:1", "38"]),
            ("order key 0", {"b.cpp": row(0, "B", "Win32/B", "zqb", "RemoverB")}, ["b.cpp:1"]),
        ]
        for name, extra, expected in cases:
            with self.subTest(name):
                files = {"a.cpp": row(1, "A", "Win32/A", "zqa", "RemoverA")}
                files.update(extra)
                folder = Folder(files)
                try:
                    run = folder.run()
                    self.assertEqual(run.returncode, 1, run.stderr)
                    for text in expected:
                        self.assertIn(text, run.stderr)
                    self.assertFalse(os.path.exists(folder.out))
                finally:
                    folder.close()

    def test_no_rows_at_all_fails(self):
        folder = Folder({"a.cpp": "int a;\n"})
        try:
            self.assertEqual(folder.run().returncode, 1)
        finally:
            folder.close()


if __name__ == "__main__":
    unittest.main()
