#!/usr/bin/env bash
# The Windows programs stay inside the Wine prefix they scan. The prefix's
# links out of it (the user folders Wine links to the home folder, and any
# other) are pointed at folders of this run outside the prefix, each
# holding an infected program, and two links lead to infected programs
# outside it; one more infected program lies inside.
# The boot-time image and the Win32 program (on a virtual X server) each
# scan C:\users (repairing) and every drive (<all>, -noheal): every link
# must get its own "Can't open" line, the same lines the Linux program
# gives for the prefix, nothing outside the prefix may be listed or
# changed (its bytes, its mode), Z: (Wine's drive for the host's root) must be left out with its
# line, and the program inside is repaired.
#
#   wine_links_test.sh --loader WINE --server WINESERVER --prefix DIR [--template DIR]
#       --program Purgix.exe --probe probe.exe --image PurgixBoot.nt
#       --linux-program PurgixBoot --demo-tree purgix_demo_tree --goats DIR
# Exit code 77: the run cannot happen here (reason printed).
set -uo pipefail

loader="" server="" prefix="" template="" program="" probe="" image="" linux="" demo_tree="" goats=""
while (($#)); do
  case "$1" in
    --loader) loader="$2"; shift 2 ;;
    --server) server="$2"; shift 2 ;;
    --prefix) prefix="$2"; shift 2 ;;
    --template) template="$2"; shift 2 ;;
    --program) program="$2"; shift 2 ;;
    --probe) probe="$2"; shift 2 ;;
    --image) image="$2"; shift 2 ;;
    --linux-program) linux="$2"; shift 2 ;;
    --demo-tree) demo_tree="$2"; shift 2 ;;
    --goats) goats="$2"; shift 2 ;;
    *) echo "wine_links_test: unknown option $1" >&2; exit 2 ;;
  esac
done
here="$(cd "$(dirname "$0")" && pwd)"

. "$here/wine_prefix.sh"
wine_skip_without_loader "$loader"
wine_skip_without_gui_builds "$linux" "$demo_tree" "$goats" "build the infected program and compare with"

wine_fresh_run "$prefix" "$loader" "$server" "$template"
outside="$prefix/outside"
status=0
fail() { echo "FAILED: $*"; status=1; }

# An infected program: Slugin's, from its demo tree.
if ! (unset WINEPREFIX; "$demo_tree" "$prefix/tree" "$linux" zqslugin "$goats") >"$prefix/tree.out" 2>&1; then
  echo "cannot build the tree:"; cat "$prefix/tree.out"; exit 1
fi
infected="$prefix/tree/c/Program Files/Goat/goat.exe"

# Every link in C:\users that leads out of the prefix now leads to a folder
# of this run (never to the home folder of whoever runs the test).
real_prefix="$(realpath "$WINEPREFIX")"
users="$(find "$drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -n 1)"
[ -n "$users" ] || { echo "the prefix has no user folder"; exit 1; }
mapfile -t links < <(find "$drive_c" -type l | sort)
n=0
for link in "${links[@]}"; do
  target="$(realpath -m "$link")"
  [[ "$target/" == "$real_prefix/"* ]] && continue
  n=$((n + 1))
  mkdir -p "$outside/$n"
  cp "$infected" "$outside/$n/program.exe"
  ln -sfn "$outside/$n" "$link"
done
# A prefix made without the home folder's links gets two of its own.
for name in Desktop Downloads; do
  [ -e "$users/$name" ] && continue
  n=$((n + 1))
  mkdir -p "$outside/$n"
  cp "$infected" "$outside/$n/program.exe"
  ln -sfn "$outside/$n" "$users/$name"
done
# Links to files out of the prefix: one in the user's folder (scanned by
# every run), one beside other data (scanned by the runs over every drive).
# Wine lists them as plain files; the file each leads to is no file of the
# prefix's.
mkdir -p "$drive_c/data"
for link in "$users/link.exe" "$drive_c/data/link.exe"; do
  n=$((n + 1))
  mkdir -p "$outside/$n"
  cp "$infected" "$outside/$n/game.exe"
  chmod 0644 "$outside/$n/game.exe"
  ln -s "$outside/$n/game.exe" "$link"
