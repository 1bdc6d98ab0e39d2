#!/usr/bin/env bash
# Runs the Win32 program under Wine on a virtual X server (Xvfb), in one Wine
# session, and checks it as a user would see it:
#  1. a scan of a generated tree (a family's infected files and clean files):
#     the main dialog's controls, counters and list rows (read back by a
#     probe in the same prefix) must match the boot-time program's verdicts
#     on a copy of the same tree, and the two cleaned trees must be the same;
#     About shows the family and the version; the list commands (a copy of
#     files of one name keeps every copy, a failed copy is shown, deleting
#     counts); closing the dialog ends the program;
#  2. a scan with -noheal: selecting and highlighting rows by status;
#  3. Stop during a scan of a large folder ends it with "User stopped", and
#     closing the window during a scan stops it and ends the program;
#  4. the message box (a test program of its own) answers Yes, No, OK, Enter,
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

. "$here/wine_prefix.sh"
wine_skip_without_loader "$loader"
wine_skip_without_gui_builds "$linux" "$demo_tree" "$goats" "build the tree and compare with"

wine_fresh_run "$prefix" "$loader" "$server" "$template"
mkdir -p "$artifacts"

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
  # Three infected programs of one name: the copies of all three are kept.
  for d in a b c; do
    mkdir -p "$side/Scan/Same/$d"
    cp "$prefix/tree/c/Program Files/Goat/goat.exe" "$side/Scan/Same/$d/never.exe"
  done
done
# Infected programs for the scan with -noheal (Wine side only).
mkdir -p "$drive_c/NoHeal"
cp "$prefix/tree/c/Program Files/Goat/goat.exe" "$drive_c/NoHeal/one.exe"
cp "$prefix/tree/c/Program Files/Goat/twice.exe" "$drive_c/NoHeal/two.exe"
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

. "$here/wine_display.sh"
wine_start_display wine_gui_scan_test || exit 1

mkdir -p "$drive_c/Tools"
cp "$program" "$drive_c/Tools/$family.exe"
cp "$probe" "$drive_c/probe.exe"
cp "$boxes" "$drive_c/boxes.exe"
status=0
fail() { echo "FAILED: $*"; status=1; }
# The probe's own waits end at its hang limit (240 s): this limit is above
# it, for a probe that could not start at all.
probe() { timeout 300 "$loader" 'C:\probe.exe' "$@"; }
# A screenshot of the screen once something is drawn on it: the frame
# buffer is read until it shows more than a blank colour (a wait for the
# window to paint, bounded by a limit only a hang reaches).
screenshot() {
  local out="$artifacts/$1" colours="" until=$((SECONDS + 120))
  while ((SECONDS < until)); do
    cp "$prefix/fb/Xvfb_screen0" "$prefix/screen.xwd"
    colours=$(python3 "$here/xwd_to_png.py" "$prefix/screen.xwd" "$out") || { fail "screenshot $out"; return; }
    [ "${colours#colours }" -ge 4 ] 2>/dev/null && break
    sleep 0.1
  done
  echo "screenshot $out ($colours)"
  [ "${colours#colours }" -ge 4 ] 2>/dev/null || fail "the screenshot $out shows nothing drawn"
}

# Whether (1) or not (0) the screen shows the result list's highlight colour,
# polled until it does (the list repaints on its own thread), up to a limit
# only a hang reaches.
highlight_shown() {
  local pixels until=$((SECONDS + 120))
  while ((SECONDS < until)); do
    cp "$prefix/fb/Xvfb_screen0" "$prefix/screen.xwd"
    pixels=$(python3 "$here/xwd_to_png.py" "$prefix/screen.xwd" "$prefix/highlight.png" BCD2E9 | sed -n 's/^pixels //p')
    if [ "$1" = 1 ]; then ((pixels > 0)) && return 0; else ((pixels == 0)) && return 0; fi
    sleep 0.1
  done
  echo "highlight pixels: $pixels"
  return 1
}

# 1. The scan of the tree.
# The program stays open through the list commands below: its limit is the
# test's, less the time the steps after it need.
timeout -k 5 480 "$loader" "C:\\Tools\\$family.exe" 'C:\Scan' >"$prefix/program.out" 2>&1 &
prog=$!
if ! probe wait-text Purgix 1001 "Work complete" 240000; then
  fail "the scan did not end with \"Work complete\""
  kill -0 "$prog" 2>/dev/null || { wait "$prog"; echo "the program has ended with exit code $?"; }
