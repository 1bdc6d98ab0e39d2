#!/usr/bin/env python3
"""Builds the export catalogue of the emulated DLLs and their PE images.

Reads catalogue/dlls.txt (the 48 DLL rows) and catalogue/<dll>.txt (the
records each DLL fixes), merges them with the export names and ordinals of
Wine's PE DLLs and the 32-bit argument counts of the mingw-w64 import
libraries (as export_facts.py read them into export_facts.txt), takes the kernels' system-service numbers from
catalogue/nt_services_x86.txt and nt_services_x64.txt (ntdll's Nt exports
that have one become system-call stubs), and writes:
  <out>/api_catalogue_tables.cpp   TApiExport records, rows, system-call tables
  <out>/api_handler_tables.cpp     the handler table of each row
  <out>/api_images.cpp             the images as embedded data
  <out>/images/x86/*.dll, images/x64/*.dll, the dummy DLL, program, driver
  <out>/catalogue.tsv              one line per record (for the tests)
  <out>/handlers.txt               the handlers the bindings name, one a line
A binding is the only registration of a handler: every handler a bind= line
names is declared and put in its table, so a binding without a definition
fails the link. A record names an export the DLL's facts hold, or says
wine=absent (an export Wine lacks, added on purpose): any other name stops
the generator before it writes anything, naming the line, so that a
misspelled name never becomes an export of its own. A name given on two
lines of one DLL's file stops it too, naming both lines.
Everything is sorted and carries no time stamp: the output depends only on
the inputs.
"""
import argparse
import hashlib
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import builtin_code  # noqa: E402
import export_facts  # noqa: E402

ANSWERS = {'none': 0, 'two': -1, 'one': -2, 'zero': -3, 'minus1': -4, 'invalid': -5,
           'first': -6, 'unchanged': -7}
CONV_CDECL, CONV_FASTCALL, CONV_INTERNAL, CONV_NAMELESS = 1, 3, 0x08, 0x10
CONV_CODE32, CONV_CODE64 = 0x40, 0x80
STUB32, STUB64 = 24, 32
TEXT_RVA = 0x1000
MAX_ARGS = 20  # the dispatcher's argument array


def fail(msg):
    sys.exit('api_catalogue_gen: ' + msg)


# ---------------------------------------------------------------------------
# Data files.
def parse_int(v):
    return int(v, 0)


def read_rows(path):
    rows = []
    for line in open(path):
        line = line.split('#', 1)[0].split()
        if not line:
            continue
        row = {'row': int(line[0]), 'dll': line[1]}
        if line[2].startswith('='):
            row['model'] = int(line[2][1:])
        else:
            (row['image'], row['wine'], row['mingw'], row['default'], b32, s32, b64, s64) = line[2:10]
            row['base32'], row['size32'] = parse_int(b32), parse_int(s32)
            row['base64'] = None if b64 == '-' else parse_int(b64)
            row['size64'] = None if s64 == '-' else parse_int(s64)
        rows.append(row)
    if [r['row'] for r in rows] != list(range(1, 49)):
        fail('dlls.txt must list rows 1 to 48 in order')
    return rows


def read_services(path):
    """Service number -> name of a kernel's system-service table (one line a
    service: the number in hex, the Nt name); the numbers run from 0 without
    a gap."""
    services = {}
    for n, line in enumerate(open(path), 1):
        line = line.split('#', 1)[0].split()
        if not line:
            continue
        if len(line) != 2 or not line[1].startswith('Nt'):
            fail('%s:%d: number and Nt name expected' % (path, n))
        number = int(line[0], 16)
        if number in services or line[1] in services.values():
            fail('%s:%d: service given twice' % (path, n))
        services[number] = line[1]
    if sorted(services) != list(range(len(services))):
        fail(path + ': the service numbers must run from 0 without a gap')
    return services


PAIR = '{A,W}'
# The marker of a line that adds, on purpose, an export the export facts do
# not hold (neither Wine's DLL nor the import library has the name): every
# other line must name an export the facts hold, so that a misspelled name
# stops the build instead of becoming a new export of its own while the
# real one stays unanswered.
ABSENT = 'absent'


# The keys a DLL's data file may give a name; any other is a typing mistake
# that would otherwise be dropped without a word (an export left with its
# default binding or argument count).
KEYS = ('args', 'at32', 'at64', 'bind', 'code', 'conv', 'only', 'ord32', 'ord64', 'report', 'stub', 'wine')


def read_records(path):
    """Name -> {key: value} of a DLL's data file, and name -> the number of
    the line that names it. A line whose name holds {A,W} stands for an A/W
    pair: it is read twice, {A,W} replaced by A, then by W, wherever it
    appears on the line. A name given on two lines (a pair's form among
    them) stops the generator, naming both lines."""
    recs, lines = {}, {}
    for n, line in enumerate(open(path), 1):
        line = line.split('#', 1)[0].split()
        if not line:
            continue
        if PAIR in line[0]:
            forms = [[w.replace(PAIR, c) for w in line] for c in 'AW']
        elif any(PAIR in w for w in line):
            fail('%s:%d: {A,W} in a key but not in the name' % (path, n))
        else:
            forms = [line]
        for line in forms:
            if line[0] in lines:
                # Two lines of one name would merge, the later one's keys
                # silently overriding the earlier one's (a stray bind= after
                # the real binding would unbind the handler).
                fail('%s:%d: %s: given twice, on line %d and on line %d: one line a name'
                     % (path, n, line[0], lines[line[0]], n))
            r = recs.setdefault(line[0], {})
            lines[line[0]] = n
            for kv in line[1:]:
                k, eq, v = kv.partition('=')
                if not eq:
                    fail('%s:%d: key=value expected' % (path, n))
                if k not in KEYS:
                    fail('%s:%d: %s: unknown key %s= (the keys are %s)' % (path, n, line[0], k, ', '.join(KEYS)))
                r[k] = v
    return recs, lines


