#!/usr/bin/env bash
# What the boot-time image does to a file lands on the file it judged, under
# Wine as on Linux. A user's folders hold Prepender droppers named SYSTEM;
# the image runs over them with PURGIX_TEST_PAUSE=judged, so between judging
# each file and acting on it, it makes "paused.judged" in its state folder
# and waits until that file is gone. At the pauses this script changes the
# drive as a user of it could:
#   C:\users\guest\x  the folder is exchanged for a link to the hives' folder
#                     (windows\system32\config, holding a SYSTEM of known
#                     bytes);
#   C:\users\guest\y  the dropper is replaced at its name by a clean program.
# Afterwards nothing but the judged droppers (where the exchange left them)
# differs from the drive as the changes left it: the hive keeps its bytes,
# size, mode and times, the clean program stays, and each line says what
# was done: the dropper judged deleted where it now lies, or the file left
# alone as "changed since it was scanned".
#
#   wine_race_test.sh --loader WINE --server WINESERVER --prefix DIR [--template DIR]
#       --image PurgixBoot.nt --linux-program PurgixBoot --demo-tree purgix_demo_tree --goats DIR
# Exit code 77: the run cannot happen here (reason printed).
set -uo pipefail

loader="" server="" prefix="" template="" image="" linux="" demo_tree="" goats=""
while (($#)); do
  case "$1" in
    --loader) loader="$2"; shift 2 ;;
    --server) server="$2"; shift 2 ;;
    --prefix) prefix="$2"; shift 2 ;;
    --template) template="$2"; shift 2 ;;
    --image) image="$2"; shift 2 ;;
    --linux-program) linux="$2"; shift 2 ;;
    --demo-tree) demo_tree="$2"; shift 2 ;;
    --goats) goats="$2"; shift 2 ;;
    *) echo "wine_race_test: unknown option $1" >&2; exit 2 ;;
  esac
done
here="$(cd "$(dirname "$0")" && pwd)"

. "$here/wine_prefix.sh"
wine_skip_without_loader "$loader"
for f in "$linux" "$demo_tree" "$goats/goat_x86.exe"; do
  if [ ! -e "$f" ]; then
    echo "SKIP: no $f to build the droppers with (build PurgixBoot, purgix_demo_tree and family_goats in the release preset)"
    exit 77
  fi
done

wine_fresh_run "$prefix" "$loader" "$server" "$template"
unset DISPLAY
status=0
fail() { echo "FAILED: $*"; status=1; }

# The dropper and a clean program, from Prepender's demo tree.
if ! (unset WINEPREFIX; "$demo_tree" "$prefix/tree" "$linux" zqprepnd "$goats") >"$prefix/tree.out" 2>&1; then
  echo "cannot build the tree:"; cat "$prefix/tree.out"; exit 1
fi
dropper="$prefix/tree/c/Windows/System32/pmnlm.exe"
clean="$prefix/tree/c/Program Files/Goat/res .exe"
for f in "$dropper" "$clean"; do [ -f "$f" ] || { echo "the demo tree has no $f"; exit 1; }; done

# The hives' folder, its SYSTEM of known bytes, mode and time.
config="$drive_c/windows/system32/config"
mkdir -p "$config"
head -c 32768 /dev/urandom >"$config/SYSTEM"
chmod 0640 "$config/SYSTEM"
touch -d '2001-09-09 01:46:40' "$config/SYSTEM"
guest="$drive_c/users/guest"
mkdir -p "$guest/x" "$guest/y"
cp "$dropper" "$guest/x/SYSTEM"
cp "$dropper" "$guest/y/SYSTEM"
ln -s ../../windows/system32/config "$guest/x.swap"
cp "$image" "$drive_c/windows/system32/zqprepnd.nt"

# Every entry of drive C: kind, bytes, mode and modification time (a
# folder's time moves with what a run may rightly add or remove in it);
# the program's own state folder aside.
snapshot() {
  python3 - "$drive_c" <<'PY'
import hashlib, os, stat, sys
root = sys.argv[1]
for d, dirs, files in os.walk(root):
    dirs.sort()
    for name in sorted(dirs + files):
        p = os.path.join(d, name)
        rel = os.path.relpath(p, root)
        if rel.lower() == 'windows/purgix' or rel.lower().startswith('windows/purgix/'):
            continue
        st = os.lstat(p)
        if stat.S_ISLNK(st.st_mode):
            what = 'link to ' + os.readlink(p)
        elif stat.S_ISDIR(st.st_mode):
            print('%s folder %o' % (rel, stat.S_IMODE(st.st_mode)))
            continue
        else:
            what = 'file ' + hashlib.sha256(open(p, 'rb').read()).hexdigest()
        print('%s %s %o %d %d' % (rel, what, stat.S_IMODE(st.st_mode), st.st_size, st.st_mtime_ns))
PY
}