fi
# The work done, the window only shows results: the run lock (a file of the
# state folder, deleted when it is let go) is released, and another run may
# start.
[ -n "$(find "$drive_c/windows" -maxdepth 2 -iname run.lock)" ] &&
  fail "the run lock is still held while the finished window shows its results"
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
# The trees are compared before the list commands below change the files.
if ! diff -r "$prefix/linux/c/Scan" "$drive_c/Scan" >"$prefix/trees.diff"; then
  fail "the tree cleaned under Wine differs from the tree the boot-time program cleaned:"
  head -20 "$prefix/trees.diff"
fi

# The list commands on files of the scanned tree (copies: the comparison is
# done). The main dialog is named by its longer caption: the program's boxes
# are titled "Purgix".
list_main="Purgix for"
# The files the scan listed are the cleaned ones (clean files are not listed).
ok_rows=$(grep -n $'\tCleaned$' "$prefix/rows.txt" | grep -v '\\Same\\' | head -n 3 | cut -d: -f1)
mapfile -t ok < <(for n in $ok_rows; do echo $((n - 7)); done)  # 6 counter lines come first
same_rows=$(grep -n '\\Same\\' "$prefix/rows.txt" | cut -d: -f1)
mapfile -t same < <(for n in $same_rows; do echo $((n - 7)); done)
last=$(($(grep -c '^row ' "$prefix/rows.txt") - 1))
if ((${#ok[@]} < 3 || ${#same[@]} != 3)); then
  fail "the scan gave fewer than 3 cleaned rows, or not 3 of C:\\Scan\\Same, to run the list commands on"
else
  mkdir -p "$drive_c/Copied"
  probe select "$list_main" || fail "the rows could not be unselected"
  probe send "$list_main" 40003 || fail "Select files / OK"
  probe selected "$list_main" | tr -d '\r' >"$prefix/select_ok.txt"
  # Copy (with the dialog's start options: overwrite, change extension); the
  # final line selected too is skipped. A file the user had under the second
  # copy's name is replaced, and its row says so.
  python3 - "$prefix/rows.txt" "${ok[1]}" "$drive_c/Copied" <<'PY'
import sys
rows = [l.rstrip('\n')[4:].split('\t') for l in open(sys.argv[1], encoding='utf-8') if l.startswith('row ')]
name = rows[int(sys.argv[2])][0].rsplit('\\', 1)[1]
dot = name.rfind('.')
name = name + '.virus' if dot < 0 else name[:dot] + '.virus' + name[dot:][:3 if len(name) - dot == 4 else None]
open(sys.argv[3] + '/' + name, 'wb').write(b'an older copy')
PY
  probe select "$list_main" "${ok[0]}" "${ok[1]}" "$last" || fail "the rows could not be selected"
  probe command "$list_main" 40010
  probe fill "Copy selected files to" 'C:\Copied' 30000 1003 || fail "the copy dialog could not be filled in"
  probe answer Purgix 6 30000 | tr -d '\r' >"$prefix/box_copy.txt" || fail "the copy question"
  probe rows "$list_main" | tr -d '\r' >"$prefix/rows_copied.txt"
  # A copy into a folder that does not exist fails: its row says so, and an
  # error box names the file and the reason.
  probe select "$list_main" "${same[0]}"
  probe command "$list_main" 40010
  probe fill "Copy selected files to" 'C:\NoSuchFolder' 30000 1003 || fail "the copy dialog could not be filled in"
  probe answer Purgix 6 30000 >/dev/null || fail "the copy question"
  probe answer Error 1 30000 | tr -d '\r' >"$prefix/box_copy_failed.txt" || fail "no error box for the failed copy"
  probe rows "$list_main" | tr -d '\r' >"$prefix/rows_copy_failed.txt"
  # Three files of one name copied into one folder: every copy is kept.
  mkdir -p "$drive_c/Copied2"
  probe select "$list_main" "${same[@]}"
  probe command "$list_main" 40010
  probe fill "Copy selected files to" 'C:\Copied2' 30000 1003 || fail "the copy dialog could not be filled in"
  probe answer Purgix 6 30000 >/dev/null || fail "the copy question"
  probe rows "$list_main" | tr -d '\r' >"$prefix/rows_same.txt"
  # Rename the first copied file.
  probe select "$list_main" "${ok[0]}"
  probe command "$list_main" 40011
  probe answer Purgix 6 30000 | tr -d '\r' >"$prefix/box_rename.txt" || fail "the rename question"
  # A rename whose new name is taken fails: an error box names the file and
  # the reason, and the row says it was not renamed.
  python3 - "$prefix/rows.txt" "${ok[1]}" "$drive_c" "$prefix/taken.bytes" >"$prefix/taken.txt" <<'PY'
import os, sys
rows = [l.rstrip('\n')[4:].split('\t') for l in open(sys.argv[1], encoding='utf-8') if l.startswith('row ')]
path = sys.argv[3] + rows[int(sys.argv[2])][0][2:].replace('\\', '/')
taken = path.rsplit('.', 1)[0] + '.vir'
# The name may be taken already (the first rename's, from a file of the
# same stem): it is kept as it is, and must stay so.
if not os.path.exists(taken):
    open(taken, 'wb').write(b'the user\'s own file')
open(sys.argv[4], 'wb').write(open(taken, 'rb').read())
print(taken)
PY
  probe select "$list_main" "${ok[1]}"
  probe command "$list_main" 40011
  probe answer Purgix 6 30000 >/dev/null || fail "the second rename question"
  probe answer Error 1 30000 | tr -d '\r' >"$prefix/box_rename_failed.txt" || fail "no error box for the failed rename"
  # Delete the renamed row (skipped) and a read-only file.
  python3 - "$prefix/rows.txt" "${ok[2]}" "$drive_c" >"$prefix/readonly.txt" <<'PY'
import os, sys
rows = [l.rstrip('\n')[4:].split('\t') for l in open(sys.argv[1], encoding='utf-8') if l.startswith('row ')]
path = sys.argv[3] + rows[int(sys.argv[2])][0][2:].replace('\\', '/')
os.chmod(path, 0o444)
print(path)
PY
  # First while another program holds it open: the file stays, read-only
  # still.
  readonly_file=$(cat "$prefix/readonly.txt")
  readonly_name="C:${readonly_file#"$drive_c"}"
  probe hold "${readonly_name//\//\\}" 'C:\release.hold' 60000 >"$prefix/hold.out" &
  holder=$!
  until=$((SECONDS + 240))
  while ((SECONDS < until)); do grep -q held "$prefix/hold.out" 2>/dev/null && break; kill -0 $holder 2>/dev/null || break; sleep 0.1; done
  grep -q held "$prefix/hold.out" || fail "the file could not be held open: $(cat "$prefix/hold.out")"
  probe select "$list_main" "${ok[2]}"
  probe command "$list_main" 40012
  probe answer Purgix 6 30000 >/dev/null || fail "the delete question"
  probe answer Error 1 30000 | tr -d '\r' >"$prefix/box_delete_failed.txt" || fail "no error box for the failed delete"
  touch "$drive_c/release.hold"
  wait $holder
  probe rows "$list_main" | tr -d '\r' >"$prefix/rows_undeleted.txt"
  [ -e "$readonly_file" ] && (($(stat -c '%#a' "$readonly_file") & 0222)) && echo writable >"$prefix/undeleted_mode.txt"
  [ -e "$readonly_file" ] || fail "a file held open by another program was deleted"
  [ -e "$prefix/undeleted_mode.txt" ] && fail "a file that could not be deleted lost its read-only attribute"
  probe select "$list_main" "${ok[0]}" "${ok[2]}"
  probe command "$list_main" 40012
  probe answer Purgix 6 30000 | tr -d '\r' >"$prefix/box_delete.txt" || fail "the delete question"
  # Only the final line selected: nothing to delete.
  probe select "$list_main" "$last"
  probe command "$list_main" 40012
  probe answer Purgix 1 30000 | tr -d '\r' >"$prefix/box_none.txt" || fail "the nothing-selected box"
  # The log, saved through the save dialog's file name box.
  probe command "$list_main" 40001
  probe fill "Save log file" 'C:\saved.log' 30000 1148 1152 || fail "the save dialog could not be filled in"
  probe rows "$list_main" | tr -d '\r' >"$prefix/rows_saved.txt"
  python3 - "$prefix" "$drive_c" "${ok[@]}" "$last" "${same[@]}" <<'PY' || status=1
import os, re, sys
prefix, drive_c = sys.argv[1:3]
ok_rows = [int(x) for x in sys.argv[3:6]]
last = int(sys.argv[6])
same_rows = [int(x) for x in sys.argv[7:10]]
bad = []
def rows_of(name):
    return [l.rstrip('\n')[4:].split('\t') for l in open(prefix + '/' + name, encoding='utf-8')
            if l.startswith('row ')]
def host(path):
    return drive_c + path[2:].replace('\\', '/')
def virus_name(name):
    dot = name.rfind('.')
    if dot < 0:
        return name + '.virus'
    ext = name[dot:]
    out = name[:dot] + '.virus' + ext
    return out[:-1] if len(ext) == 4 else out
before = rows_of('rows.txt')
# Select files / OK: the OK rows, never the final line.
want_sel = [i for i, (t, w) in enumerate(before) if w == 'OK']
got_sel = [int(l.split()[1]) for l in open(prefix + '/select_ok.txt') if l.startswith('selected ')]
if got_sel != want_sel:
    bad.append('Select OK selected %s, not %s' % (got_sel, want_sel))
boxes = {'box_copy.txt': 'Selected file(s) will be copied to chosen target directory.\nDo you want to continue ?',
         'box_rename.txt': 'Selected file(s) will be renamed to non-executable extension.\nDo you want to continue ?',
         'box_delete.txt': 'Selected file(s) will be deleted.\nDo you want to continue ?',
         'box_none.txt': 'No file(s) selected.\nPlease, select one or more files and repeat'}
for name, text in boxes.items():
    got = open(prefix + '/' + name).read()
    if got != 'box ' + text + '\n':
        bad.append('%s shows %r' % (name, got))
p0, p1, p2 = (before[i][0] for i in ok_rows)
copied = rows_of('rows_copied.txt')
for i, row in enumerate(copied):
    want = {ok_rows[0]: before[i][1] + '; copied',
            ok_rows[1]: before[i][1] + '; copied over an existing file'}.get(i, before[i][1])
    if row[1] != want:
        bad.append('after the copy row %d reads %s, not %s' % (i, row[1], want))
copies = sorted(os.listdir(drive_c + '/Copied'))
want_copies = sorted(virus_name(p.rsplit('\\', 1)[1]) for p in (p0, p1))
if copies != want_copies:
    bad.append('C:\\Copied holds %s, not %s' % (copies, want_copies))
renamed = host(p0)[:len(host(p0)) - len(os.path.splitext(host(p0))[1])] + '.vir'
if os.path.exists(host(p0)) or not os.path.exists(renamed):
    bad.append('%s was not renamed to %s' % (p0, renamed))
elif open(renamed, 'rb').read() != open(drive_c + '/Copied/' + virus_name(p0.rsplit('\\', 1)[1]), 'rb').read():
    bad.append('the copy of %s differs from the file' % p0)
if os.path.exists(host(p2)):
    bad.append('the read-only file %s was not deleted' % p2)
# The failed copy: its row and the error box.
failed_row = rows_of('rows_copy_failed.txt')[same_rows[0]]
if failed_row[1] != 'Cleaned; not copied':
    bad.append('the row of a failed copy reads %s' % failed_row[1])
box = open(prefix + '/box_copy_failed.txt').read()
want_box = 'box 1 file(s) could not be copied to C:\\NoSuchFolder:\n%s: ' % failed_row[0]
if not box.startswith(want_box) or len(box) <= len(want_box) + 1:
    bad.append('the failed copy\'s box shows %r' % box)
# Three files of one name: each copy kept, under a free name from the second.
same_names = ['never.virus.ex', 'never (2).virus.ex', 'never (3).virus.ex']
same_words = ['Cleaned; not copied; copied', 'Cleaned; copied as never (2).virus.ex',
              'Cleaned; copied as never (3).virus.ex']
after_same = rows_of('rows_same.txt')
for i, word in zip(same_rows, same_words):
    if after_same[i][1] != word:
        bad.append('row %d reads %s after the copy, not %s' % (i, after_same[i][1], word))
if sorted(os.listdir(drive_c + '/Copied2')) != sorted(same_names):
    bad.append('C:\\Copied2 holds %s, not %s' % (sorted(os.listdir(drive_c + '/Copied2')), sorted(same_names)))
else:
    for i, name in zip(same_rows, same_names):
        if open(drive_c + '/Copied2/' + name, 'rb').read() != open(host(before[i][0]), 'rb').read():
            bad.append('C:\\Copied2\\%s is not the copy of %s' % (name, before[i][0]))
if rows_of('rows_undeleted.txt')[ok_rows[2]][1] != before[ok_rows[2]][1] + '; not deleted':
    bad.append('a file that could not be deleted reads %s' % rows_of('rows_undeleted.txt')[ok_rows[2]][1])
# The failed rename and the failed delete: an error box names each file.
for name, what, row in (('box_rename_failed.txt', 'renamed', ok_rows[1]), ('box_delete_failed.txt', 'deleted', ok_rows[2])):
    box = open(prefix + '/' + name).read()
    want_box = 'box 1 file(s) could not be %s:\n%s: ' % (what, before[row][0])
    if not box.startswith(want_box) or len(box) <= len(want_box) + 1:
        bad.append('the failed %s\'s box shows %r' % (what, box))
taken = open(prefix + '/taken.txt').read().strip()
if open(taken, 'rb').read() != open(prefix + '/taken.bytes', 'rb').read():
    bad.append('the failed rename changed the file that held the new name')
after = rows_of('rows_saved.txt')
renamed_name = os.path.basename(host(p0)).rsplit('.', 1)[0] + '.vir'
want_words = {ok_rows[0]: 'Cleaned; copied; renamed to ' + renamed_name,
              ok_rows[1]: 'Cleaned; copied over an existing file; not renamed',
              ok_rows[2]: 'Cleaned; not deleted; deleted'}
want_words.update(zip(same_rows, same_words))
for i, row in enumerate(after):
    if row[1] != want_words.get(i, before[i][1]):
        bad.append('row %d reads %s, not %s' % (i, row[1], want_words.get(i, before[i][1])))
log = open(drive_c + '/saved.log', 'rb').read() if os.path.exists(drive_c + '/saved.log') else b''
head = b'============ Remover for Win32/Slugin ===============\r\n'
lines = b''.join(('%s; %s\r\n' % (t, w)).encode('utf-8') for t, w in after)
m = re.fullmatch(re.escape(head) + rb'Date: \d\d\.\d\d\.\d{4} \d\d:\d\d\r\n' + re.escape(lines), log, re.S)
if not m:
    bad.append('the saved log is not the list:\n%r' % log[:400])
# Deleting a listed file counts it deleted.
def counter(name, cid):
    for l in open(prefix + '/' + name):
        if l.startswith('counter %d ' % cid):
            return int(l.split()[2])
if counter('rows_saved.txt', 1014) != counter('rows.txt', 1014) + 1:
    bad.append('the deleted counter reads %s after one file was deleted from the list, before %s' %
        (counter('rows_saved.txt', 1014), counter('rows.txt', 1014)))
# ... and no longer cleaned: after every command the outcomes add up to the
# infected files.
if counter('rows_saved.txt', 1012) != counter('rows.txt', 1012) - 1:
    bad.append('the cleaned counter reads %s after a cleaned file was deleted from the list, before %s' %
        (counter('rows_saved.txt', 1012), counter('rows.txt', 1012)))
for name in ('rows.txt', 'rows_copied.txt', 'rows_same.txt', 'rows_undeleted.txt', 'rows_saved.txt'):
    if counter(name, 1012) + counter(name, 1014) + counter(name, 1016) != counter(name, 1010):
        bad.append('%s: cleaned %s + deleted %s + not cleaned %s is not infected %s' % (name,
            counter(name, 1012), counter(name, 1014), counter(name, 1016), counter(name, 1010)))
for b in bad:
    print('FAILED: ' + b)
print('--- list commands:', 'as expected' if not bad else '%d faults' % len(bad))
sys.exit(1 if bad else 0)
PY
fi
probe close Purgix 10000
wait "$prog"
rc=$?
((rc == 1)) || fail "the program's exit code after a normal run is $rc, not 1 (the dialog's IDOK)"

python3 - "$prefix" "$expect_dialog" "$family" <<'PY' || status=1
import re, sys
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
# Every clean or infected object was scanned.
if int(counters.get(1008, 0)) < int(counters.get(1009, 0)) + int(counters.get(1010, 0)):
    bad('scanned %s is less than clean %s + infected %s' % (counters.get(1008), counters.get(1009), counters.get(1010)))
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
if '-noheal ' not in help_text or not re.search(r'\r\nVersion [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+\r\n', help_text):
    bad('the help text lists no -noheal or no version:\n' + help_text)
sys.exit(0 if ok else 1)
PY

# 2. A scan with -noheal lists its files "Infected": "Select files" takes
# the rows of the status chosen and never the final line; a highlight paints
# them, and "Stop highlighting" takes it away (unselected, so the
# selection's colour does not cover them).
timeout -k 5 300 "$loader" "C:\\Tools\\$family.exe" -noheal 'C:\NoHeal' >"$prefix/noheal.out" 2>&1 &
prog=$!
if probe wait-text Purgix 1001 "Work complete" 120000; then
  probe rows "Purgix for" | tr -d '\r' >"$prefix/noheal_rows.txt"
  probe select "Purgix for"
  probe send "Purgix for" 40003 || fail "Select files / OK"
  probe selected "Purgix for" | tr -d '\r' >"$prefix/noheal_select_ok.txt"
  probe select "Purgix for"
  probe send "Purgix for" 40004 || fail "Select files / Infected"
  probe selected "Purgix for" | tr -d '\r' >"$prefix/noheal_select_infected.txt"
  probe select "Purgix for"
  probe send "Purgix for" 40007 || fail "Highlight files / Infected"
  highlight_shown 1 || fail "Highlight files / Infected painted no row"
  probe send "Purgix for" 40009 || fail "Stop highlighting"
  highlight_shown 0 || fail "Stop highlighting left a row painted"
  python3 - "$prefix" <<'PY' || status=1
import sys
prefix = sys.argv[1]
rows = [l.rstrip('\n')[4:].split('\t') for l in open(prefix + '/noheal_rows.txt', encoding='utf-8') if l.startswith('row ')]
want = [['C:\\NoHeal\\one.exe', 'Infected'], ['C:\\NoHeal\\two.exe', 'Infected'], ['Work complete', '']]
def selected(name):
    return [int(l.split()[1]) for l in open(prefix + '/' + name) if l.startswith('selected ')]
ok = True
if sorted(rows[:-1]) != want[:-1] or rows[-1] != want[-1]:
    print('FAILED: the scan with -noheal lists %s' % rows); ok = False
if selected('noheal_select_ok.txt'):
    print('FAILED: Select files / OK selected %s (no row is OK)' % selected('noheal_select_ok.txt')); ok = False
if selected('noheal_select_infected.txt') != [0, 1]:
    print('FAILED: Select files / Infected selected %s' % selected('noheal_select_infected.txt')); ok = False
sys.exit(0 if ok else 1)
PY
else
  fail "the scan with -noheal did not end with \"Work complete\""
fi
probe close Purgix 10000
wait "$prog" || true
probe wait-gone Purgix 30000 || fail "the dialog of the scan with -noheal did not close"

# 3. Stop during a scan: the program's other threads are held while Stop is
# given, so the run cannot end first.
timeout -k 5 300 "$loader" "C:\\Tools\\$family.exe" 'C:\Many' >"$prefix/stop.out" 2>&1 &
prog=$!
probe wait-text Purgix 1001 'C:\Many\*' 120000 || fail "the scan of C:\\Many did not show its folders"
if probe freeze Purgix; then
  now=$(probe text Purgix 1001 10000 | tr -d '\r')
  [[ "$now" == 'C:\Many\'* ]] || fail "the scan of C:\\Many was not under way when it was stopped ($now)"
  screenshot "purgix-scan-running.png"
  # A second run while this one works is refused (one run at a time on a
  # Windows): it says so, scans nothing and ends with 3.
  timeout -k 5 120 "$loader" "C:\\Tools\\$family.exe" 'C:\Many' >"$prefix/second.out" 2>&1 &
  second=$!
  probe answer Error 1 60000 | tr -d '\r' >"$prefix/box_second.txt" || fail "a second run showed no error box"
  wait "$second"
  rc=$?
  ((rc == 3)) || fail "a second run while one works ended with $rc, not 3"
  printf 'box Another run of Purgix is working on this Windows.\nNothing was scanned.\n' |
    cmp -s - "$prefix/box_second.txt" || fail "a second run's box reads: $(cat "$prefix/box_second.txt")"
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
# Closing the window during a scan (held the same way) stops the scan and
# ends the program: no second close.
timeout -k 5 300 "$loader" "C:\\Tools\\$family.exe" 'C:\Many' >"$prefix/close.out" 2>&1 &
prog=$!
probe wait-text Purgix 1001 'C:\Many\*' 120000 || fail "the scan of C:\\Many did not show its folders"
if probe freeze Purgix; then
  probe close-thaw Purgix || fail "the window could not be closed"
  probe wait-gone Purgix 120000 || fail "closing the window during a scan left it open"
  wait "$prog"
  rc=$?
  ((rc == 1)) || fail "the program's exit code after its window was closed during a scan is $rc, not 1"
else
  fail "the program's threads could not be held"
  probe close Purgix 10000
  wait "$prog" || true
fi

# 4. The message box.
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