def fact_names(row, facts):
    """The export names the facts hold for a DLL row: Wine's names of either
    bitness, the names its nameless ordinals take (<IMAGE>_ORD<n>) and the
    import library's names."""
    f = facts.get(row['dll'])
    if f is None:
        return set()
    up = row['image'].split('.')[0].upper()
    return (set(f['names32']) | set(f['names64']) | set(f['lib']) |
            {'%s_ORD%d' % (up, o) for o in f['nameless32'] | f['nameless64']})


def name_errors(row, path, recs, lines, facts):
    """The lines of a DLL's data file whose name the export facts do not
    hold and that do not say wine=absent, and those that say it of a name
    the facts hold: one message a name, naming its line."""
    held = fact_names(row, facts)
    sources = ' and '.join(([] if row['wine'] == '-' else ["Wine's " + row['wine']]) +
                           ([] if row['mingw'] == '-' else [row['mingw']])) or 'no Wine DLL, no import library'
    errors = []
    for name in sorted(recs, key=lambda k: (lines[k], k)):
        where = '%s:%d: %s' % (path, lines[name], name)
        marker = recs[name].get('wine')
        if marker is not None and marker != ABSENT:
            errors.append('%s: wine=%s: the key takes only wine=%s' % (where, marker, ABSENT))
        elif name in held and marker:
            errors.append('%s: marked wine=%s, but the export facts of %s (%s) hold the name: take the '
                          'marker off' % (where, ABSENT, row['dll'], sources))
        elif name not in held and not marker:
            errors.append('%s: the export facts of %s (%s) hold no export of this name: a misspelled '
                          'name? A line that adds an export Wine lacks on purpose says wine=%s'
                          % (where, row['dll'], sources, ABSENT))
    return errors


# ---------------------------------------------------------------------------
def build_dll(row, recs, args, facts, services=None):
    """services: {32: {number: name}, 64: {...}} for ntdll, whose Nt exports
    with a service number become system-call stubs."""
    dll = row['dll']
    stem = row['wine']
    default = row['default']
    exc = 'none' if default == 'zero' else 'zero'
    names32, nameless32, names64, nameless64 = {}, set(), {}, set()
    lib = {}
    if stem != '-' or row['mingw'] != '-':
        f = facts.get(dll)
        if f is None or f['wine'] != stem or f['mingw'] != row['mingw']:
            fail('%s: %s holds no facts of wine source %s and import library %s (write them with '
                 'export_facts.py --out)' % (dll, args.exports, stem, row['mingw']))
        names32, nameless32 = f['names32'], f['nameless32']
        if row['base64'] is not None:
            names64, nameless64 = f['names64'], f['nameless64']
        lib = f['lib']
    up = row['image'].split('.')[0].upper()
    records = {}
    for name in set(names32) | set(names64):
        records[name] = {'in32': name in names32, 'in64': name in names64}
    for o in sorted(nameless32 | nameless64):
        records['%s_ORD%d' % (up, o)] = {'in32': o in nameless32, 'in64': o in nameless64,
                                         'nameless': o}
    has64 = row['base64'] is not None
    for name, kv in recs.items():
        r = records.setdefault(name, {'in32': True, 'in64': has64})
        if kv.get('only') == '32':
            r['in32'], r['in64'] = True, False
        elif kv.get('only') == '64':
            r['in32'], r['in64'] = False, has64
        r['data'] = kv
    # Every service of a kernel's table is an export of that bitness's ntdll.
    for bits, table in (services or {}).items():
        if bits == 64 and not has64:
            continue
        for number, name in table.items():
            r = records.setdefault(name, {'in32': False, 'in64': False})
            r['in%d' % bits] = True
            r['syscall%d' % bits] = number
    out = []
    for name in sorted(records, key=lambda s: s.encode()):
        r = records[name]
        kv = r.get('data', {})
        bind = kv.get('bind', default)
        if bind == 'EXC':
            bind = exc
        conv = parse_int(kv.get('conv', '0'))
        argc = kv.get('args')
        if name in lib:
            la, lc = lib[name]
            # Counts beyond the dispatcher's array are data exports or
            # structures passed by value: left to the data file.
            if argc is None and la is not None and la <= MAX_ARGS:
                argc = la
            if 'conv' not in kv:
                conv |= lc
        argc = int(argc) if argc is not None else 0
        if argc > MAX_ARGS:
            fail('%s!%s: more than %d arguments' % (dll, name, MAX_ARGS))
        if name.startswith('z') and len(name) == 2 and dll in ('ntdll.dll', 'kernel32.dll'):
            conv |= CONV_INTERNAL
        if 'nameless' in r:
            conv |= CONV_NAMELESS
        code32 = code64 = None
        kind = '-'
        if bind.startswith('builtin'):
            # Unbound exports whose code (or data) the image carries: a call
            # never traps. Marked for one bitness, the other traps like an
            # ordinary unbound export.
            kind = bind
            want32 = bind in ('builtin', 'builtin32') and r['in32']
            want64 = bind in ('builtin', 'builtin64') and r['in64'] and has64
            data = data_exports(dll)
            code32 = builtin_code.code_bytes(builtin_code.X86, name) if want32 else None
            code64 = builtin_code.code_bytes(builtin_code.X64, name) if want64 else None
            for bits, want, code in ((32, want32, code32), (64, want64, code64)):
                if want and code is None and name not in data:
                    fail('%s!%s: built-in export without %d-bit code or data' % (dll, name, bits))
            if want32:
                conv |= CONV_CODE32
            if want64:
                conv |= CONV_CODE64
            bind = 'none'
        elif kv.get('code') == 'builtin':
            # An export of another binding whose body is built-in code: guest
            # calls run the code; a handler, when bound, answers the trapping
            # stubs through which other images' built-in code calls it.
            code32 = builtin_code.code_bytes(builtin_code.X86, name) if r['in32'] else None
            code64 = builtin_code.code_bytes(builtin_code.X64, name) if r['in64'] and has64 else None
            if (r['in32'] and code32 is None) or (r['in64'] and has64 and code64 is None):
                fail('%s!%s: code=builtin without built-in code' % (dll, name))
            if code32 is not None:
                conv |= CONV_CODE32
            if code64 is not None:
                conv |= CONV_CODE64
        out.append({'name': name, 'in32': r['in32'], 'in64': r['in64'] and has64,
                    'nameless': r.get('nameless'), 'args': argc, 'conv': conv,
                    'report': parse_int(kv.get('report', '0')), 'bind': bind,
                    'ord32': kv.get('ord32'), 'ord64': kv.get('ord64'),
                    'at32': kv.get('at32'), 'at64': kv.get('at64'),
                    'pass': kv.get('stub', ''), 'code32': code32, 'code64': code64, 'kind': kind,
                    'syscall32': r.get('syscall32'), 'syscall64': r.get('syscall64'),
                    'from_list': name in names32 or name in names64 or 'nameless' in r})
    if len(out) > 0xFFFF:
        fail(dll + ': too many exports')
    assign_ordinals(out, 32, wine=names32)
    assign_ordinals(out, 64, wine=names64)
    return out