# The races, at the pauses in the order the targets are judged.
race() {
  case "$1" in
    1) mv "$guest/x" "$guest/x.tmp" && mv "$guest/x.swap" "$guest/x" && mv "$guest/x.tmp" "$guest/x.swap" ;;
    2) cp "$clean" "$guest/y/new" && mv -f "$guest/y/new" "$guest/y/SYSTEM" ;;
  esac
}

WINEDEBUG=-all,err+ntdll PURGIX_TEST_PAUSE=judged timeout -k 5 150 "$loader" \
  'C:\windows\system32\zqprepnd.nt' 'C:\users\guest\x' 'C:\users\guest\y' \
  </dev/null >"$prefix/run.out" 2>"$prefix/run.err" &
run=$!
stops=0
while kill -0 "$run" 2>/dev/null; do
  marker="$(find "$drive_c/windows" -maxdepth 2 -ipath '*/windows/purgix/paused.judged' 2>/dev/null | head -n 1)"
  if [ -z "$marker" ]; then
    sleep 0.1
    continue
  fi
  stops=$((stops + 1))
  race "$stops" || fail "the change at stop $stops could not be made"
  snapshot >"$prefix/after-race-$stops.txt"
  rm -f "$marker"
done
wait "$run"
echo "the run stopped $stops times between judging a file and acting on it (exit $?)"
((stops >= 2)) || fail "the run did not stop twice between judging and acting"
timeout 60 "$server" -w
snapshot >"$prefix/after-run.txt"
# No deletion left for the next start names a file of the user's folders.
if grep -qi 'guest' "$WINEPREFIX/system.reg"; then
  fail "the registry names the user's folder:"; grep -i -B2 'guest' "$WINEPREFIX/system.reg" | head -10
fi

python3 - "$prefix" "$here" "$drive_c" "$dropper" "$clean" <<'PY' || status=1
import os, sys
sys.path.insert(0, sys.argv[2])
from wine_console import nt_display, screen
prefix, drive_c, dropper, clean = sys.argv[1], sys.argv[3], sys.argv[4], sys.argv[5]
ok = True
def bad(msg):
    global ok
    ok = False
    print('FAILED: ' + msg)

lines = screen(nt_display(prefix + '/run.err'))
print('--- boot screen')
print('\n'.join(l for l in lines if l))

def entries(name):
    out = {}
    if not os.path.exists(prefix + '/' + name):
        return out
    for line in open(prefix + '/' + name):
        rel, _, rest = line.rstrip('\n').partition(' ')
        out[rel] = rest
    return out
# Against the drive as the first change left it, only the droppers judged
# may change (x's where the exchange left it; y's was replaced at the
# second stop); the file put at y's name stays as that change left it.
before, after = entries('after-race-1.txt'), entries('after-run.txt')
may = {'users/guest/x.swap/SYSTEM', 'users/guest/x/SYSTEM', 'users/guest/y/SYSTEM'}
for rel in sorted(set(before) | set(after)):
    if before.get(rel) != after.get(rel) and rel not in may:
        bad('%s changed: %s -> %s' % (rel, before.get(rel), after.get(rel)))
y = 'users/guest/y/SYSTEM'
if entries('after-race-2.txt').get(y) != after.get(y) or \
        open(os.path.join(drive_c, y), 'rb').read() != open(clean, 'rb').read():
    bad('the clean file put at C:\\users\\guest\\y\\SYSTEM changed')

def says(*parts):
    return any(all(p.lower() in l.lower() for p in parts) for l in lines)
swapped = os.path.join(drive_c, 'users/guest/x.swap/SYSTEM')
if os.path.lexists(swapped):
    if open(swapped, 'rb').read() != open(dropper, 'rb').read():
        bad('the dropper at x.swap changed')
    # Left alone: found changed at its name, or its deletion by handle not
    # done (Wine deletes a file at its last close by the name it was opened
    # with, and only while that name still leads to it; here it leads to
    # the hive, so Wine deletes nothing and the run says "Can't clean").
    if not says('\\guest\\x\\SYSTEM', "Can't clean"):
        bad('no line says the file at C:\\users\\guest\\x\\SYSTEM was left alone ("Can\'t clean")')
    print('x: the dropper judged was left alone; the hive stays')
else:
    if not says('\\guest\\x\\SYSTEM', 'Deleted'):
        bad('the dropper judged is gone but no line says "Deleted"')
    print('x: the dropper judged was deleted where the exchange left it; the hive stays')
if not says('\\guest\\y\\SYSTEM (changed since it was scanned)', "Can't clean"):
    bad('no line says the clean file at C:\\users\\guest\\y\\SYSTEM was left alone')
if 'Work complete' not in lines:
    bad('the run did not end with "Work complete"')
sys.exit(0 if ok else 1)
PY

((status == 0)) && echo "acts land on the files judged under Wine: as expected"
exit $status
