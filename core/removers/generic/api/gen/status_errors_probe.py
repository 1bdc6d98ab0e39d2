#!/usr/bin/env python3
"""Records the NTSTATUS -> Win32 error mapping of catalogue/status_errors.txt.

The status values are every STATUS_* constant of the mingw-w64 compiler's
ntstatus.h. Their Win32 errors come from a real implementation: a small
x86-64 program built by the mingw-w64 cross compiler calls ntdll's
RtlNtStatusToDosErrorNoTeb for each value under Wine and prints the answers.
Values that map to ERROR_MR_MID_NOT_FOUND (317, the answer for a status
without a row) get no row. The rows in DELIBERATE then override Wine where
the emulated Windows differs; each says why.

  status_errors_probe.py --write   regenerate catalogue/status_errors.txt
  status_errors_probe.py --check   compare the file with a fresh probe run
                                   (exit 0 equal, 1 different, 77 no tools)
A developer's tool and a test, not part of the build.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, '..', 'catalogue', 'status_errors.txt')
HEADERS = ['/usr/share/mingw-w64/include/ntstatus.h', '/usr/x86_64-w64-mingw32/include/ntstatus.h']
NOT_FOUND = 317

# Status -> Win32 error where the emulated Windows XP answers otherwise than
# Wine (None: no row, so the status maps to 317).
DELIBERATE = {
    0x00000080: (None, 'STATUS_ABANDONED: Windows XP has no row'),
    0x000000C0: (None, 'STATUS_USER_APC: Windows XP has no row'),
    0x00000102: (None, 'STATUS_TIMEOUT: Windows XP has no row'),
    0x40000000: (183, 'STATUS_OBJECT_NAME_EXISTS: ERROR_ALREADY_EXISTS, which creators of named '
                      'objects report when the name existed'),
    0x40000024: (None, 'STATUS_NO_YIELD_PERFORMED: Windows XP has no row'),
    0xC0000191: (None, 'STATUS_MUTANT_LIMIT_EXCEEDED: Windows XP has no row'),
}

PROBE = r'''
#include <stdio.h>
#include <windows.h>
typedef ULONG (WINAPI *Map)(LONG);
static const unsigned values[] = {
%s
};
int main(void) {
  Map map = (Map)GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlNtStatusToDosErrorNoTeb");
  if (!map) return 2;
  for (unsigned i = 0; i < sizeof values / sizeof values[0]; ++i)
    printf("0x%%08X %%lu\n", values[i], (unsigned long)map((LONG)values[i]));
  return 0;
}
'''


def statuses():
    """value -> first name, from the compiler's header."""
    path = next((h for h in HEADERS if os.path.exists(h)), None)
    if path is None:
        return None
    out = {}
    for line in open(path, errors='replace'):
        m = re.match(r'\s*#\s*define\s+(STATUS_\w+)\s+\(\(NTSTATUS\)\s*(0x[0-9A-Fa-f]+)L?\s*\)', line)
        if m:
            out.setdefault(int(m.group(2), 16) & 0xFFFFFFFF, m.group(1))
    return out


def probe(values):
    cc = shutil.which('x86_64-w64-mingw32-gcc-posix') or shutil.which('x86_64-w64-mingw32-gcc')
    # The 64-bit loader directly: the 32-bit one does not start on hosts
    # without 32-bit code support.
    wine = next((w for w in ('/usr/lib/wine/wine64', shutil.which('wine64'), shutil.which('wine'))
                 if w and os.path.exists(w)), None)
    if not cc or not wine:
        return None
    with tempfile.TemporaryDirectory() as d:
        src, exe = os.path.join(d, 'probe.c'), os.path.join(d, 'probe.exe')
        open(src, 'w').write(PROBE % ',\n'.join('0x%08Xu' % v for v in values))
        subprocess.run([cc, '-O1', '-static', '-o', exe, src], check=True)
        prefix = os.path.join(d, 'prefix')
        # A copy of the build's initialised prefix where the build names one:
        # Wine initialising a prefix of its own takes some 15 s.
        maker = os.environ.get('PURGIX_WINE64_PREFIX_MAKER')
        if maker:
            subprocess.run(['sh', maker, prefix], stdout=subprocess.DEVNULL, timeout=600)
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG='-all')
        run = subprocess.run([wine, exe], env=env, capture_output=True, text=True, timeout=600)
        answers = {}
        for line in run.stdout.splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[0].startswith('0x'):
                answers[int(parts[0], 16)] = int(parts[1])
        if len(answers) != len(values):
            sys.exit('status_errors_probe: the probe answered %d of %d values' % (len(answers), len(values)))
        return answers


def table():
    names = statuses()
    if names is None:
        return None
    answers = probe(sorted(names))
    if answers is None:
        return None
    lines = ['# NTSTATUS -> Win32 error of the emulated RtlNtStatusToDosError. Made by',
             '# gen/status_errors_probe.py: the STATUS_* values of the mingw-w64 ntstatus.h,',
             '# answered by Wine\'s RtlNtStatusToDosErrorNoTeb; statuses it maps to 317',
             '# (ERROR_MR_MID_NOT_FOUND) have no row. Deliberate differences are marked.',
             '# status error name']
    for v in sorted(names):
        err = answers[v]
        note = ''
        if v in DELIBERATE:
            want, why = DELIBERATE[v]
            note = '  # deliberate: %s (Wine: %d)' % (why.split(': ', 1)[1], err)
            if want is None:
                lines.append('# 0x%08X - %s%s' % (v, names[v], note))
                continue
            err = want
        if err == NOT_FOUND:
            continue
        lines.append('0x%08X %d %s%s' % (v, err, names[v], note))
    return '\n'.join(lines) + '\n'


def main():
    ap = argparse.ArgumentParser()
    g = ap.add_mutually_exclusive_group(required=True)
    g.add_argument('--write', action='store_true')
    g.add_argument('--check', action='store_true')
    args = ap.parse_args()
    text = table()
    if text is None:
        print('status_errors_probe: the mingw-w64 compiler, its ntstatus.h or Wine is missing')
        return 77
    if args.write:
        open(DATA, 'w').write(text)
        return 0
    current = open(DATA).read()
    if current != text:
        import difflib
        sys.stdout.writelines(difflib.unified_diff(current.splitlines(True), text.splitlines(True),
                                                   'status_errors.txt', 'probe'))
        return 1
    print('status_errors.txt matches the probe')
    return 0


if __name__ == '__main__':
    sys.exit(main())
