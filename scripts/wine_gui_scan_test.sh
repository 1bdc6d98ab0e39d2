#!/usr/bin/env bash
# Runs the Win32 program under Wine on a virtual X server (Xvfb), in one Wine
# session, and checks it as a user would see it:
#  1. a scan of a generated tree (a family's infected files and clean files):
#     the main dialog's controls, counters and list rows (read back by a
#     probe in the same prefix) must match the boot-time program's verdicts
#     on a copy of the same tree, and the two cleaned trees must be the same;
#     About shows the family and the version; closing the dialog ends the
#     program;
#  2. Stop during a scan of a large folder ends it with "User stopped";
#  3. the message box (a test program of its own) answers Yes, No, OK, Enter,
#     Esc and the close box as expected.
# Screenshots (after the scan, About, during the stopped scan, a message box)
# are kept as PNG files in the artifacts folder.
#
#   wine_gui_scan_test.sh --loader WINE --server WINESERVER --prefix DIR [--template DIR]
#       --program Purgix.exe --probe probe.exe --boxes message_box_check.exe
#       --expect-dialog main_dialog.txt --expect-boxes message_boxes.txt
#       --linux-program PurgixBoot --demo-tree purgix_demo_tree --goats DIR
#       --family SHORTNAME --artifacts DIR
# Exit code 77: the run cannot happen on this host (reason printed).
set -uo pipefail

loader="" server="" prefix="" template="" program="" probe="" boxes="" expect_dialog="" expect_boxes=""
linux="" demo_tree="" goats="" family="zqslugin" artifacts=""
while (($#)); do
  case "$1" in
    --loader) loader="$2"; shift 2 ;;
    --server) server="$2"; shift 2 ;;
    --prefix) prefix="$2"; shift 2 ;;
    --template) template="$2"; shift 2 ;;
    --program) program="$2"; shift 2 ;;
    --probe) probe="$2"; shift 2 ;;
    --boxes) boxes="$2"; shift 2 ;;
    --expect-dialog) expect_dialog="$2"; shift 2 ;;
    --expect-boxes) expect_boxes="$2"; shift 2 ;;
    --linux-program) linux="$2"; shift 2 ;;
    --demo-tree) demo_tree="$2"; shift 2 ;;
    --goats) goats="$2"; shift 2 ;;
    --family) family="$2"; shift 2 ;;
    --artifacts) artifacts="$2"; shift 2 ;;
    *) echo "wine_gui_scan_test: unknown option $1" >&2; exit 2 ;;
  esac
done
here="$(cd "$(dirname "$0")" && pwd)"

if [ -z "$loader" ] || [ ! -x "$loader" ] || ! "$loader" --version >/dev/null 2>&1; then
  echo "SKIP: this host cannot start Wine's loader ${loader:-none}" \
       "(a kernel without 32-bit program support cannot run 32-bit Windows programs)"
  exit 77
fi
if ! command -v Xvfb >/dev/null; then
  echo "SKIP: no Xvfb; run scripts/setup.sh"; exit 77
fi
for f in "$linux" "$demo_tree" "$goats/goat_x86.exe"; do
  if [ ! -e "$f" ]; then
    echo "SKIP: no $f to build the tree and compare with (build PurgixBoot, purgix_demo_tree and" \
         "family_goats in the release preset)"
    exit 77
  fi
done

rm -rf "$prefix"
mkdir -p "$prefix" "$artifacts"
export WINEPREFIX="$prefix/wine" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
export WINESERVER="$server"
unset WINELOADER
. "$here/wine_prefix.sh"
wine_fresh_prefix "$WINEPREFIX" "$loader" "$server" "$template"
drive_c="$WINEPREFIX/drive_c"

# The tree: the family's files under C:\Scan, on both sides; the boot-time
# program scans its copy on Linux.
if ! (unset WINEPREFIX; "$demo_tree" "$prefix/tree" "$linux" "$family" "$goats") >"$prefix/tree.out" 2>&1; then
  echo "cannot build the tree:"; cat "$prefix/tree.out"; exit 1
