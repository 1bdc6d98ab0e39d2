#!/usr/bin/env bash
# The Win32 program's copies for the two repair tools that scan no files,
# under Wine on a virtual display, in a fresh prefix: the copy whose marker
# names the Induc repair repairs an infected Delphi installation, the copy
# whose marker names the Agent repair saves its registry backup and packs
# its archive (and quarantines a foreign driver named without a folder),
# and the program as built, named like the Induc tool, says in
# a box that its marker chose Win32/Mabezat, which it then runs.
#
#   wine_special_copies_test.sh --loader WINE --server WINESERVER --prefix DIR [--template DIR]
#       --program Purgix.exe --copies DIR --probe probe.exe
# Exit code 77: the run cannot happen on this host (reason printed).
set -uo pipefail

loader="" server="" prefix="" template="" program="" copies="" probe=""
for ((i = 1; i < $#; i += 2)); do
  option="${!i}" next=$((i + 1))
  case "$option" in
    --loader | --server | --prefix | --template | --program | --copies | --probe) printf -v "${option#--}" '%s' "${!next}" ;;
    *) echo "wine_special_copies_test: unknown option $option" >&2; exit 2 ;;
  esac
done
here="$(cd "$(dirname "$0")" && pwd)"

# A prefix of the run's own below $prefix, its own Wine server, and a
# virtual display (skipped, with the reason, where the host has no loader
# or no Xvfb).
. "$here/wine_prefix.sh"
wine_skip_without_loader "$loader"
command -v Xvfb >/dev/null || { echo "SKIP: no Xvfb; run scripts/setup.sh"; exit 77; }
rm -rf "$prefix" && mkdir -p "$prefix"
export WINEPREFIX="$prefix/wine" WINEDEBUG=-all WINESERVER="$server"
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset WINELOADER
# The server made persistent below is ended on every way out.
wine_on_exit true
wine_fresh_prefix "$WINEPREFIX" "$loader" "$server" "$template"
c="$WINEPREFIX/drive_c"
# Nothing of the host's file system is reachable from the prefix.
rm -f "$WINEPREFIX/dosdevices/z:"
mkdir -p "$c/Tools" "$c/Plain" "$c/Empty"
cp "$copies/zqinduc.exe" "$copies/zqagent.exe" "$c/Tools/"
cp "$program" "$c/Plain/zqinduc.exe"
cp "$probe" "$c/probe.exe"

status=0
fail() { echo "FAILED: $*"; status=1; }
W() { timeout -k 5 120 "$loader" "$@"; }
# The probe's own waits end at its hang limit (240 s): this limit is above
# it, for a probe that could not start at all.
probe() { timeout 300 "$loader" 'C:\probe.exe' "$@"; }

# Delphi 6 whose SysConst unit carries the virus's source line, with the
# clean backup the virus leaves beside it.
python3 - "$c" <<'PY'
import pathlib, sys
lib = pathlib.Path(sys.argv[1]) / 'Delphi6' / 'Lib'
lib.mkdir(parents=True)
line = b'b:=CreateProcess(nil,pchar(e+$"$+d+$pas"$),0,0,false'
def unit(tag, infected):
    body = bytearray((b'{ SysConst unit %s } ' % tag) * 400)[:6000]
    if infected:
        body[3000:3000 + len(line)] = line
    return bytes(body)
(lib / 'SysConst.dcu').write_bytes(unit(b'infected', True))
(lib / 'SysConst.bak').write_bytes(unit(b'backup', False))
PY
cp "$c/Delphi6/Lib/SysConst.bak" "$prefix/backup"
"$server" -p 2>/dev/null
W reg add 'HKLM\Software\Borland\Delphi\6.0' /v RootDir /d 'C:\Delphi6' /f >/dev/null 2>&1 ||
  fail "the Delphi installation's RootDir could not be written"

. "$here/wine_display.sh"
wine_start_display wine_special_copies_test || exit 1

