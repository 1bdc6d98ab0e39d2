#!/usr/bin/env bash
# The Win32 program's services under Wine, in a fresh prefix: the probe
# (services_probe.cpp) calls them as the program does, and the results are
# read back with Wine's own reg.exe and from the prefix's files.
#
#   win32_services_wine.sh --loader WINE64 --server WINESERVER --prefix DIR
#       --template DIR --probe services_probe.exe --tool fake_tool.exe
#       --images FOLDER
# Exit code 77: the run cannot happen on this host (reason printed).
set -uo pipefail

loader="" server="" prefix="" template="" probe="" tool="" images=""
while (($#)); do
  case "$1" in
    --loader) loader="$2"; shift 2 ;;
    --server) server="$2"; shift 2 ;;
    --prefix) prefix="$2"; shift 2 ;;
    --template) template="$2"; shift 2 ;;
    --probe) probe="$2"; shift 2 ;;
    --tool) tool="$2"; shift 2 ;;
    --images) images="$2"; shift 2 ;;
    *) echo "win32_services_wine: unknown option $1" >&2; exit 2 ;;
  esac
done
here="$(cd "$(dirname "$0")" && pwd)"
scripts="$here/../../../../../scripts"

. "$scripts/wine_test_session.sh"
finish() { [ -n "$server" ] && { "$server" -k 2>/dev/null; timeout 30 "$server" -w 2>/dev/null; }; }
trap finish EXIT

# The probe's cases print PASS or FAIL lines; its exit code counts them.
# PROBE_EXE: the probe's file (the build's, unless a case copies it).
PROBE_EXE="$probe"
probe() {
  local out
  out="$(W "$PROBE_EXE" "$@" 2>"$prefix/probe.err")"
  local rc=$?
  out="${out//$'\r'/}"
  echo "$out"
  if ((rc != 0)) || ! grep -q '^END 0 failure' <<<"$out"; then fail "probe $* (exit code $rc)"; fi
  PROBE_OUT="$out"
}
# The data of one value as `reg query` prints it (REG_MULTI_SZ entries
# joined by \0).
value() {
  W reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    sed -n "s/^    $2    REG_[A-Z_]*    //p"
}

c="$prefix/drive_c"
sys="$c/windows/system32"
sm='HKLM\System\CurrentControlSet\Control\Session Manager'

# --- Registry strings --------------------------------------------------------
probe_key='HKCU\Software\PurgixProbe'
seed "$probe_key" Plain /d 'plain text'
seed "$probe_key" Once /d 'read me once'
seed "$probe_key" Expand /t REG_EXPAND_SZ /d '%SystemRoot%\system32'
seed "$probe_key" Empty /t REG_BINARY
probe registry
check "value deleted after reading" [ -z "$(value "$probe_key" Once)" ]
check "value written as a string" [ "$(value "$probe_key" Written)" = written ]
check "missing key not made" bash -c '! "$1" reg query "$2" >/dev/null 2>&1' _ "$loader" "$probe_key\Missing"

# --- Boot-run installer -------------------------------------------------------
# BootExecute as Windows ships it plus one more entry; the script path of
# "zqfail" is a folder, so that installation fails after its program file.
seed "$sm" BootExecute /t REG_MULTI_SZ /d 'autocheck autochk *\0Other.nt'
mkdir -p "$sys/zqfail.lst"
probe boot
check "boot image copied whole" cmp -s "$images/x64.bin" "$sys/zqtest.nt"
expected_script=$'[ScanFiles]\r\nVirusName=Win32/Virut\r\nLogFile=C:\\zqtest.log\r\n<all>\r\nD:\\data\r\n\r\n'
check "script written as built, without a zero" cmp -s <(printf '%s' "$expected_script") "$sys/zqtest.lst"
boot="$(value "$sm" BootExecute)"
check "BootExecute keeps its entries and gains one, once" [ "$boot" = 'autocheck autochk *\0Other.nt\0zqtest.nt' ]
[ "$boot" = 'autocheck autochk *\0Other.nt\0zqtest.nt' ] || echo "  BootExecute: $boot"
pending="$(value "$sm" PendingFileRenameOperations)"
check "program deleted at the restart after" grep -qiF '\??\C:\windows\system32\zqtest.nt\0\0' <<<"$pending"
check "script deleted at the restart after" grep -qiF '\??\C:\windows\system32\zqtest.lst\0' <<<"$pending"
check "failed set-up schedules nothing" bash -c '! grep -qi zqfail <<<"$1"' _ "$pending"
check "failed set-up leaves no program file" [ ! -e "$sys/zqfail.nt" ]
check "small resource not written" [ ! -e "$c/small.bin" ]
check "resource of 256 bytes written whole" cmp -s "$images/exact.bin" "$c/exact.bin"

