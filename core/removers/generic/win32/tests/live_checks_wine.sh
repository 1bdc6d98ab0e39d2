#!/usr/bin/env bash
# The live-system checks under Wine, in one fresh prefix without drive z:.
# Stand-in victims (live_victim.cpp) hold the named objects a family uses;
# dropped files are synthetic (the bytes the checks identify), registry
# values are seeded with Wine's reg.exe; the probe (live_probe.cpp) runs the
# checks by family name. Results are read back from the probe's output, the
# victims' exit codes, reg.exe and the prefix's files.
#
#   live_checks_wine.sh --loader WINE64 --server WINESERVER --prefix DIR
#       --template DIR --probe live_probe.exe --victim live_victim.exe
#       --psapi psapi.dll
# Exit code 77: the run cannot happen on this host (reason printed).
set -uo pipefail

loader="" server="" prefix="" template="" probe="" victim="" psapi=""
while (($#)); do
  case "$1" in
    --loader) loader="$2"; shift 2 ;;
    --server) server="$2"; shift 2 ;;
    --prefix) prefix="$2"; shift 2 ;;
    --template) template="$2"; shift 2 ;;
    --probe) probe="$2"; shift 2 ;;
    --victim) victim="$2"; shift 2 ;;
    --psapi) psapi="$2"; shift 2 ;;
    *) echo "live_checks_wine: unknown option $1" >&2; exit 2 ;;
  esac
done
here="$(cd "$(dirname "$0")" && pwd)"
scripts="$here/../../../../../scripts"

. "$scripts/wine_test_session.sh"
# Nothing of the host's file system is reachable from the prefix.
rm -f "$prefix/dosdevices/z:"
c="$prefix/drive_c"
victims=()
finish() {
  touch "$c/stop" 2>/dev/null
  for pid in "${victims[@]}"; do timeout 20 tail --pid="$pid" -f /dev/null; done
  [ -n "$server" ] && { "$server" -k 2>/dev/null; timeout 30 "$server" -w 2>/dev/null; }
}
trap finish EXIT