def data_exports(dll):
    """Export name -> (data name, offset) of the image's data exports."""
    out = {name: (name, 0) for name in builtin_code.DATA.get(dll, {})}
    out.update(builtin_code.DATA_EXPORTS.get(dll, {}))
    return out


def assign_ordinals(recs, bits, wine):
    """Every export takes its ordinal from the DLL the name list came from
    (wine: name -> ordinal for this bitness; nameless exports carry theirs).
    Names that DLL does not export (the machine's internal exports, names of
    a DLL without such a source) take an ordinal given in the data, or else
    the next free ordinals above the source's highest, in name order."""
    key = 'ord%d' % bits
    present = [r for r in recs if r['in%d' % bits]]
    taken = {}
    for r in present:
        given = r[key]
        if r['name'] in wine:
            if given is not None and int(given) != wine[r['name']]:
                fail('%s: ordinal %s given, the DLL exports it as %d' % (r['name'], given, wine[r['name']]))
            r[key] = wine[r['name']]
        elif r['nameless'] is not None:
            r[key] = r['nameless']
        elif given is not None:
            r[key] = int(given)
        else:
            continue
        if r[key] in taken:
            fail('ordinal %d given to %s and %s' % (r[key], taken[r[key]], r['name']))
        taken[r[key]] = r['name']
    nxt = max(taken, default=0) + 1
    for r in present:
        if r[key] is None:
            r[key] = nxt
            taken[nxt] = r['name']
            nxt += 1
    for r in recs:
        if not r['in%d' % bits]:
            r[key] = 0
        if r[key] > 0xFFFF:
            fail('ordinal beyond 16 bits')


# ---------------------------------------------------------------------------
# Stubs and image layout.
def stub_bytes(bits, api_id, argc, conv, passthrough, internal_pass_ret, answer_slot=False):
    idb = struct.pack('<I', api_id)
    # Callee-cleaned stubs pop the stack arguments: all of them, less the
    # one (ECX) or two (ECX, EDX) that come in registers.
    regs = {2: 1, 3: 2}.get(conv & 3, 0)
    argbytes = 0 if (conv & 3) == CONV_CDECL else 4 * max(argc - regs, 0)
    if bits == 32:
        if passthrough:
            tail = b'\xc3' if internal_pass_ret else b'\xc2' + struct.pack('<H', argbytes)
            b = b'\x8b\xff\x66\x66\x66\x90\xf0\xbb' + idb + b'\x90' + tail
        elif answer_slot:
            # The answer waits on the stack (pushed by the handler, or left
            # there by the guest procedure the handler called): pop eax.
            b = (b'\x8b\xff\x55\x8b\xec\x90\xf0\xbb' + idb + b'\x58\x5d\xc2' +
                 struct.pack('<H', argbytes))
        else:
            b = b'\x8b\xff\x55\x8b\xec\x90\xf0\xbb' + idb + b'\x5d\xc2' + struct.pack('<H', argbytes)
        return b.ljust(STUB32, b'\x90')
    if passthrough:
        b = b'\x8b\xff\x66\x66\x66\x90\xf0\xbb' + idb + b'\x90\xc3'
    elif answer_slot:
        # The answer sits in the last slot of the stub's room (RSP + 0x70):
        # add rsp, 0x70; pop rax; ret.
        b = b'\x48\x83\xec\x78\x48\x90\xf0\xbb' + idb + b'\x48\x83\xc4\x70\x58\xc3'
    else:
        b = b'\x48\x83\xec\x78\x48\x90\xf0\xbb' + idb + b'\x48\x83\xc4\x78\xc3'
    return b.ljust(STUB64, b'\x90')


def builtin_prefix(api_id):
    return b'\x8b\xff\x66\x66\x66\x90\xf0\xbb' + struct.pack('<I', api_id) + b'\x90\xc2\x00\x00'


