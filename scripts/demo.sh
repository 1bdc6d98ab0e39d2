#!/usr/bin/env bash
# Sets up, builds, creates a small demo Windows tree and runs the boot-time
# remover over it as Windows would at start-up: a boot script beside the
# program asks to scan drive C and log to C:\<short name>.log. Prints the
# console as a user sees it, the log it wrote, and the Session Manager's
# BootExecute value before and after the run (the program removes its own
# entry). No keyboard is attached, so the closing countdown is skipped.
#
#   scripts/demo.sh            the Win32/Virut remover (zqvirut) over clean files
#   scripts/demo.sh zqslugin   a family's remover over a tree holding that
#                              family's infected files (zqslugin, zqbeast,
#                              zqdndup, zqpatchx, zqbg3svx), made from goat
#                              programs built by the mingw-w64 compilers
set -euo pipefail
cd "$(dirname "$0")/.."

family="${1:-}"
bash scripts/setup.sh
cmake --preset release >/dev/null
targets=(PurgixBoot purgix_demo_tree)
[[ -n "$family" ]] && targets+=(family_goats)
cmake --build --preset release -j "$(nproc)" --target "${targets[@]}" >/dev/null

demo=build/demo
rm -rf "$demo"
short="${family:-zqvirut}"
if [[ -n "$family" ]]; then
  ./build/release/purgix_demo_tree "$demo" ./build/release/PurgixBoot "$family" ./build/release/family_goats
else
  ./build/release/purgix_demo_tree "$demo" ./build/release/PurgixBoot zqvirut
fi
export PURGIX_DRIVE_C="$PWD/$demo/c"
hive="$PURGIX_DRIVE_C/Windows/System32/config/SYSTEM"
show_boot_execute() {
  hivexget "$hive" 'ControlSet001\Control\Session Manager' BootExecute | sed 's/^/    /'
}

echo "== BootExecute before the run:"
show_boot_execute
echo "== Console:"
"$PURGIX_DRIVE_C/Windows/System32/$short.nt" </dev/null
echo "== Log C:\\$short.log:"
tr -d '\r' < "$PURGIX_DRIVE_C/$short.log"
echo "== BootExecute after the run:"
show_boot_execute
