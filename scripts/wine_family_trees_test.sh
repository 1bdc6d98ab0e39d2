#!/usr/bin/env bash
# Runs the goat trees of emulating families through the Windows programs
# under Wine and compares them with the Linux boot-time program's run over
# copies of the same trees: for each family, the native boot-time image
# (scanning from its boot script) and the Win32 program (scanning a folder
# named on its command line, on a virtual X server) must reach the same
# verdict for every file and leave the same bytes in every file.
#
#   wine_family_trees_test.sh --loader WINE --server WINESERVER --prefix DIR [--template DIR]
#       --program Purgix.exe --probe probe.exe --image PurgixBoot.nt
#       --linux-program PurgixBoot --demo-tree purgix_demo_tree --goats DIR
#       --families "SHORTNAME..."
# Exit code 77: the run cannot happen on this host (reason printed).
set -uo pipefail

loader="" server="" prefix="" template="" program="" probe="" image="" linux="" demo_tree="" goats=""
families="zqparite zqelkern zqvirut"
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
    --families) families="$2"; shift 2 ;;
    *) echo "wine_family_trees_test: unknown option $1" >&2; exit 2 ;;
  esac
done
here="$(cd "$(dirname "$0")" && pwd)"

. "$here/wine_prefix.sh"
if [ -n "$loader" ] && [ -x "$loader" ] && ! "$loader" --version >/dev/null 2>&1; then
  echo "SKIP: this host cannot start Wine's loader $loader: its kernel runs no 32-bit programs," \
       "so the 32-bit Windows programs cannot be compared with the Linux program here"
  exit 77
fi
wine_skip_without_loader "$loader"
wine_skip_without_gui_builds "$linux" "$demo_tree" "$goats" "build the trees and compare with"

wine_fresh_run "$prefix" "$loader" "$server" "$template"
linux_c="$prefix/linux/c"
mkdir -p "$linux_c/Windows/System32" "$linux_c/Windows/Temp" "$drive_c/Tools"

status=0
fail() { echo "FAILED: $*"; status=1; }

# The trees. Family n's files go to C:\Bn (the boot-time programs, on both
# sides) and C:\Gn (the Win32 program): short names, so no console line is
# cut, and of one length, so the two runs' lines read alike.
i=0
for family in $families; do
  i=$((i + 1))
  tree="$prefix/tree-$family"
  if ! (unset WINEPREFIX; "$demo_tree" "$tree" "$linux" "$family" "$goats") >"$prefix/tree-$family.out" 2>&1; then
    echo "cannot build the tree of $family:"; cat "$prefix/tree-$family.out"; exit 1
  fi
  # Everything the tree holds but the program and its boot script.
  for side in "$linux_c/B$i" "$drive_c/B$i" "$drive_c/G$i"; do
    mkdir -p "$side"
    (cd "$tree/c" && find . -type f ! -path "./Windows/System32/$family.*" ! -path './Windows/System32/config/*' \
       -exec cp --parents {} "$side/" \;)
  done
  cp -r "$linux_c/B$i" "$prefix/found-B$i"
  virus=$(sed -n 's/^VirusName=\(.*\)\r$/\1/p' "$tree/c/Windows/System32/$family.lst")
  printf '[ScanFiles]\r\nVirusName=%s\r\nLogFile=C:\\%s.log\r\nC:\\B%d\r\n' "$virus" "$family" "$i" \
    >"$linux_c/Windows/System32/$family.lst"
  cp "$linux_c/Windows/System32/$family.lst" "$drive_c/windows/system32/$family.lst"
  cp "$linux" "$linux_c/Windows/System32/$family.nt"
  cp "$image" "$drive_c/windows/system32/$family.nt"
  cp "$program" "$drive_c/Tools/$family.exe"
done

# The Linux runs, beside the Wine runs below.
(
  unset WINEPREFIX
  for family in $families; do
    PURGIX_DRIVE_C="$linux_c" timeout -k 5 120 "$linux_c/Windows/System32/$family.nt" \
      </dev/null >"$prefix/linux-$family.console" 2>"$prefix/linux-$family.err"
  done
) &
linux_runs=$!

"$server" -p 2>/dev/null
# The boot-time image: Wine shows the boot screen's text on its error
# channel, one call a line. At boot it waits for a keyboard (10 s) and
# counts down (30 s), Wine having none; one run at a time works on a
# Windows, so the runs follow each other.
for family in $families; do
  WINEDEBUG=-all,err+ntdll timeout -k 5 150 "$loader" "C:\\Windows\\System32\\$family.nt" \
    </dev/null >"$prefix/wine-$family.out" 2>"$prefix/wine-$family.err"
done