class Text:
    """Code section contents with pinned ranges and a bump cursor."""

    def __init__(self):
        self.buf = bytearray()
        self.used = []  # (start, end) rvas taken
        self.cursor = TEXT_RVA

    def put(self, rva, data):
        end = rva + len(data)
        for s, e in self.used:
            if rva < e and s < end:
                fail('built-in code overlaps at 0x%x' % rva)
        self.used.append((rva, end))
        need = end - TEXT_RVA
        if len(self.buf) < need:
            self.buf.extend(b'\xcc' * (need - len(self.buf)))
        self.buf[rva - TEXT_RVA:end - TEXT_RVA] = data

    def alloc(self, size, align=8):
        while True:
            rva = (self.cursor + align - 1) & ~(align - 1)
            clash = [e for s, e in self.used if rva < e and s < rva + size]
            if not clash:
                self.cursor = rva + size
                return rva
            self.cursor = max(clash)


# Images laid out so far: DLL name -> (slot, records), for calls between
# images.
BUILT = {}
# The routines of built-in code placed so far: (DLL, bitness, name, RVA,
# the lengths of its rows).
ROUTINES = []


def layout(recs, bits, slot, dll):
    """Places every record of this bitness and the image's private routines;
    returns the code, its fixups, the bytes of the data section (empty:
    none) and the entry routine's place (None: no entry), and sets each
    record's stub offset (('data', offset) for a data export)."""
    key = 'stub%d' % bits
    text = Text()
    code_key = 'code%d' % bits
    at_key = 'at%d' % bits
    table = builtin_code.X86 if bits == 32 else builtin_code.X64
    fixups = []  # (rva of a rel32 field, target name, addend)
    for i, r in enumerate(recs):
        r.setdefault('stub32', 0)
        r.setdefault('stub64', 0)
    for i, r in enumerate(recs):
        if not r['in%d' % bits] or r[at_key] is None:
            continue
        api_id = (((slot - 128) & 0xFFFF) << 16) | i
        rva = parse_int(r[at_key])
        # A pinned export without code gets the short pass-through stub: pinned
        # routines lie close together.
        if r[code_key] is not None:
            body, fx = r[code_key]
            fixups += [(rva + at, name, add) for at, name, add in fx]
        else:
            body = stub(r, bits, api_id, dll, True)
        text.put(rva, body)
        r[key] = rva
    # Private routines at fixed places go in before the free placement.
    private = {}
    for entry in builtin_code.PRIVATE.get(dll, ()):
        name, at32, at64 = entry if isinstance(entry, tuple) else (entry, None, None)
        if builtin_code.code_bytes(table, name) is None:
            continue
        at = at32 if bits == 32 else at64
        private[name] = at
        if at is not None:
            text.put(at, builtin_code.code_bytes(table, name)[0])
    for i, r in enumerate(recs):
        if not r['in%d' % bits] or r[at_key] is not None:
            continue
        api_id = (((slot - 128) & 0xFFFF) << 16) | i
        if r[code_key] is None and r['name'] in data_exports(dll):
            continue  # a data export, placed with the data
        if r[code_key] is not None:
            pre = builtin_prefix(api_id)
            body, fx = r[code_key]
            rva = text.alloc(len(pre) + len(body), 16)
            text.put(rva, pre + body)
            r[key] = rva + len(pre)
            fixups += [(r[key] + at, name, add) for at, name, add in fx]
        else:
            s = stub(r, bits, api_id, dll)
            rva = text.alloc(len(s), 8)
            text.put(rva, s)
            r[key] = rva
    by_name = {r['name']: r[key] for r in recs if r['in%d' % bits]}
    # Routines without an export of their own, reached only from the image's
    # built-in code; some lie at fixed places.
    for name, rva in private.items():
        if name in by_name:
            fail('%s: private routine %s clashes with an export' % (dll, name))
        body, fx = builtin_code.code_bytes(table, name)
        if rva is None:
            rva = text.alloc(len(body), 16)
            text.put(rva, body)
        by_name[name] = rva
        fixups += [(rva + at, n, add) for at, n, add in fx]
    # Calls into another image: a stub of this image that traps with the
    # other export's id, so that no import binding is needed.
    for _, name, _ in fixups:
        if name in by_name:
            continue
        for prefix, other in builtin_code.FOREIGN.items():
            if not name.startswith(prefix) or other not in BUILT:
                continue
            oslot, orecs = BUILT[other]
            idx = next((i for i, o in enumerate(orecs) if o['name'] == name[len(prefix):]
                        and o['in%d' % bits]), None)
            if idx is None:
                fail('%s: built-in code calls %s, which %s lacks' % (dll, name, other))
            o = orecs[idx]
            api_id = (((oslot - 128) & 0xFFFF) << 16) | idx
            passthrough = o['pass'] == 'pass' or (o['pass'] == 'pass32' and bits == 32)
            body = stub_bytes(bits, api_id, o['args'], o['conv'], passthrough, False)
            rva = text.alloc(len(body), 8)
            text.put(rva, body)
            by_name[name] = rva
    data = bytearray()
    for name, init in builtin_code.DATA.get(dll, {}).items():
        v = init[0] if bits == 32 else init[1]
        v = bytes(v) if isinstance(v, int) else v
        data.extend(bytes(-len(data) % 8))
        by_name[name] = ('data', len(data))
        data.extend(v)
    exported = data_exports(dll)
    for r in recs:
        if r['in%d' % bits] and r[code_key] is None and r['name'] in exported:
            # A data export: its record points at the data.
            block, offset = exported[r['name']]
            r[key] = ('data', by_name[block][1] + offset)
    resolved = []
    for at, name, add in fixups:
        if name not in by_name:
            fail('%s: built-in code calls %s, which the %d-bit image lacks' % (dll, name, bits))
        resolved.append((at, by_name[name], add))
    entry = builtin_code.ENTRY.get(dll)
    entry = by_name.get(entry) if entry else None
    # Where each routine of built-in code lies, for the tests that read the
    # images back with the disassembler.
    places = [(r['name'], r[key]) for r in recs if r['in%d' % bits] and r[code_key] is not None]
    places += [(name, by_name[name]) for name in private]
    for name, rva in sorted(places, key=lambda p: p[1]):
        ROUTINES.append((dll, bits, name, rva, builtin_code.row_lengths(table, name)))
    return text, resolved, bytes(data), entry


