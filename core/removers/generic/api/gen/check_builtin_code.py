#!/usr/bin/env python3
"""Assembles the text of every built-in routine with the mingw-w64 cross
assemblers and compares the result with the byte tables. Exit status 0 when
every routine matches."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import builtin_code  # noqa: E402


def assemble(tool, objcopy, lines):
    with tempfile.TemporaryDirectory() as d:
        src, obj, raw = (os.path.join(d, n) for n in ('a.s', 'a.o', 'a.bin'))
        with open(src, 'w') as f:
            f.write('.intel_syntax noprefix\n.text\n' + '\n'.join(lines) + '\n')
        subprocess.run([tool, '-o', obj, src], check=True)
        subprocess.run([objcopy, '-O', 'binary', '-j', '.text', obj, raw], check=True)
        return open(raw, 'rb').read()


def main():
    bad = 0
    for table, prefix in ((builtin_code.X86, 'i686-w64-mingw32-'), (builtin_code.X64, 'x86_64-w64-mingw32-')):
        for name in sorted(table):
            rows = table[name]
            want, fixups = builtin_code.code_bytes(table, name)
            got = assemble(prefix + 'as', prefix + 'objcopy', [a for _, a in rows])
            # Calls of other exports: the assembler leaves the field to the
            # linker; compare the bytes around it.
            for at, _, _ in fixups:
                got = got[:at] + bytes(4) + got[at + 4:]
            # The object's section is padded to its alignment with NOPs.
            if got[:len(want)] != want or got[len(want):].strip(b'\x90'):
                print('%s%s: table %s, assembler %s' % (prefix, name, want.hex(), got.hex()))
                bad += 1
    print('%d routine(s) differ' % bad)
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