done
cp -r "$outside" "$prefix/outside.before"
(cd "$outside" && find . -printf '%p %m %s\n' | sort) >"$prefix/outside.modes"
# The links, as the scans must name them.
(cd "$drive_c" && find . -type l | sort) | sed 's|^\./|C:\\|; s|/|\\|g' >"$prefix/links.txt"
echo "--- links out of the prefix"
cat "$prefix/links.txt"
put_inside() { cp "$infected" "$users/inside.exe"; }

# The Linux program over the same prefix: its link lines are the reference.
cp "$linux" "$prefix/zqslugin"
WINEPREFIX="$WINEPREFIX" timeout -k 5 120 "$prefix/zqslugin" 'C:\users' -noheal </dev/null \
  >"$prefix/linux.console" 2>"$prefix/linux.err"

# The boot-time image, from the command line.
cp "$image" "$drive_c/windows/system32/zqslugin.nt"
boot() {
  local name="$1"; shift
  WINEDEBUG=-all,err+ntdll timeout -k 5 300 "$loader" 'C:\windows\system32\zqslugin.nt' "$@" \
    </dev/null >"$prefix/$name.out" 2>"$prefix/$name.err"
}
put_inside
boot boot-users 'C:\users'
cmp -s "$infected" "$users/inside.exe" && fail "the boot-time image did not repair the program inside the prefix"
boot boot-all -noheal '<all>'
timeout 60 "$server" -w

# The Win32 program, on a virtual display.
. "$here/wine_display.sh"
wine_start_display wine_links_test || exit 1
mkdir -p "$drive_c/Tools"
cp "$program" "$drive_c/Tools/zqslugin.exe"
cp "$probe" "$drive_c/probe.exe"
# The probe's own waits end at its hang limit (240 s): this limit is above
# it, for a probe that could not start at all.
probe() { timeout 300 "$loader" 'C:\probe.exe' "$@"; }
gui() {
  local name="$1"; shift
  timeout -k 5 300 "$loader" 'C:\Tools\zqslugin.exe' "$@" >"$prefix/$name.out" 2>&1 &
  local prog=$!
  probe wait-text Purgix 1001 "Work complete" 240000 || fail "$name: the scan did not end with \"Work complete\""
  probe rows Purgix 10000 | tr -d '\r' >"$prefix/$name.rows"
  probe close Purgix 10000
  wait "$prog"
}
put_inside
gui gui-users 'C:\users'
cmp -s "$infected" "$users/inside.exe" && fail "the Win32 program did not repair the program inside the prefix"
gui gui-all -noheal

diff -r "$prefix/outside.before" "$outside" >"$prefix/outside.diff" ||
  { fail "a file outside the prefix was changed:"; head -20 "$prefix/outside.diff"; }
(cd "$outside" && find . -printf '%p %m %s\n' | sort) | diff "$prefix/outside.modes" - >"$prefix/modes.diff" ||
  { fail "a file outside the prefix changed its mode or size:"; head -20 "$prefix/modes.diff"; }

python3 - "$prefix" "$here" <<'PY' || status=1
import sys
sys.path.insert(0, sys.argv[2])
from wine_console import nt_display, screen
prefix = sys.argv[1]
ok = True
def bad(msg):
    global ok
    ok = False
    print('FAILED: ' + msg)

CANT_OPEN = "Can't open"
links = [l.rstrip('\n') for l in open(prefix + '/links.txt') if l.strip()]
link_lines = [l + ' (a link, not followed)' for l in links]
zline = "Z:\\ (Wine's drive for the host's root folder /, not scanned)"

def cut_in_middle(text, columns):
    """A text too long for its columns keeps its start and its last part
    (the name with its note), "..." between them, as the boot screen cuts."""
    if len(text) <= columns:
        return text
    if columns <= 3:
        return text[len(text) - columns:]
    last = text[:-1].rfind('\\') if len(text) > 1 else -1
    tail = '' if last < 0 else text[last:]
    if tail and len(tail) + 3 < columns:
        return text[:columns - 3 - len(tail)] + '...' + tail
    return '...' + text[len(text) - (columns - 3):]

