#!/usr/bin/env bash
# Runs the native boot-time image under Wine over a generated tree on the
# prefix's drive C:, and the Linux build of the same program over a copy of
# the same tree; the two consoles (as the screen finally shows them) and the
# two scan logs must be the same.
#
#   wine_boot_test.sh --loader WINE --server WINESERVER --prefix DIR
#                     --image PurgixBoot.nt --linux-program PurgixBoot
#                     [--template DIR]
# Exit code 77: the run cannot happen here (reason printed).
set -uo pipefail

loader="" server="" prefix="" template="" image="" linux=""
while (($#)); do
  case "$1" in
    --loader) loader="$2"; shift 2 ;;
    --server) server="$2"; shift 2 ;;
    --prefix) prefix="$2"; shift 2 ;;
    --template) template="$2"; shift 2 ;;
    --image) image="$2"; shift 2 ;;
    --linux-program) linux="$2"; shift 2 ;;
    *) echo "wine_boot_test: unknown option $1" >&2; exit 2 ;;
  esac
done

. "$(dirname "$0")/wine_prefix.sh"
wine_skip_without_loader "$loader"
if [ ! -x "$linux" ]; then
  echo "SKIP: no Linux build of PurgixBoot at $linux to compare with (build the release preset)"
  exit 77
fi

rm -rf "$prefix"
mkdir -p "$prefix/linux/c"
export WINEPREFIX="$prefix/wine" WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
export WINESERVER="$server"
unset WINELOADER DISPLAY
wine_on_exit true
wine_fresh_prefix "$prefix/wine" "$loader" "$server" "$template"
wine_own_state_folder "$prefix"

# The tree: a few folders of files, a boot script beside the program that
# scans a folder and a missing file and logs to C:\zqvirut.log.
make_tree() {
  local c="$1" program="$2"
  mkdir -p "$c/Data/Sub Folder" "$c/Data/empty" "$c/Windows/System32"
  printf 'plain text\r\n' >"$c/Data/readme.txt"
  head -c 5000 /dev/zero | tr '\0' 'A' >"$c/Data/Sub Folder/big.bin"
  printf 'MZ not really a program' >"$c/Data/Sub Folder/fake.exe"
  printf '<html>%s</html>' "page" >"$c/Data/index.HTM"
  cp "$program" "$c/Windows/System32/zqvirut.nt"
  printf '[ScanFiles]\r\nVirusName=Win32/Virut\r\nLogFile=C:\\zqvirut.log\r\nC:\\Data\r\nC:\\missing.txt\r\n' \
    >"$c/Windows/System32/zqvirut.lst"
}
make_tree "$prefix/wine/drive_c" "$image"
make_tree "$prefix/linux/c" "$linux"

# Wine shows the boot screen's text on its error channel, one call a line.
# At boot the image waits for a keyboard (10 s) and counts down (30 s):
# Wine has no keyboard, so both run their full length.
WINEDEBUG=-all,err+ntdll timeout -k 5 160 "$loader" 'C:\Windows\System32\zqvirut.nt' \
  </dev/null >"$prefix/wine.out" 2>"$prefix/wine.err"
timeout 60 "$server" -w
PURGIX_DRIVE_C="$prefix/linux/c" timeout -k 5 120 "$prefix/linux/c/Windows/System32/zqvirut.nt" \
  </dev/null >"$prefix/linux.console" 2>"$prefix/linux.err"

python3 - "$prefix" "$(cd "$(dirname "$0")" && pwd)" <<'PY'
import re, sys
sys.path.insert(0, sys.argv[2])
from wine_console import nt_display, screen
prefix = sys.argv[1]
wine = nt_display(prefix + '/wine.err')
linux = open(prefix + '/linux.console', encoding='utf-8', errors='replace', newline='').read()

open(prefix + '/wine.console', 'w', newline='').write(wine)
ws, ls = screen(wine), screen(linux)
print('--- console (Wine run)')
print('\n'.join(ws))
ok = True
if ws != ls:
    print('--- console of the Linux run differs:')
    print('\n'.join(ls))
    ok = False
try:
    wlog = open(prefix + '/wine/drive_c/zqvirut.log', 'rb').read()
    llog = open(prefix + '/linux/c/zqvirut.log', 'rb').read()
except OSError as e:
    print('missing log: %s' % e)
    sys.exit(1)
print('--- log (Wine run)')
print(wlog.decode('latin-1').replace('\r', ''))
if wlog != llog:
    print('--- log of the Linux run differs:')
    print(llog.decode('latin-1').replace('\r', ''))
    ok = False
if 'Work complete' not in wine:
    print('the Wine run did not finish its work')
    ok = False
# The screen the Linux run is compared with hides the countdown, which
# every boot run shows, with or without a keyboard (the Linux program's
# script run has none to wait for and skips it).
countdown = ''.join('Press any key to continue the OS boot ... (%d seconds) \r' % n for n in range(30, 0, -1))
if countdown + 'Loading operating system ...\n' not in wine:
    print('the Wine run did not count down from 30 to 1 before "Loading operating system ..."')
    ok = False
sys.exit(0 if ok else 1)
PY