fi
for side in "$prefix/linux/c" "$drive_c"; do
  mkdir -p "$side/Scan/System32"
  cp -r "$prefix/tree/c/Program Files" "$side/Scan/"
  cp -r "$prefix/tree/c/Users" "$side/Scan/"
  find "$prefix/tree/c/Windows/System32" -maxdepth 1 -type f -name '*.dll' -exec cp {} "$side/Scan/System32/" \;
done
cp "$linux" "$prefix/linux/c/$family"
(unset WINEPREFIX; PURGIX_DRIVE_C="$prefix/linux/c" timeout -k 5 300 "$prefix/linux/c/$family" 'C:\Scan' \
  </dev/null >"$prefix/linux.out" 2>"$prefix/linux.err")

# A large folder for the stopped scan.
python3 - "$drive_c/Many" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(40):
    os.makedirs(os.path.join(root, 'dir%02d' % d), exist_ok=True)
    for f in range(500):
        with open(os.path.join(root, 'dir%02d' % d, 'file%03d.txt' % f), 'w') as out:
            out.write('plain text %d\r\n' % f)
PY

# The display: Xvfb takes the first free number and writes it to descriptor
# 3 once it takes clients (a program started before that could not open its
# windows).
mkdir -p "$prefix/fb"
: >"$prefix/display.ready"
Xvfb -screen 0 1024x768x24 -fbdir "$prefix/fb" -nolisten tcp -nolisten unix -displayfd 3 \
  3>"$prefix/display.ready" >"$prefix/xvfb.log" 2>&1 &
xvfb=$!
cleanup() {
  timeout 30 "$server" -k 2>/dev/null
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
}
trap cleanup EXIT
for _ in $(seq 600); do
  [ -s "$prefix/display.ready" ] && break
  sleep 0.1
done
if [ ! -s "$prefix/display.ready" ]; then
  echo "wine_gui_scan_test: the virtual display did not start:"; cat "$prefix/xvfb.log"; exit 1
fi
export DISPLAY=":$(head -n 1 "$prefix/display.ready")"

mkdir -p "$drive_c/Tools"
cp "$program" "$drive_c/Tools/$family.exe"
cp "$probe" "$drive_c/probe.exe"
cp "$boxes" "$drive_c/boxes.exe"
status=0
fail() { echo "FAILED: $*"; status=1; }
probe() { timeout 120 "$loader" 'C:\probe.exe' "$@"; }
# A screenshot of the screen once something is drawn on it: the frame
# buffer is read until it shows more than a blank colour (a bounded wait for
# the window to paint).
screenshot() {
  local out="$artifacts/$1" colours="" tries
  for ((tries = 0; tries < 100; tries++)); do
    cp "$prefix/fb/Xvfb_screen0" "$prefix/screen.xwd"
    colours=$(python3 "$here/xwd_to_png.py" "$prefix/screen.xwd" "$out") || { fail "screenshot $out"; return; }
    [ "${colours#colours }" -ge 4 ] 2>/dev/null && break
    sleep 0.1
  done
  echo "screenshot $out ($colours)"
  [ "${colours#colours }" -ge 4 ] 2>/dev/null || fail "the screenshot $out shows nothing drawn"
}

# 1. The scan of the tree.
timeout -k 5 300 "$loader" "C:\\Tools\\$family.exe" 'C:\Scan' >"$prefix/program.out" 2>&1 &
prog=$!
if ! probe wait-text Purgix 1001 "Work complete" 240000; then
  fail "the scan did not end with \"Work complete\""
  kill -0 "$prog" 2>/dev/null || { wait "$prog"; echo "the program has ended with exit code $?"; }