PROBE_EXE="$probe"
# Runs checks by name; PROBE_OUT holds "<family> <result>" lines.
probe() {
  PROBE_OUT="$(W "$PROBE_EXE" "$@" 2>"$prefix/probe.err" | tr -d '\r')"
  local rc=$?
  echo "$PROBE_OUT"
  ((rc == 0)) || fail "probe $* (exit code $rc)"
}
result() { sed -n "s/^$1 //p" <<<"$PROBE_OUT"; }
value() { W reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^    $2    REG_[A-Z_]*    //p"; }
# Starts a victim from a Windows path through the launcher, which writes the
# victim's exit code into C:\<ready>.exit; its ready file is waited for
# (10 s). VICTIM_PID: the launcher's loader process.
start_victim() {
  local exe="$1" ready="$2"; shift 2
  rm -f "$c/$ready" "$c/$ready.exit"
  timeout -k 5 100 "$loader" 'C:\victim.exe' launch "C:\\$ready.exit" "$exe" "C:\\$ready" 'C:\stop' "$@" \
    >/dev/null 2>&1 &
  VICTIM_PID=$!
  victims+=("$VICTIM_PID")
  for _ in $(seq 200); do [ -f "$c/$ready" ] && return 0; sleep 0.05; done
  fail "victim $exe did not start"
}
# The victim's exit code in EXIT_CODE, once its launcher has ended (at most
# 20 s).
ended() {
  timeout 20 tail --pid="$1" -f /dev/null
  EXIT_CODE="$(tr -d '\r\n' <"$c/$2.exit" 2>/dev/null)"
}

cp "$victim" "$c/victim.exe"
# Drive z: is gone: the runs start in a folder of drive c:.
cd "$c" || exit 1
active=0x100001
run='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'

# --- A clean system: every check answers 0 ------------------------------------
probe all
check "clean system: every check answers 0" bash -c '[ "$(grep -c " 0$" <<<"$1")" = 15 ]' _ "$PROBE_OUT"

# --- Named objects of running victims -------------------------------------------
start_victim 'C:\victim.exe' ready_objects m:gaelicum e:DELPHI m:Op1mutx9 e:VevT 'm:PNP#DMUTEX#1#DL5'
objects_pid=$VICTIM_PID
probe Gaelicum Hezhi Sality Virut Alman
for family in Gaelicum Hezhi Sality Virut Alman; do
  check "$family finds its named object" [ "$(result $family)" = $active ]
done
check "a victim found by its objects is left running" [ ! -e "$c/ready_objects.exit" ]

# --- The backdoor's module in the program's own memory, read through checked reads ---------
probe map-module BDG3SVX
check "BDG3SVX finds its module's entry code" [ "$(result BDG3SVX)" = $active ]
probe map-crafted-module BDG3SVX
check "BDG3SVX reads a crafted header without a fault" [ "$(result BDG3SVX)" = 0 ]

# --- Vampiro: the program its Run value names, and no other of its name -------------
mkdir -p "$c/tools"
cp "$victim" "$c/windows/vampiro.exe"
cp "$victim" "$c/tools/vampiro.exe"
start_victim 'C:\windows\vampiro.exe' ready_vampiro
vampiro_pid=$VICTIM_PID
start_victim 'C:\tools\vampiro.exe' ready_clean
clean_pid=$VICTIM_PID
seed "$run" Vampiro /d 'C:\windows\vampiro.exe'
probe Vampiro
check "Vampiro answers 0 once cleaned" [ "$(result Vampiro)" = 0 ]
ended "$vampiro_pid" ready_vampiro
check "Vampiro's program ended with exit code 3 ($EXIT_CODE)" [ "$EXIT_CODE" = 3 ]
check "Vampiro's program deleted" [ ! -e "$c/windows/vampiro.exe" ]
check "Vampiro's Run value deleted" [ -z "$(value "$run" Vampiro)" ]
check "a clean program of the same name keeps running" [ ! -e "$c/ready_clean.exit" ]
check "a clean program of the same name keeps its file" [ -f "$c/tools/vampiro.exe" ]

# --- Luder: the process whose entry code is the worm's; Mabezat: by content ----------
cp "$victim" "$c/worm.exe"
cp "$victim" "$c/wormdll.exe"
cp "$victim" "$c/tazebama.dl_"
start_victim 'C:\worm.exe' ready_worm x:entry
worm_pid=$VICTIM_PID
start_victim 'C:\wormdll.exe' ready_wormdll x:entry x:dll
wormdll_pid=$VICTIM_PID
start_victim 'C:\tazebama.dl_' ready_tazebama
tazebama_pid=$VICTIM_PID
probe Luder Mabezat
check "Luder answers 0 once its process ended" [ "$(result Luder)" = 0 ]
check "Mabezat answers 0" [ "$(result Mabezat)" = 0 ]
check "a tazebama.dl_ that is not Mabezat's keeps running" [ ! -e "$c/ready_tazebama.exit" ]
ended "$worm_pid" ready_worm
check "the process running the worm's entry code ended with exit code 3 ($EXIT_CODE)" [ "$EXIT_CODE" = 3 ]
# Run again with the worm gone: the DLL-marked image would be next.
probe Luder
sleep 0.5
check "an image marked a DLL is not taken for the worm" [ ! -e "$c/ready_wormdll.exit" ]

# --- Slugin: its DLL by content, its local file only when empty, each said -------------
# Writes Slugin's DLL, and its local file with the given text.
slugin_files() {
  python3 - "$c/windows" "$1" <<'PY'
import sys
text = bytes.fromhex("656C702E646C6C0077733268656C702E646C6C0025733A25733A257300000000504F53543A2573004745543A2573"
                     "000025733A25733A25733A25733A61757468")
dll = bytearray(0x1B000)
dll[86384:86384 + len(text)] = text
open(sys.argv[1] + "/ws2help.dll", "wb").write(dll)
open(sys.argv[1] + "/explorer.exe.local", "wb").write(sys.argv[2].encode())
PY
}
said() { grep -qixF "report $1 $2" <<<"$PROBE_OUT"; }
slugin_files ""
probe Slugin
check "Slugin answers 0 once cleaned" [ "$(result Slugin)" = 0 ]
check "Slugin's DLL deleted" [ ! -e "$c/windows/ws2help.dll" ]
check "Slugin's local file deleted" [ ! -e "$c/windows/explorer.exe.local" ]
check "Slugin says it deleted its DLL" said 12 'C:\windows\ws2help.dll'
check "Slugin says it deleted its local file" said 12 'C:\windows\explorer.exe.local'
slugin_files "plain text"
probe Slugin
check "Slugin leaves a local file with text of its own" [ -f "$c/windows/explorer.exe.local" ]
check "Slugin deletes its DLL beside it" [ ! -e "$c/windows/ws2help.dll" ]
check "Slugin says nothing of the file it left" bash -c '! grep -qi "explorer.exe.local" <<<"$1"' _ "$PROBE_OUT"
rm -f "$c/windows/explorer.exe.local"
mkdir -p "$c/windows/explorer.exe.local"
head -c 4096 /dev/zero >"$c/windows/ws2help.dll"
probe Slugin
check "Slugin leaves a clean ws2help.dll" [ -f "$c/windows/ws2help.dll" ]
check "Slugin leaves a folder named like its local file" [ -d "$c/windows/explorer.exe.local" ]
rm -rf "$c/windows/explorer.exe.local" "$c/windows/ws2help.dll"

# --- PEPatch.X: two patched programs in consecutive Run values, both in one pass -------
# The patches carry the tests' own download address, which the check knows
# only from its setting.
address='http://goat-patch.test/downloads/payload.exe'
python3 - "$c" "$address" <<'PY'
import struct, sys
patch = bytearray(0x800)
patch[0:2] = b"MZ"
struct.pack_into("<I", patch, 0x3C, 12)
struct.pack_into("<I", patch, 12 + 40, 340)
patch[0x200:0x220] = b"ToFileA\0" + sys.argv[2].encode()[:24]
for name in ("a.exe", "b.exe"):
    open(sys.argv[1] + "/" + name, "wb").write(patch)
PY
printf '%s\r\n' "$address" >"$c/pepatchx-address.txt"
seed "$run" PatchA /d 'C:\a.exe'
seed "$run" PatchB /d 'C:\b.exe'
seed "$run" Clean /d 'C:\victim.exe'
probe PEPatchX
check "PEPatch.X without its setting finds nothing" [ "$(result PEPatchX)" = 0 ]
check "PEPatch.X without its setting keeps the values" [ -n "$(value "$run" PatchA)" ]
export PURGIX_PEPATCHX_ADDRESS='C:\pepatchx-address.txt'
probe PEPatchX
unset PURGIX_PEPATCHX_ADDRESS
check "PEPatch.X reports the patched programs" [ "$(result PEPatchX)" = $active ]
check "PEPatch.X removes both Run values" [ -z "$(value "$run" PatchA)$(value "$run" PatchB)" ]
check "PEPatch.X leaves a clean program's value" [ "$(value "$run" Clean)" = 'C:\victim.exe' ]
pending="$(W reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' /v PendingFileRenameOperations 2>/dev/null | tr -d '\r')"
check "PEPatch.X schedules both programs for deletion" bash -c 'grep -qi "a.exe" <<<"$1" && grep -qi "b.exe" <<<"$1"' _ "$pending"

# --- Parite: a value naming a clean file removes the value, not the file ----------------
explorer='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer'
seed "$explorer" PINF /d '1*C:\victim.exe'
probe Parite
check "Parite answers 0" [ "$(result Parite)" = 0 ]
check "Parite keeps a clean file its value names" [ -f "$c/victim.exe" ]
check "Parite removes its value" [ -z "$(value "$explorer" PINF)" ]
check "Parite says it removed its value" said 12 'HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Explorer\PINF'
check "Parite says nothing of the file it kept" bash -c '! grep -qi "victim.exe" <<<"$1"' _ "$PROBE_OUT"

# --- The process walks load no psapi.dll planted beside the program ----------------------
mkdir -p "$c/planted"
cp "$probe" "$c/planted/live_probe.exe"
cp "$psapi" "$c/planted/psapi.dll"
PROBE_EXE='C:\planted\live_probe.exe'
probe Luder Mabezat Downadup
check "process walks answer 0 with a planted psapi.dll" \
  [ "$(result Luder) $(result Mabezat) $(result Downadup)" = "0 0 0" ]
check "the planted psapi.dll was not loaded" [ ! -e "$c/planted/psapi.dll.loaded" ]
PROBE_EXE="$probe"

# --- The victims end by themselves ------------------------------------------------------
touch "$c/stop"
ended "$objects_pid" ready_objects
check "the object victim ends by itself" [ "$EXIT_CODE" = 0 ]
ended "$clean_pid" ready_clean
check "the clean program ends by itself" [ "$EXIT_CODE" = 0 ]
for name in wormdll tazebama; do
  pid_var="${name}_pid"
  ended "${!pid_var}" "ready_$name"
  check "the $name victim ends by itself" [ "$EXIT_CODE" = 0 ]
done

echo "END $failures failure(s)"
((failures == 0))