# The Windows 9x and ME branches; the start-up batch file.
probe legacy
check "Windows ME branch wrote nothing" [ ! -e "$sys/VMM32/loader.exe" ]
check "batch file gains the line once" cmp -s <(printf '@ECHO OFF\r\nPATH C:\\DOS\r\n\r\nC:\\zqtest.exe\r\n') "$c/autoexec.bat"
check "batch file copied first" cmp -s "$c/autoexec.bat" "$c/autoexec.zqo"

# --- Paging file ---------------------------------------------------------------
mm="$sm\\Memory Management"
seed "$mm" PagingFiles /t REG_MULTI_SZ /d 'C:\pagefile.sys 2048 4096'
probe paging 'C:\pagefile.sys'
seed "$mm" ExistingPageFiles /t REG_MULTI_SZ /d '\??\D:\pagefile.sys\0\??\E:\pagefile.sys'
probe paging 'D:\pagefile.sys'

# --- Registry backup -----------------------------------------------------------
# The probe runs from a copy in a folder that also holds a planted reg.exe
# (the folder of the program and the current folder, both searched before
# the system folder for a bare "reg.exe"): it must not be the one started.
drivers='HKLM\Software\Microsoft\Windows NT\CurrentVersion\Drivers32'
seed "$drivers" aux /d 'wdmaud.drv'
mkdir -p "$c/TykTemp" "$c/plant"
cp "$probe" "$c/plant/services_probe.exe"
cp "$tool" "$c/plant/reg.exe"
printf 'stale' >"$c/TykTemp/zqagent_backup1.reg"
pushd "$c/plant" >/dev/null || exit 1
PROBE_EXE="$c/plant/services_probe.exe"
probe backup
PROBE_EXE="$probe"
popd >/dev/null || exit 1
check "planted reg.exe not started" [ ! -e "$c/fake_tool_runs.txt" ]
backup="$(iconv -f UTF-16LE -t UTF-8 "$c/TykTemp/zqagent_backup1.reg" 2>/dev/null | tr -d '\r')"
check "backup holds the key" grep -qF '[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\Drivers32]' <<<"$backup"
check "backup holds its values" grep -qF '"aux"="wdmaud.drv"' <<<"$backup"
check "rows of the backups" bash -c 'grep -c "^ROW Saving backup of the registry key = 9$" <<<"$1" | grep -qx 1 &&
  grep -c "^ROW Saving backup of the registry key = 10$" <<<"$1" | grep -qx 2' _ "$PROBE_OUT"