fi
# Shown once more, the dialog starts no second run (the rows are read after
# About and the help, time enough for a second run to add its own last line).
probe reshow Purgix || fail "the dialog could not be shown again"
probe show Purgix 10000 | tr -d '\r' >"$prefix/dialog.txt"
screenshot "purgix-scan-done.png"
# Made larger, the controls follow their anchors.
probe geometry Purgix 1018 1001 1004 1017 1005 1016 | tr -d '\r' >"$prefix/geometry-before.txt"
probe grow Purgix 200 100 || fail "the dialog could not be made larger"
probe geometry Purgix 1018 1001 1004 1017 1005 1016 | tr -d '\r' >"$prefix/geometry-after.txt"
probe command Purgix 40015
probe text "About Purgix" 1002 30000 | tr -d '\r' >"$prefix/about.txt"
screenshot "purgix-about.png"
probe close "About Purgix" 10000
probe wait-gone "About Purgix" 10000 || fail "About did not close"
probe command Purgix 40014
probe text "How to use the remover" 1005 30000 >"$prefix/help.txt"
probe close "How to use the remover" 10000
probe wait-gone "How to use the remover" 10000 || fail "the help did not close"
probe rows Purgix 10000 | tr -d '\r' >"$prefix/rows.txt"
probe close Purgix 10000
wait "$prog"
rc=$?
((rc == 1)) || fail "the program's exit code after a normal run is $rc, not 1 (the dialog's IDOK)"

python3 - "$prefix" "$expect_dialog" "$family" <<'PY' || status=1
import sys
prefix, expect_path, family = sys.argv[1:4]
ok = True
def bad(msg):
    global ok
    ok = False
    print('FAILED: ' + msg)

# The boot-time program's verdicts: one line per file, the status word at
# the end of its 69 columns.
words = ["Infected (Can't clean)", "Can't clean", "Can't open", 'Corrupt', 'Infected', 'Cleaned', 'Deleted',
         'OK', 'Scanning', 'Repeating', 'Succeeded', 'Failed', 'Renamed', 'Copied', 'Not Found']
linux = []
for line in open(prefix + '/linux.out', encoding='utf-8', errors='replace'):
    line = line.rstrip('\n')
    for w in words:
        if line.endswith(' ' + w):
            linux.append((line[:-len(w)].rstrip(), w))
            break
rows = []
counters = {}
for line in open(prefix + '/rows.txt', encoding='utf-8'):
    line = line.rstrip('\n')
    if line.startswith('row '):
        text, _, word = line[4:].partition('\t')
        rows.append((text, word))
    elif line.startswith('counter '):
        _, cid, value = line.split(' ', 2)
        counters[int(cid)] = value
print('--- list rows (Wine)')
for r in rows:
    print('%-60s %s' % r)
if not rows or rows[-1] != ('Work complete', '') or rows.count(('Work complete', '')) != 1:
    bad('the last row, and only it, should be "Work complete"')
files = sorted(rows[:-1])
if files != sorted(linux):
    bad('the rows differ from the boot-time program\'s verdicts:\n  %s' % '\n  '.join('%s  %s' % r for r in sorted(linux)))
if not any(w == 'Cleaned' for _, w in files) or not any(w == 'Deleted' for _, w in files):
    bad('the tree should give "Cleaned" and "Deleted" rows')
# The counters as the summary counts the final statuses.
final = [w for _, w in files]
want = {1010: sum(w in ('Infected', "Infected (Can't clean)", "Can't clean", 'Cleaned', 'Deleted') for w in final),
        1012: final.count('Cleaned'), 1014: final.count('Deleted'),
        1016: sum(w in ('Infected', "Infected (Can't clean)", "Can't clean") for w in final)}
for cid, n in want.items():
    if counters.get(cid) != str(n):
        bad('counter %d shows %s, not %d' % (cid, counters.get(cid), n))
print('--- counters', counters)
# The dialog: the template's controls, with the run's texts.
expect = [l.rstrip('\n') for l in open(expect_path)]
shown = [l.rstrip('\n') for l in open(prefix + '/dialog.txt')]
values = {'control 1001 ': 'Work complete', 'control 1002 ': 'Work complete'}
for cid, n in counters.items():
    values['control %d ' % cid] = n
def fill(line):
    for key, text in values.items():
        if line.startswith(key):
            return line[:line.index('"')] + '"%s"' % text
    return line
expect = ['window "Purgix for %s"' % {'zqslugin': 'Win32/Slugin'}.get(family, family)] + [fill(l) for l in expect[1:]]
if shown != expect:
    bad('the main dialog differs:\n' + '\n'.join(shown))
about = open(prefix + '/about.txt').read().strip()
if not about.startswith('Purgix for Win32/') or not about.endswith(' version 1.2.0.515'):
    bad('About shows "%s"' % about)