# The Win32 program, on a virtual display.
. "$here/wine_display.sh"
wine_start_display wine_family_trees_test || exit 1
cp "$probe" "$drive_c/probe.exe"
# The probe's own waits end at its hang limit (240 s): this limit is above
# it, for a probe that could not start at all.
probe() { timeout 300 "$loader" 'C:\probe.exe' "$@"; }
i=0
for family in $families; do
  i=$((i + 1))
  timeout -k 5 300 "$loader" "C:\\Tools\\$family.exe" "C:\\G$i" >"$prefix/gui-$family.out" 2>&1 &
  prog=$!
  probe wait-text Purgix 1001 "Work complete" 240000 || fail "$family: the Win32 program's scan did not end with \"Work complete\""
  probe rows Purgix 10000 | tr -d '\r' >"$prefix/gui-$family.rows"
  probe close Purgix 10000
  wait "$prog"
done
wait "$linux_runs"

i=0
for family in $families; do
  i=$((i + 1))
  echo "=== $family (C:\\B$i, C:\\G$i)"
  python3 - "$prefix" "$family" "$i" "$here" <<'PY' || status=1
import os, re, sys
sys.path.insert(0, sys.argv[4])
from wine_console import nt_display, screen
prefix, family, n = sys.argv[1], sys.argv[2], sys.argv[3]
ok = True
def bad(msg):
    global ok
    ok = False
    print('FAILED: %s: %s' % (family, msg))

words = ["Infected (Can't clean)", "Can't clean", "Can't open", 'Corrupt', 'Infected', 'Cleaned', 'Deleted',
         'OK', 'Scanning', 'Repeating', 'Succeeded', 'Failed', 'Renamed', 'Copied', 'Not Found']
def verdicts(lines):
    out = []
    for line in lines:
        for w in words:
            if line.endswith(' ' + w):
                out.append((line[:-len(w)].rstrip(), w))
                break
    return sorted(out)

def files(root):
    out = {}
    for d, _, names in os.walk(root):
        for name in names:
            p = os.path.join(d, name)
            out[os.path.relpath(p, root)] = open(p, 'rb').read()
    return out

linux = screen(open('%s/linux-%s.console' % (prefix, family), encoding='utf-8', errors='replace',
                    newline='').read())
wine = screen(nt_display('%s/wine-%s.err' % (prefix, family)))
linux_verdicts = verdicts(linux)
print('--- verdicts (Linux)')
for path, word in linux_verdicts:
    print('%-60s %s' % (path, word))
if not any(w in ('Cleaned', 'Deleted') for _, w in linux_verdicts):
    bad('the Linux run repaired nothing: the tree holds no infection this family finds')

# The boot-time image: the same screen, the same log, the same files.
if wine != linux:
    bad('the boot-time image under Wine shows:\n' + '\n'.join(wine))
try:
    wlog = open('%s/wine/drive_c/%s.log' % (prefix, family), 'rb').read()
    llog = open('%s/linux/c/%s.log' % (prefix, family), 'rb').read()
    if wlog != llog:
        bad('the logs differ; under Wine:\n' + wlog.decode('latin-1').replace('\r', ''))
except OSError as e:
    bad('missing log: %s' % e)
reference = files('%s/linux/c/B%s' % (prefix, n))
if files('%s/found-B%s' % (prefix, n)) == reference:
    bad('the Linux run changed no file')
for side, root in (('the boot-time image', 'B'), ('the Win32 program', 'G')):
    got = files('%s/wine/drive_c/%s%s' % (prefix, root, n))
    for rel in sorted(set(reference) | set(got)):
        if reference.get(rel) != got.get(rel):
            what = 'is missing' if rel not in got else 'is left' if rel not in reference else 'differs'
            bad('%s: %s %s from the Linux run\'s' % (side, rel, what))

# The Win32 program: a row for each file the Linux run gave a verdict, the
# same verdict, and "Work complete" last.
rows = []
for line in open('%s/gui-%s.rows' % (prefix, family), encoding='utf-8', errors='replace'):
    line = line.rstrip('\n')
    if line.startswith('row '):
        text, _, word = line[4:].partition('\t')
        rows.append((text, word))
if not rows or rows[-1] != ('Work complete', ''):
    bad('the Win32 program\'s list does not end with "Work complete": %s' % rows[-1:])
gui = sorted(('C:\\B' + n + t[len('C:\\G' + n):] if t.startswith('C:\\G' + n + '\\') else t, w)
             for t, w in rows[:-1])
if gui != linux_verdicts:
    bad('the Win32 program\'s rows differ:\n' + '\n'.join('%-60s %s' % r for r in gui))
print('%s: %s' % (family, 'the same verdicts and bytes on all three' if ok else 'differences'))
sys.exit(0 if ok else 1)
PY
done
echo "(${SECONDS}s)"
((status == 0)) && echo "the emulating families under Wine: as on Linux"
exit $status