# run NAME BOX PROGRAM [ARGUMENT...]: starts the program, answers its box
# "Information" when BOX is "box" (keeping its text in $prefix/NAME.box),
# waits for its run to end, keeps its list in $prefix/NAME.rows and closes
# it.
run() {
  local name="$1" box="$2"
  shift 2
  timeout -k 5 200 "$loader" "$@" >"$prefix/$name.out" 2>&1 &
  local pid=$!
  if [ "$box" = box ]; then
    probe answer Information 1 60000 | tr -d '\r' >"$prefix/$name.box" || fail "$name: no box \"Information\""
  fi
  probe wait-text Purgix 1001 "Work complete" 120000 || fail "$name: the run did not end with \"Work complete\""
  probe rows Purgix 10000 | tr -d '\r' >"$prefix/$name.rows"
  probe close Purgix 10000 >/dev/null
  wait "$pid"
  echo "--- $name"
  cat "$prefix/$name.rows"
}

run induc - 'C:\Tools\zqinduc.exe'
grep -qxF $'row Verifying installation of Delphi 6.0 ...\tCleaned' "$prefix/induc.rows" ||
  fail "the Induc copy did not report Delphi 6.0 cleaned"
cmp -s "$prefix/backup" "$c/Delphi6/Lib/SysConst.dcu" || fail "the Induc copy did not put the backup unit in place"

# The repair ends with its box; its archive holds the log and both registry
# backups it saved (a prefix's driver list holds nothing foreign).
run agent box 'C:\Tools\zqagent.exe'
grep -qF 'No malicious registry keys found.' "$prefix/agent.box" || fail "the Agent copy's closing box"
grep -qxF $'row Saving backup of the registry key\tSucceeded' "$prefix/agent.rows" ||
  fail "the Agent copy did not save its registry backup"
[ "$(tar -tf "$c/TykTemp/zqagent_files.tar" 2>/dev/null | sort | tr '\n' ' ')" = \
  'zqagent.log zqagent_backup1.reg zqagent_backup2.reg ' ] || fail "the Agent copy's archive"

# A foreign driver named bare (no folder), as the virus writes it: it lies in
# the system folder, and is found there, copied into the archive and
# scheduled for deletion at the restart, never passed over as absent.
printf 'MZ a foreign multimedia driver' >"$c/windows/system32/evil.drv"
W reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\Drivers32' /v aux /d evil.drv /f >/dev/null 2>&1 ||
  fail "the driver list's aux value could not be written"
run agent-bare box 'C:\Tools\zqagent.exe'
cat "$prefix/agent-bare.box"
grep -qF 'Purgix has fixed one or more registry keys.' "$prefix/agent-bare.box" ||
  fail "the Agent copy did not say that it fixed the driver list"
grep -qxF $'row Verifying variable "aux"\tCleaned' "$prefix/agent-bare.rows" ||
  fail "the Agent copy's row of the aux value"
tar -xOf "$c/TykTemp/zqagent_files_1.tar" zqagent_vir0000.vir 2>/dev/null | cmp -s - "$c/windows/system32/evil.drv" ||
  fail "the driver in the system folder was not copied into the archive"
W reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' /v PendingFileRenameOperations 2>/dev/null |
  grep -qi 'system32\\evil\.drv' || fail "the driver's deletion at the restart was not scheduled"

# The box before the scan says which family the marker chose.
run plain box 'C:\Plain\zqinduc.exe' 'C:\Empty'
cat "$prefix/plain.box"
grep -qF 'is the short name of the Win32/Induc repair' "$prefix/plain.box" &&
  grep -qF 'this copy removes Win32/Mabezat (zqmabez)' "$prefix/plain.box" ||
  fail "the box of the program named zqinduc does not say that its marker chose Win32/Mabezat"
grep -q 'Delphi' "$prefix/plain.rows" && fail "the program named zqinduc ran the Induc repair"

if ((status == 0)); then
  echo "PASSED"
  # Ended while its prefix is there to name it.
  wine_end_server
  rm -rf "$prefix"
fi
exit "$status"
