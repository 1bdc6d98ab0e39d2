#!/usr/bin/env python3
"""Turns assembly text into the (hex bytes, assembly) rows of builtin_code.py.

A developer's tool, not part of the build: write or change a routine as
assembly, run this, and paste the rows into builtin_code.py. The build uses
the rows; check_builtin_code.py assembles their text again and compares.

Input: routines separated by lines "@routine NAME 32|64". References to
other routines or exports of the image (call NAME, jmp NAME, [rip+NAME],
offset NAME) become "rel32 NAME" fields the generator resolves after layout:
the field holds the target's address minus the field's end. A line that
ends in "@@+N" adds N to that value (a position taken with call/pop and an
absolute operand). Usage: table_from_asm.py file.s
"""
import re
import subprocess
import sys
import tempfile
import os


def assemble(bits, lines):
    prefix = 'i686-w64-mingw32-' if bits == 32 else 'x86_64-w64-mingw32-'
    body = []
    for i, (asm, _) in enumerate(lines):
        body.append('__row%d:' % i)
        body.append(asm)
    body.append('__row%d:' % len(lines))
    with tempfile.TemporaryDirectory() as d:
        src, obj = os.path.join(d, 'a.s'), os.path.join(d, 'a.o')
        open(src, 'w').write('.intel_syntax noprefix\n.text\n' + '\n'.join(body) + '\n')
        subprocess.run([prefix + 'as', '-o', obj, src], check=True)
        raw = os.path.join(d, 'a.bin')
        subprocess.run([prefix + 'objcopy', '-O', 'binary', '-j', '.text', obj, raw], check=True)
        code = open(raw, 'rb').read()
        syms = {}
        for line in subprocess.run([prefix + 'objdump', '-t', obj], check=True, capture_output=True,
                                   text=True).stdout.splitlines():
            m = re.search(r'\(sec\s+1\).*0x([0-9a-f]+)\s+(__row\d+)$', line)
            if m:
                syms[int(m.group(2)[5:])] = int(m.group(1), 16)
        relocs = []
        for line in subprocess.run([prefix + 'objdump', '-r', obj], check=True, capture_output=True,
                                   text=True).stdout.splitlines():
            m = re.match(r'^([0-9a-f]{8,16})\s+(\S+)\s+(\S+)$', line.strip())
            if m and not m.group(3).startswith('__row'):
                relocs.append((int(m.group(1), 16), m.group(3).split('+')[0].split('-')[0]))
    return code, syms, relocs


def rows_for(bits, lines):
    code, syms, relocs = assemble(bits, lines)
    out = []
    for i, (asm, addend) in enumerate(lines):
        a, b = syms[i], syms[i + 1]
        chunk = code[a:b]
        parts = []
        k = a
        for at, name in sorted(relocs):
            if a <= at < b:
                parts.append(code[k:at].hex(' ').upper())
                parts.append('rel32 %s%s' % (name, '+%d' % addend if addend else ''))
                k = at + 4
        parts.append(code[k:b].hex(' ').upper())
        text = ' '.join(p for p in parts if p)
        if not chunk and not asm.rstrip().endswith(':'):
            continue
        out.append((text, asm))
    return out


def main():
    routines, cur = [], None
    for line in open(sys.argv[1]):
        line = line.rstrip('\n')
        if line.startswith('@routine'):
            _, name, bits = line.split()
            cur = (name, int(bits), [])
            routines.append(cur)
            continue
        s = line.split('//', 1)[0].rstrip()
        if not s.strip() or cur is None:
            continue
        addend = 0
        if '@@+' in s:
            s, _, n = s.partition('@@+')
            addend = int(n)
            s = s.rstrip()
        cur[2].append((s.strip(), addend))
    for name, bits, lines in routines:
        print("%s['%s'] = [" % ('X86' if bits == 32 else 'X64', name))
        for h, asm in rows_for(bits, lines):
            print('    (%r, %r),' % (h, asm))
        print(']')


if __name__ == '__main__':
    main()