print('--- About:', about)
# Anchors: the window grew by 200 x 100 pixels.
def places(name):
    out = {}
    for line in open(prefix + '/' + name):
        f = line.split()
        out[f[0] + (f[1] if f[0] == 'control' else '')] = [int(x) for x in f[2 if f[0] == 'control' else 1:]]
    return out
before, after = places('geometry-before.txt'), places('geometry-after.txt')
dw = after['client'][0] - before['client'][0]
dh = after['client'][1] - before['client'][1]
if (dw, dh) != (200, 100):
    bad('the client area grew by %d x %d, not 200 x 100' % (dw, dh))
grow = {'1018': (0, 0, dw, 0), '1001': (0, 0, dw, 0), '1004': (0, 0, dw, dh), '1017': (0, dh, dw, 0),
        '1005': (0, dh, 0, 0), '1016': (0, dh, 0, 0)}
for cid, delta in grow.items():
    b, a = before['control' + cid], after['control' + cid]
    if [a[i] - b[i] for i in range(4)] != list(delta):
        bad('control %s moved from %s to %s' % (cid, b, a))
if before['control1018'][:2] != [0, 0] or before['control1018'][3] != 2 or \
        before['control1018'][2] != before['client'][0]:
    bad('the top line is not a 2-pixel line across the top: %s' % before['control1018'])
# The help text with the row's names put in, CR LF line ends kept (the
# probe's own line end follows).
help_text = open(prefix + '/help.txt', 'rb').read().decode('latin-1')
lines = help_text.split('\r\n')
if len(lines) < 24 or '%' in help_text or \
        lines[2] != '%s is a one-purpose utility for removal of Win32/Slugin.' % family or \
        lines[23] != '%s C:\\Windows\\explorer.exe (Scans and eventually cleans this file)' % family:
    bad('the help text is not the template with the names put in:\n' + help_text)
sys.exit(0 if ok else 1)
PY
if ! diff -r "$prefix/linux/c/Scan" "$drive_c/Scan" >"$prefix/trees.diff"; then
  fail "the tree cleaned under Wine differs from the tree the boot-time program cleaned:"
  head -20 "$prefix/trees.diff"
fi

# 2. Stop during a scan: the program's other threads are held while Stop is
# given, so the run cannot end first.
timeout -k 5 300 "$loader" "C:\\Tools\\$family.exe" 'C:\Many' >"$prefix/stop.out" 2>&1 &
prog=$!
probe wait-text Purgix 1001 'C:\Many\*' 120000 || fail "the scan of C:\\Many did not show its folders"
if probe freeze Purgix; then
  now=$(probe text Purgix 1001 10000 | tr -d '\r')
  [[ "$now" == 'C:\Many\'* ]] || fail "the scan of C:\\Many was not under way when it was stopped ($now)"
  screenshot "purgix-scan-running.png"
  probe stop-thaw Purgix || fail "Stop could not be given"
  probe wait-text Purgix 1001 "User stopped" 120000 || fail "Stop did not end the scan with \"User stopped\""
  probe rows Purgix | tr -d '\r' >"$prefix/stop_rows.txt"
  tail -n 1 "$prefix/stop_rows.txt" | grep -qx $'row User stopped\t' || fail "the last row is not \"User stopped\""
else
  fail "the program's threads could not be held"
fi
probe close Purgix 10000
wait "$prog" || true
probe wait-gone Purgix 30000 || fail "the stopped scan's dialog did not close"

# 3. The message box.
timeout -k 5 120 "$loader" 'C:\boxes.exe' 'C:\shot.done' 2>&1 | tr -d '\r' >"$prefix/boxes.txt" &
boxes_pid=$!
# The first box waits for its answer until its screenshot is taken.
probe text "Case 1" 65535 30000 >/dev/null && screenshot "purgix-message-box.png"
touch "$drive_c/shot.done"
wait "$boxes_pid"
if ! diff -u "$expect_boxes" "$prefix/boxes.txt"; then fail "the message boxes differ from $expect_boxes"; fi

timeout 60 "$server" -w
((status == 0)) && echo "the Win32 program under Wine: as expected"
exit $status