def apply_fixups(text, fixups, data_rva):
    for at, target, add in fixups:
        if isinstance(target, tuple):  # ('data', offset)
            target = data_rva + target[1]
        struct.pack_into('<i', text.buf, at - TEXT_RVA, target + add - (at + 4))
    return bytes(text.buf)


def syscall_stub(bits, number, argc):
    """An Nt export's system-call stub: 32-bit MOV EAX, number; MOV EDX,
    0x7FFE0300; CALL [EDX] (KiFastSystemCall through the shared user page);
    RET with the argument bytes; 64-bit MOV R10, RCX; MOV EAX, number;
    SYSCALL; RET. Padded with NOPs to the stub size."""
    n = struct.pack('<I', number)
    if bits == 32:
        return (b'\xb8' + n + b'\xba\x00\x03\xfe\x7f\xff\x12\xc2' + struct.pack('<H', 4 * argc)).ljust(STUB32, b'\x90')
    return (b'\x4c\x8b\xd1\xb8' + n + b'\x0f\x05\xc3').ljust(STUB64, b'\x90')


def stub(r, bits, api_id, dll, pinned=False):
    if r.get('syscall%d' % bits) is not None and not pinned:
        return syscall_stub(bits, r['syscall%d' % bits], r['args'])
    p = r['pass']
    passthrough = pinned or p == 'pass' or (p == 'pass32' and bits == 32)
    b = stub_bytes(bits, api_id, r['args'], r['conv'], passthrough, pinned or r['name'] == 'z:',
                   answer_slot=p == 'answer')
    return b[:15] if pinned else b


# ---------------------------------------------------------------------------
# PE writer.
def align(v, a):
    return (v + a - 1) & ~(a - 1)


def export_directory(rva, image_name, exports):
    """exports: list of (name or None, ordinal, function rva)."""
    base = min(o for _, o, _ in exports)
    top = max(o for _, o, _ in exports)
    nfunc = top - base + 1
    named = sorted([(n, o) for n, o, _ in exports if n is not None], key=lambda t: t[0].encode())
    eat = [0] * nfunc
    for _, o, f in exports:
        eat[o - base] = f
    hdr = 40
    a_func = rva + hdr
    a_name = a_func + 4 * nfunc
    a_ord = a_name + 4 * len(named)
    strings = bytearray()
    str_base = a_ord + 2 * len(named)
    name_rva = str_base
    strings += image_name.encode() + b'\0'
    name_rvas = []
    for n, _ in named:
        name_rvas.append(str_base + len(strings))
        strings += n.encode() + b'\0'
    out = struct.pack('<IIHHIIIIIII', 0, 0, 0, 0, name_rva, base, nfunc, len(named), a_func, a_name, a_ord)
    out += b''.join(struct.pack('<I', f) for f in eat)
    out += b''.join(struct.pack('<I', r) for r in name_rvas)
    out += b''.join(struct.pack('<H', o - base) for _, o in named)
    out += strings
    return out