# --- Induc repair --------------------------------------------------------------
# Delphi 4: not installed. 5: infected, no backup, a source the compiler
# refuses, and a file of the user where the old repair put its copy. 6:
# infected with a clean backup. 7: infected, rebuilt from its source.
# delphi VERSION SOURCE_TEXT [BACKUP: clean|infected]: an installation with
# an infected unit, its source, the compiler stand-in and its RootDir.
delphi() {
  python3 - "$c" "$1" "$2" "${3:-}" <<'PY'
import sys, pathlib
c, version, source, backup = pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
line = b'b:=CreateProcess(nil,pchar(e+$"$+d+$pas"$),0,0,false'
def unit(tag, infected):
    body = bytearray((b'{ SysConst unit %s } ' % tag.encode()) * 400)[:6000]
    if infected: body[3000:3000 + len(line)] = line
    return bytes(body)
root = c / f'Delphi{version}'
for folder in ('Lib', 'Bin', 'Source/Rtl/Sys'):
    (root / folder).mkdir(parents=True, exist_ok=True)
(root / 'Lib/SysConst.dcu').write_bytes(unit(f'infected {version}', True))
(root / 'Source/Rtl/Sys/SysConst.pas').write_bytes(source.encode().replace(b'@LINE@', line))
if backup:
    (root / 'Lib/SysConst.bak').write_bytes(unit(f'backup {version}', backup == 'infected'))
PY
  cp "$tool" "$c/Delphi$1/Bin/Dcc32.exe"
  seed "HKLM\\Software\\Borland\\Delphi\\$1.0" RootDir /d "C:\\Delphi$1"
}
delphi 5 'unit SysConst; { FAIL_COMPILE }'
printf 'a file of the user' >"$c/Delphi5/Lib/SysConst.pas"
delphi 6 'unit SysConst; { six }' clean
delphi 7 'unit SysConst; { seven }'
cp "$c/Delphi6/Lib/SysConst.bak" "$prefix/backup6"
cp "$c/Delphi5/Lib/SysConst.dcu" "$prefix/unit5"
probe induc
rows="$(grep '^ROW' <<<"$PROBE_OUT")"
expected_rows='ROW Verifying installation of Delphi 4.0 ... = 14
ROW Verifying installation of Delphi 5.0 ... (compiler failed) = 6
ROW Verifying installation of Delphi 6.0 ... = 7
ROW Protecting Delphi installation ... = 0
ROW Verifying installation of Delphi 7.0 ... = 7
ROW Protecting Delphi installation ... = 0'
check "Induc rows" [ "$rows" = "$expected_rows" ]
[ "$rows" = "$expected_rows" ] || echo "$rows"
check "unit 6 is the backup" cmp -s "$prefix/backup6" "$c/Delphi6/Lib/SysConst.dcu"
check "backup 6 moved, not copied" [ ! -e "$c/Delphi6/Lib/SysConst.bak" ]
check "unit 7 rebuilt by the compiler" bash -c 'head -c 24 "$1" | grep -qF "unit SysConst; { seven }"' _ "$c/Delphi7/Lib/SysConst.dcu"
check "unit 5 left as it was" cmp -s "$prefix/unit5" "$c/Delphi5/Lib/SysConst.dcu"
check "the user's SysConst.pas kept" [ "$(cat "$c/Delphi5/Lib/SysConst.pas")" = 'a file of the user' ]
check "no work folder left" bash -c '! ls -d "$1"/Delphi*/Lib/~* 2>/dev/null | grep -q .' _ "$c"
check "compiler started for 5 and 7 only" bash -c 'grep -c "Dcc32.exe" "$1" | grep -qx 2' _ "$c/fake_tool_runs.txt"

# A second run: 6 and 7 are clean now; 4 appears with an infected backup,
# which is not used (the unit is rebuilt); 5's compiler now succeeds but
# builds an infected unit, which must not replace the old one.
delphi 4 'unit SysConst; { four }' infected
cp "$c/Delphi4/Lib/SysConst.bak" "$prefix/backup4"
printf 'unit SysConst; { b:=CreateProcess(nil,pchar(e+$"$+d+$pas"$),0,0,false }' \
  >"$c/Delphi5/Source/Rtl/Sys/SysConst.pas"
probe induc
rows="$(grep '^ROW' <<<"$PROBE_OUT")"
expected_rows='ROW Verifying installation of Delphi 4.0 ... = 7
ROW Protecting Delphi installation ... = 0
ROW Verifying installation of Delphi 5.0 ... (build infected) = 6
ROW Verifying installation of Delphi 6.0 ... = 0
ROW Verifying installation of Delphi 7.0 ... = 0'
check "Induc rows of the second run" [ "$rows" = "$expected_rows" ]
[ "$rows" = "$expected_rows" ] || echo "$rows"
check "unit 4 rebuilt, not taken from its infected backup" \
  bash -c 'head -c 23 "$1" | grep -qF "unit SysConst; { four }"' _ "$c/Delphi4/Lib/SysConst.dcu"
check "infected backup 4 left" cmp -s "$prefix/backup4" "$c/Delphi4/Lib/SysConst.bak"
check "unit 5 not replaced by an infected build" cmp -s "$prefix/unit5" "$c/Delphi5/Lib/SysConst.dcu"
check "compiler started for 4 and 5" bash -c 'grep -c "Dcc32.exe" "$1" | grep -qx 4' _ "$c/fake_tool_runs.txt"
check "no work folder left after the second run" bash -c '! ls -d "$1"/Delphi*/Lib/~* 2>/dev/null | grep -q .' _ "$c"

echo "$failures failure(s)"
if ((failures == 0)); then
  finish
  trap - EXIT
  rm -rf "$prefix"
  exit 0
fi
exit 1
