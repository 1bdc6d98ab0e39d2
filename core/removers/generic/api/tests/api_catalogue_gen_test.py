#!/usr/bin/env python3
"""The catalogue generator's check of the names its data files bind or mark
(gen/api_catalogue_gen.py): every line names an export that the DLL's export
facts hold, unless it says wine=absent, which only a name the facts do not
hold may say. Over small data files of one made-up DLL row, and once over a
copy of the real catalogue with a misspelled binding, where the build must
stop naming the line. A key the generator does not know stops it too, and so
does a name given on two lines, naming both."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(HERE, "..", "gen")
CATALOGUE = os.path.join(HERE, "..", "catalogue")
sys.path.insert(0, GEN)
import api_catalogue_gen  # noqa: E402
import export_facts  # noqa: E402

# The facts of one DLL: names of Wine's DLL in both bitnesses, one it
# exports without a name, and one only the import library has.
FACTS = """\
dll psapi.dll wine psapi mingw libpsapi.a
nameless32 7
EmptyWorkingSet 1 1 stdcall:1
EnumProcesses 2 2 stdcall:3
GetModuleBaseNameA 3 3 stdcall:4
GetModuleBaseNameW 4 4 stdcall:4
QueryWorkingSet - - stdcall:3
"""
ROW = {"row": 19, "dll": "psapi.dll", "image": "PSAPI.DLL", "wine": "psapi", "mingw": "libpsapi.a"}
# A DLL without facts: no Wine DLL, no import library.
BARE_ROW = {"row": 43, "dll": "MSVBVM60.dll", "image": "MSVBVM60.DLL", "wine": "-", "mingw": "-"}


def errors_of(text, row=ROW):
    """The name check's messages over a data file holding `text` (after a
    comment line, so the first record is line 2)."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, row["dll"] + ".txt")
        with open(path, "w") as f:
            f.write("# header\n" + text)
        recs, lines = api_catalogue_gen.read_records(path)
        facts = export_facts.parse("facts", FACTS.splitlines(True))
        return [e.replace(path, "FILE") for e in api_catalogue_gen.name_errors(row, path, recs, lines, facts)]