def pe_image(bits, base, min_size, sections, export=None, entry=0, dll=True, subsystem=3,
             file_size=None):
    """sections: list of (name, rva, virtual size, raw bytes or None, characteristics)."""
    falign, salign = 0x200, 0x1000
    hdr_size = 0x400
    raw_ptr = hdr_size
    table = b''
    body = bytearray()
    size_code = size_init = size_uninit = 0
    for name, rva, vsize, raw, ch in sections:
        rsize = align(len(raw), falign) if raw else 0
        ptr = raw_ptr if raw else 0
        table += struct.pack('<8sIIIIIIHHI', name.encode(), vsize, rva, rsize, ptr, 0, 0, 0, 0, ch)
        if raw:
            body += raw.ljust(rsize, b'\0')
            raw_ptr += rsize
        if ch & 0x20:
            size_code += rsize
        elif ch & 0x80:
            size_uninit += align(vsize, falign)
        else:
            size_init += rsize
    last = sections[-1]
    image_size = max(min_size, align(last[1] + last[2], salign))
    machine = 0x14C if bits == 32 else 0x8664
    chars = (0x2102 if bits == 32 else 0x2022) if dll else (0x0102 if bits == 32 else 0x0022)
    coff = struct.pack('<4sHHIIIHH', b'PE\0\0', machine, len(sections), 0, 0, 0,
                       224 if bits == 32 else 240, chars)
    text_rva = sections[0][1]
    if bits == 32:
        opt = struct.pack('<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII', 0x10B, 2, 38, size_code, size_init,
                          size_uninit, entry, text_rva, text_rva, base, salign, falign, 5, 1, 0, 0,
                          5, 1, 0, image_size, hdr_size, 0, subsystem, 0x400 if dll else 0x8100,
                          0x40000, 0x1000, 0x100000, 0x1000, 0, 16)
    else:
        opt = struct.pack('<HBBIIIIIQIIHHHHHHIIIIHHQQQQII', 0x20B, 2, 38, size_code, size_init,
                          size_uninit, entry, text_rva, base, salign, falign, 5, 2, 0, 0, 5, 2, 0,
                          image_size, hdr_size, 0, subsystem, 0x160 if dll else 0x8160,
                          0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    dirs = [(0, 0)] * 16
    if export:
        dirs[0] = export
    opt += b''.join(struct.pack('<II', a, s) for a, s in dirs)
    dos = bytearray(0x80)
    dos[0:2] = b'MZ'
    struct.pack_into('<I', dos, 0x3C, 0x80)
    headers = (bytes(dos) + coff + opt + table).ljust(hdr_size, b'\0')
    image = headers + bytes(body)
    if file_size is not None:
        if len(image) > file_size:
            fail('image larger than its fixed file size')
        image = image.ljust(file_size, b'\0')
    return image


TEXT_CH, RDATA_CH, DATA_CH = 0x60000020, 0x40000040, 0xC0000040
BSS_RWX_CH = 0xE0000080
DATA_BSS_CH = 0xC0000080


def dll_image(bits, row, recs, slot):
    text, fixups, data, entry = layout(recs, bits, slot, row['dll'])
    key = 'stub%d' % bits
    present = [r for r in recs if r['in%d' % bits]]
    text_vsize = len(text.buf)
    data_rva = align(TEXT_RVA + text_vsize, 0x1000)
    for r in present:
        if isinstance(r[key], tuple):
            r[key] = data_rva + r[key][1]
    code = apply_fixups(text, fixups, data_rva)
    sections = [('.text', TEXT_RVA, text_vsize, code, TEXT_CH)]
    edata_rva = data_rva
    if data:
        # Writable data of the built-in code; zero-filled when it has no
        # initial values.
        raw = data if any(data) else None
        sections.append(('.data' if raw else '.bss', data_rva, len(data), raw,
                         DATA_CH if raw else DATA_BSS_CH))
        edata_rva = align(data_rva + len(data), 0x1000)
    exports = [(None if r['nameless'] is not None else r['name'], r['ord%d' % bits], r[key])
               for r in present]
    edir = export_directory(edata_rva, row['image'], exports) if exports else b''
    export = None
    if edir:
        sections.append(('.edata', edata_rva, len(edir), edir, RDATA_CH))
        export = (edata_rva, len(edir))
    base = row['base%d' % bits]
    return pe_image(bits, base, row['size%d' % bits], sections, export, entry=entry or 0)


def syscall_tables(cpp, recs, services):
    """The system-call tables: table 0 of each bitness pairs each Nt export
    of ntdll (row 1) that has a service number with its API id, in export
    order; its limit is the number of the kernel's services. Table 1 (the
    window manager's) has no entries; the 32-bit tables 2 and 3 none either,
    and limit 0."""
    for bits in (32, 64):
        pairs = [(r['syscall%d' % bits], ((1 - 128) & 0xFFFF) << 16 | i) for i, r in enumerate(recs)
                 if r.get('syscall%d' % bits) is not None]
        if len(pairs) != len(services[bits]):
            fail('ntdll: %d of the %d-bit services are exports' % (len(pairs), bits))
        cpp.append('static const TApiSyscallEntry kSyscalls%d[] = {' % bits)
        cpp += ['  {0x%x, 0x%08x},' % p for p in pairs]
        cpp.append('};')
    cpp.append('const TApiSyscallTable g_ApiSyscallTables32[4] = {{%d, %d, kSyscalls32}, {667, 0, nullptr}, '
               '{0, 0, nullptr}, {0, 0, nullptr}};' % (len(services[32]), len(services[32])))
    cpp.append('const TApiSyscallTable g_ApiSyscallTables64[2] = {{%d, %d, kSyscalls64}, {667, 0, nullptr}};'
               % (len(services[64]), len(services[64])))


def size_of_image(image):
    return struct.unpack_from('<I', image, 0x80 + 24 + 56)[0]


def unidll_image(bits):
    text = bytearray()
    exports = []
    for i, (name, argbytes) in enumerate(builtin_code.UNIDLL_EXPORTS + [(None, 0)]):
        rva = TEXT_RVA + len(text)
        # xor eax, eax; ret [n]
        text += b'\x31\xc0' + ((b'\xc2' + struct.pack('<H', argbytes)) if bits == 32 and argbytes
                              else b'\xc3')
        text = text.ljust(align(len(text), 4), b'\xcc')
        exports.append((name, 0, rva))
    named = sorted([e for e in exports if e[0]], key=lambda e: e[0].encode())
    ords = []
    # Ordinal 1 is the nameless export; the named ones follow.
    ords.append((None, 1, exports[-1][2]))
    for k, (n, _, rva) in enumerate(named):
        ords.append((n, k + 2, rva))
    zd_rva = 0x4000 if bits == 32 else 0x3000
    ords.append(('zD', len(ords) + 1, zd_rva))
    edir = export_directory(0x2000, 'UNIDLL.dll', ords)
    sections = [('.text', 0x1000, len(text), bytes(text), TEXT_CH),
                ('.rdata', 0x2000, len(edir), edir, RDATA_CH)]
    if bits == 32:
        sections.append(('.data', 0x3000, 0x200, b'\0' * 0x200, DATA_CH))
    sections.append(('.stubs', zd_rva, 0x6000, None, BSS_RWX_CH))
    return pe_image(bits, 0x73DD0000, 0, sections, (0x2000, len(edir)),
                    file_size=2560 if bits == 32 else 2048)


def program_image(bits):
    # Entry: xor eax, eax; ret
    sections = [('.text', 0x1000, 3, b'\x31\xc0\xc3', TEXT_CH),
                ('.rdata', 0x2000, 0x10, b'\0' * 0x10, RDATA_CH),
                ('.data', 0x3000, 0x10, b'\0' * 0x10, DATA_CH)]
    return pe_image(bits, 0x400000 if bits == 32 else 0x140000000, 0, sections, entry=0x1000,
                    dll=False, subsystem=2, file_size=2560)


def driver_image(bits):
    # DriverEntry: xor eax, eax (STATUS_SUCCESS); ret 8 / ret
    code = b'\x31\xc0' + (b'\xc2\x08\x00' if bits == 32 else b'\xc3')
    sections = [('.text', 0x1000, len(code), code, TEXT_CH),
                ('.rdata', 0x2000, 0x10, b'\0' * 0x10, RDATA_CH),
                ('.data', 0x3000, 0x10, b'\0' * 0x10, DATA_CH),
                ('INIT', 0x4000, 0x10, b'\0' * 0x10, TEXT_CH)]
    if bits == 64:
        sections.append(('.pdata', 0x5000, 0x10, b'\0' * 0x10, RDATA_CH))
    img = pe_image(bits, 0x10000, 0, sections, entry=0x1000, dll=False, subsystem=1,
                   file_size=3072 if bits == 32 else 3584)
    return img


# ---------------------------------------------------------------------------
# C++ output.
def c_string(s):
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


def ident(s):
    return ''.join(c if c.isalnum() else '_' for c in s)


class StringBlob:
    """The names of the records and their bindings, each once, in one array
    of NUL-terminated strings: a record holds an offset into it rather than a
    pointer, so the tables need no relocation when the program starts and
    stay shared read-only pages. Offset 0 is the empty string."""

    def __init__(self):
        self.strings = ['']
        self.offsets = {'': 0}
        self.size = 1

    def offset(self, s):
        if '\0' in s:
            fail('%r: a name holds a NUL' % s)
        if s not in self.offsets:
            self.offsets[s] = self.size
            self.strings.append(s)
            self.size += len(s.encode()) + 1
        return self.offsets[s]

    def emit(self, cpp):
        # One literal a string, each ending in its own NUL: adjacent literals
        # are joined after their escapes are read, so no escape runs into the
        # next name.
        cpp.append('const char g_ApiCatalogueStrings[] =')
        for s in self.strings:
            cpp.append('  %s\\0"' % c_string(s)[:-1])
        cpp[-1] += ';'
        cpp.append('const std::uint32_t g_ApiCatalogueStringsSize = %d;' % self.size)


def write_if_changed(path, data):
    if isinstance(data, str):
        data = data.encode()
    if os.path.exists(path) and open(path, 'rb').read() == data:
        os.utime(path)  # the build sees the output as fresh
        return
    tmp = path + '.tmp'
    open(tmp, 'wb').write(data)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--data', required=True)
    ap.add_argument('--exports', required=True,
                    help='the export facts of the source DLLs and import libraries (export_facts.txt)')
    ap.add_argument('--out', required=True)
    args = ap.parse_args()
    rows = read_rows(os.path.join(args.data, 'dlls.txt'))
    try:
        facts = export_facts.parse(args.exports)
    except export_facts.FactsError as e:
        fail(str(e))
    os.makedirs(os.path.join(args.out, 'images', 'x86'), exist_ok=True)
    os.makedirs(os.path.join(args.out, 'images', 'x64'), exist_ok=True)
    cpp = ['// Generated by api_catalogue_gen.py. Do not edit.',
           '#include "api/api_catalogue.h"', '']
    names = StringBlob()
    # The handler tables go apart, into the API library: the catalogue is
    # data below the handlers.
    handlers_cpp = ['// Generated by api_catalogue_gen.py. Do not edit.',
                    '#include "api/api_dispatch.h"', '']
    # Every handler a binding names, declared ahead of the tables.
    handlers = set()
    handler_tables = []
    tsv = []
    images = []
    own = {}
    services = {bits: read_services(os.path.join(args.data, 'nt_services_%s.txt' % tag))
                for bits, tag in ((32, 'x86'), (64, 'x64'))}
    # Every DLL's lines first, so that each unknown name is named at once.
    records, errors = {}, []
    for row in rows:
        if 'model' in row:
            continue
        path = os.path.join(args.data, row['dll'] + '.txt')
        recs, lines = read_records(path)
        records[row['row']] = recs
        errors += name_errors(row, path, recs, lines, facts)
    if errors:
        sys.exit('\n'.join('api_catalogue_gen: ' + e for e in errors))
    for row in rows:
        if 'model' in row:
            continue
        recs = records[row['row']]
        out = build_dll(row, recs, args, facts, services if row['row'] == 1 else None)
        if row['row'] == 1:
            syscall_tables(cpp, out, services)
        own[row['row']] = (row, out)
        BUILT[row['dll']] = (row['row'], out)
        img32 = dll_image(32, row, out, row['row'])
        images.append(('x86', row['image'], img32))
        row['size32'] = size_of_image(img32)
        if row['base64'] is not None:
            img64 = dll_image(64, row, out, row['row'])
            images.append(('x64', row['image'], img64))
            row['size64'] = size_of_image(img64)
        v = ident(row['dll'])
        cpp.append('static const TApiExport kExports_%s[] = {' % v)
        for r in out:
            cpp.append('  {%d, 0x%x, 0x%x, 500, %d, %d, %d, 0x%x, 0x%x},' % (
                names.offset(r['name']), r['stub32'], r['stub64'], r['ord32'], r['ord64'], r['args'],
                r['conv'], r['report']))
        cpp.append('};')
        handler_tables.append('static const TApiHandlerEntry kHandlers_%s[] = {' % v)
        for r in out:
            b = r['bind']
            if b in ANSWERS:
                handler_tables.append('  {nullptr, %d},' % ANSWERS[b])
            else:
                if not b.startswith('Api_'):
                    fail('%s!%s: bind=%s: a handler\'s name starts with Api_' % (row['dll'], r['name'], b))
                handlers.add(b)
                handler_tables.append('  {&%s, 0},' % b)
        handler_tables.append('};')
        cpp.append('static const std::uint32_t kBindings_%s[] = {' % v)
        for r in out:
            cpp.append('  %d,' % (names.offset(r['bind']) if r['bind'] not in ANSWERS else 0))
        cpp.append('};')
        for r in out:
            tsv.append('\t'.join([row['dll'], r['name'], str(r['ord32']), str(r['ord64']),
                                  '0x%x' % r['stub32'], '0x%x' % r['stub64'], str(r['args']),
                                  '0x%x' % r['conv'], '0x%x' % r['report'], r['bind'], r['kind']]))
    for h in sorted(handlers):
        handlers_cpp.append('TCpuStatus %s(TCpuContext* cpu, std::uint64_t* arguments);' % h)
    handlers_cpp.append('')
    handlers_cpp += handler_tables
    cpp.append('')
    names.emit(cpp)
    cpp.append('')
    cpp.append('const TApiDllRow g_ApiDllRows[API_DLL_ROW_COUNT] = {')
    handlers_cpp.append('')
    handlers_cpp.append('const TApiHandlerEntry* const g_ApiHandlerTables[API_DLL_ROW_COUNT] = {')
    for row in rows:
        model = row.get('model', row['row'])
        mrow, out = own[model]
        v = ident(mrow['dll'])
        cpp.append('  {%s, kExports_%s, %d, kBindings_%s, %d, %s, 0x%x, 0x%x, 0x%x, 0x%x},' % (
            c_string(row['dll']), v, len(out), v, model, c_string(mrow['image']),
            mrow['base32'], mrow['base64'] or 0, mrow['size32'], mrow['size64'] or 0))
        handlers_cpp.append('  kHandlers_%s,' % v)
    cpp.append('};')
    handlers_cpp.append('};')
    # The images: the built-in images of each bitness.
    for bits, tag in ((32, 'x86'), (64, 'x64')):
        images.append((tag, 'UNIDLL.dll', unidll_image(bits)))
        images.append((tag, 'program.exe', program_image(bits)))
        images.append((tag, 'driver.sys', driver_image(bits)))
    img_cpp = ['// Generated by api_catalogue_gen.py. Do not edit.', '#include "api/api_catalogue.h"', '',
               '// Read-only data section of the object format; the images are named',
               '// without the 32-bit Windows underscore prefix (asm labels below).',
               '#if defined(_WIN32)',
               '#define PURGIX_IMAGE_SECTION ".section .rdata,\\"dr\\"\\n"',
               '#define PURGIX_IMAGE_SECTION_END ".text\\n"',
               '#else',
               '#define PURGIX_IMAGE_SECTION ".section .rodata\\n"',
               '#define PURGIX_IMAGE_SECTION_END ".previous\\n"',
               '#endif', '']
    # The images are named relative to their own folder, which the build
    # hands to the assembler as an include folder: no build path ends up in
    # this file or in the object made from it.
    table = []
    for k, (tag, name, data) in enumerate(images):
        path = os.path.join(args.out, 'images', tag, name)
        write_if_changed(path, data)
        sym = 'purgix_api_image_%d' % k
        # The content's digest: a changed image changes this file, so the
        # embedded copy is rebuilt.
        img_cpp.append('// %s/%s sha256 %s' % (tag, name, hashlib.sha256(data).hexdigest()))
        img_cpp.append('__asm__(PURGIX_IMAGE_SECTION ".balign 16\\n.globl %s\\n%s:\\n.incbin \\"%s\\"\\n.byte 0\\n"'
                       ' PURGIX_IMAGE_SECTION_END);' % (sym, sym, tag + '/' + name))
        img_cpp.append('extern "C" const unsigned char %s[] __asm__("%s");' % (sym, sym))
        table.append('  {%s, %d, %s, %d, %d},' % (c_string(name), 64 if tag == 'x64' else 32, sym, len(data),
                                                len(name.encode('utf-8'))))
    img_cpp.append('const TApiBuiltinImage g_ApiBuiltinImages[] = {')
    img_cpp += table
    img_cpp.append('};')
    img_cpp.append('const unsigned g_ApiBuiltinImageCount = %d;' % len(images))
    # The images in the order ApiFindBuiltinImage searches them: by the
    # name's length, then by the name with its ASCII letters folded to lower
    # case, then by bitness. A name given twice for one bitness would make
    # the search's answer depend on it.
    def folded(name):
        return bytes(b + 32 if 0x41 <= b <= 0x5A else b for b in name.encode('utf-8'))
    keys = [(len(folded(name)), folded(name), 64 if tag == 'x64' else 32) for tag, name, _ in images]
    order = sorted(range(len(images)), key=lambda k: keys[k])
    for a, b in zip(order, order[1:]):
        if keys[a] == keys[b]:
            fail('built-in image %s (%d-bit) given twice' % (images[a][1], keys[a][2]))
    img_cpp.append('const std::uint16_t g_ApiBuiltinImageOrder[] = {%s};' % ', '.join(str(k) for k in order))
    write_if_changed(os.path.join(args.out, 'api_catalogue_tables.cpp'), '\n'.join(cpp) + '\n')
    write_if_changed(os.path.join(args.out, 'api_handler_tables.cpp'), '\n'.join(handlers_cpp) + '\n')
    write_if_changed(os.path.join(args.out, 'api_images.cpp'), '\n'.join(img_cpp) + '\n')
    write_if_changed(os.path.join(args.out, 'catalogue.tsv'), '\n'.join(tsv) + '\n')
    write_if_changed(os.path.join(args.out, 'handlers.txt'), ''.join(h + '\n' for h in sorted(handlers)))
    # One routine a line: DLL, bitness, name, RVA, the length of each
    # instruction row ("dN": N bytes of a directive, not an instruction).
    write_if_changed(os.path.join(args.out, 'builtin_routines.tsv'),
                     ''.join('%s\t%d\t%s\t0x%x\t%s\n' % (dll, bits, name, rva, ' '.join(lengths))
                             for dll, bits, name, rva, lengths in ROUTINES))


if __name__ == '__main__':
    main()