def render(text, word):
    """A final line of the boot screen: 69 columns, the word at the end."""
    room = 69 - len(word) - 1
    return (cut_in_middle(text, room).ljust(room) + ' ' + word).rstrip()

def check(name, rows, every_drive, console):
    """rows: (text, word); on a console the texts may be cut at 69 columns."""
    want = [l for l in link_lines if every_drive or l.startswith('C:\\users\\')] + ([zline] if every_drive else [])
    if console:
        got = sorted(t + ' ' + w for t, w in rows if w == CANT_OPEN)
        want = sorted(render(t, CANT_OPEN) for t in want)
    else:
        got = sorted(t.rstrip() for t, w in rows if w == CANT_OPEN)
        want = sorted(want)
    if got != want:
        bad('%s: the "Can\'t open" lines are\n  %s\nnot\n  %s' % (name, '\n  '.join(got), '\n  '.join(want)))
    for t, _ in rows:
        if any(t.startswith(l + '\\') for l in links):
            bad('%s: a file behind a link was listed: %s' % (name, t))
        if t.startswith('Z:') and not zline.startswith(t):
            bad('%s: Z: was scanned: %s' % (name, t))
        if console and t.startswith('...'):
            continue  # cut in the middle: its start is not shown
        if not t.startswith('C:\\users') and not (every_drive and (t.startswith('C:') or t.startswith('Z:'))):
            bad('%s: a line outside its target: %s' % (name, t))
    print('--- %s: %d lines' % (name, len(rows)))

def console_rows(lines):
    words = ["Infected (Can't clean)", "Can't clean", CANT_OPEN, 'Corrupt', 'Infected', 'Cleaned', 'Deleted', 'OK']
    out = []
    for line in lines:
        for w in words:
            if line.endswith(' ' + w):
                out.append((line[:-len(w) - 1], w))
                break
    return out

def gui_rows(name):
    rows = []
    for line in open('%s/%s.rows' % (prefix, name), encoding='utf-8'):
        if line.startswith('row '):
            text, _, word = line.rstrip('\n')[4:].partition('\t')
            if text != 'Work complete' and not text.startswith('Not scanned: '):
                rows.append((text, word))
    return rows

def note_of(name, lines, every_drive):
    """The line that says what the links lead to was not scanned, and how."""
    n = len([l for l in links if every_drive or l.startswith('C:\\users\\')])
    want = 'Not scanned: %d links lead off the drives' % n
    notes = [l for l in lines if l.startswith('Not scanned: ')]
    if len(notes) != 1 or not notes[0].startswith(want) or 'give it as a target, such as Z:\\' not in ''.join(
            lines[lines.index(notes[0]):]):
        bad('%s: no line "%s ... give it as a target, such as Z:\\...": %s' % (name, want, notes))

# The Linux program's lines for the same links are the reference: through a
# pipe each comes whole.
linux = console_rows(screen(open(prefix + '/linux.console', encoding='utf-8', errors='replace', newline='').read()))
check('the Linux program', linux, False, False)
for name in ('boot-users', 'boot-all'):
    lines = screen(nt_display('%s/%s.err' % (prefix, name)))
    rows = console_rows(lines)
    check(name, rows, name.endswith('all'), True)
    if 'Work complete' not in lines:
        bad('%s: the run did not end with "Work complete":\n%s' % (name, '\n'.join(lines)))
    note_of(name, [l.strip() for l in lines], name.endswith('all'))
    if name == 'boot-users' and not any('\\inside.exe' in t and w == 'Cleaned' for t, w in rows):
        bad('%s: the program inside the prefix is not listed "Cleaned"' % name)
for name in ('gui-users', 'gui-all'):
    rows = gui_rows(name)
    check(name, rows, name.endswith('all'), False)
    note_of(name, [l.rstrip('\n')[4:].partition('\t')[0] for l in open('%s/%s.rows' % (prefix, name), encoding='utf-8')
                   if l.startswith('row ')], name.endswith('all'))
    if name == 'gui-users' and not any(t.endswith('\\inside.exe') and w == 'Cleaned' for t, w in rows):
        bad('%s: the program inside the prefix is not listed "Cleaned"' % name)
sys.exit(0 if ok else 1)
PY

((status == 0)) && echo "the Windows programs stay inside the prefix: as expected"
exit $status