class NameCheck(unittest.TestCase):
    def test_names_the_facts_hold_pass(self):
        self.assertEqual(errors_of(
            "EmptyWorkingSet bind=Api_EmptyWorkingSet\n"
            "GetModuleBaseName{A,W} bind=Api_GetModuleBaseName{A,W}\n"
            "QueryWorkingSet bind=EXC   # only the import library has it\n"
            "PSAPI_ORD7 bind=EXC\n"), [])

    def test_each_mistake_names_its_line(self):
        cases = [
            ("misspelled binding", "EmptyWorkingSet bind=zero\nEmptyWorkingSett bind=Api_EmptyWorkingSet\n",
             ["FILE:3: EmptyWorkingSett: the export facts of psapi.dll (Wine's psapi and libpsapi.a) hold no "
              "export of this name"]),
            ("misspelled line without a binding", "EnumProcess args=3\n", ["FILE:2: EnumProcess:"]),
            ("pair whose forms the facts lack", "GetModuleBaseNam{A,W} bind=Api_GetModuleBaseNam{A,W}\n",
             ["FILE:2: GetModuleBaseNamA:", "FILE:2: GetModuleBaseNamW:"]),
            ("ordinal Wine does not export without a name", "PSAPI_ORD8 bind=EXC\n", ["FILE:2: PSAPI_ORD8:"]),
            ("marker on a name Wine exports", "EmptyWorkingSet bind=Api_EmptyWorkingSet wine=absent\n",
             ["FILE:2: EmptyWorkingSet: marked wine=absent, but the export facts of psapi.dll"]),
            ("marker on a name the import library has", "QueryWorkingSet bind=EXC wine=absent\n",
             ["FILE:2: QueryWorkingSet: marked wine=absent"]),
            ("marker of another value", "Internal bind=EXC wine=yes\n",
             ["FILE:2: Internal: wine=yes: the key takes only wine=absent"]),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                errors = errors_of(text)
                self.assertEqual(len(errors), len(expected), errors)
                for error, start in zip(errors, expected):
                    self.assertTrue(error.startswith(start), error)

    def test_marked_names_pass(self):
        self.assertEqual(errors_of("EmptyWorkingSetEx bind=Api_EmptyWorkingSetEx wine=absent\n"
                                   "z0{A,W} bind=EXC wine=absent\n"), [])

    def test_dll_without_facts_needs_the_marker_on_every_line(self):
        text = "ThunRTMain bind=Api_ThunRTMain args=1 wine=absent\n_CIcos bind=Api__CIcos\n"
        self.assertEqual(errors_of(text, BARE_ROW),
                         ["FILE:3: _CIcos: the export facts of MSVBVM60.dll (no Wine DLL, no import library) "
                          "hold no export of this name: a misspelled name? A line that adds an export Wine "
                          "lacks on purpose says wine=absent"])


class Keys(unittest.TestCase):
    def test_an_unknown_key_stops_the_build_naming_its_line(self):
        for name, text, message in [
            ("misspelled key", "EmptyWorkingSet bind=Api_EmptyWorkingSet arg=1\n",
             ":2: EmptyWorkingSet: unknown key arg= (the keys are args, "),
            ("key of a pair's line", "GetModuleBaseName{A,W} bind=Api_GetModuleBaseName{A,W} Args=4\n",
             ":2: GetModuleBaseNameA: unknown key Args= ("),
        ]:
            with self.subTest(name), self.assertRaises(SystemExit) as stop:
                errors_of(text)
            got = str(stop.exception.code)
            self.assertTrue(got.startswith("api_catalogue_gen: "), got)
            self.assertIn(message, got)

    def test_every_key_the_catalogue_uses_is_known(self):
        for path in sorted(os.listdir(CATALOGUE)):
            if path.endswith(".dll.txt"):
                api_catalogue_gen.read_records(os.path.join(CATALOGUE, path))


class Twice(unittest.TestCase):
    def test_a_name_given_twice_stops_the_generator_naming_both_lines(self):
        for name, text, message in [
            ("plain name", "EmptyWorkingSet bind=Api_EmptyWorkingSet\nEnumProcesses args=3\n"
             "EmptyWorkingSet bind=zero\n", ":4: EmptyWorkingSet: given twice, on line 2 and on line 4"),
            ("a pair's form after the pair", "GetModuleBaseName{A,W} bind=Api_GetModuleBaseName{A,W}\n"
             "GetModuleBaseNameW args=4\n", ":3: GetModuleBaseNameW: given twice, on line 2 and on line 3"),
            ("the pair after its form", "GetModuleBaseNameA bind=zero\n"
             "GetModuleBaseName{A,W} bind=Api_GetModuleBaseName{A,W}\n",
             ":3: GetModuleBaseNameA: given twice, on line 2 and on line 3"),
        ]:
            with self.subTest(name), self.assertRaises(SystemExit) as stop:
                errors_of(text)
            got = str(stop.exception.code)
            self.assertTrue(got.startswith("api_catalogue_gen: "), got)
            self.assertIn("psapi.dll.txt" + message, got)


def generate_with_line_appended(dll, line):
    """Runs the generator over a copy of the real catalogue with `line`
    appended to the data file of `dll`: the run, the file's path in the copy,
    the new line's number, and whether the generator wrote its tables."""
    with tempfile.TemporaryDirectory() as folder:
        data = os.path.join(folder, "catalogue")
        shutil.copytree(CATALOGUE, data)
        path = os.path.join(data, dll + ".txt")
        with open(path) as f:
            number = len(f.readlines()) + 1
        with open(path, "a") as f:
            f.write(line + "\n")
        out = os.path.join(folder, "out")
        run = subprocess.run([sys.executable, os.path.join(GEN, "api_catalogue_gen.py"), "--data", data,
                              "--exports", os.path.join(GEN, "export_facts.txt"), "--out", out],
                             capture_output=True, text=True)
        return run, path, number, os.path.exists(os.path.join(out, "api_catalogue_tables.cpp"))


class Build(unittest.TestCase):
    def test_misspelled_binding_in_the_catalogue_stops_the_build(self):
        run, psapi, line, written = generate_with_line_appended("psapi.dll", "EmptyWorkingSett bind=Api_EmptyWorkingSet")
        self.assertNotEqual(run.returncode, 0)
        self.assertEqual(run.stderr.splitlines(),
                         ["api_catalogue_gen: %s:%d: EmptyWorkingSett: the export facts of psapi.dll "
                          "(Wine's psapi and libpsapi.a) hold no export of this name: a misspelled name? "
                          "A line that adds an export Wine lacks on purpose says wine=absent" % (psapi, line)])
        self.assertFalse(written)

    def test_a_second_line_of_a_bound_name_stops_the_build(self):
        # The later line would otherwise unbind the real handler in silence.
        with open(os.path.join(CATALOGUE, "kernel32.dll.txt")) as f:
            first = next(n for n, text in enumerate(f, 1) if text.startswith("AllocConsole "))
        run, kernel32, line, written = generate_with_line_appended("kernel32.dll", "AllocConsole bind=zero")
        self.assertNotEqual(run.returncode, 0)
        self.assertEqual(run.stderr.splitlines(),
                         ["api_catalogue_gen: %s:%d: AllocConsole: given twice, on line %d and on line %d: "
                          "one line a name" % (kernel32, line, first, line)])
        self.assertFalse(written)


if __name__ == "__main__":
    unittest.main()
