#!/usr/bin/env bash
# Sets up, builds, creates a small demo Windows tree and runs the boot-time
# remover over it as the Win32/Virut remover (zqvirut), as Windows would at
# start-up: a boot script beside the program asks to scan drive C and log to
# C:\zqvirut.log. Prints the console as a user sees it, the log it wrote, and
# the Session Manager's BootExecute value before and after the run (the
# program removes its own entry). No keyboard is attached, so the closing
# countdown is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target PurgixBoot purgix_demo_tree >/dev/null

demo=build/demo
rm -rf "$demo"
./build/release/purgix_demo_tree "$demo" ./build/release/PurgixBoot zqvirut
export PURGIX_DRIVE_C="$PWD/$demo/c"
hive="$PURGIX_DRIVE_C/Windows/System32/config/SYSTEM"
show_boot_execute() {
  hivexget "$hive" 'ControlSet001\Control\Session Manager' BootExecute | sed 's/^/    /'
}

echo "== BootExecute before the run:"
show_boot_execute
echo "== Console:"
"$PURGIX_DRIVE_C/Windows/System32/zqvirut.nt" </dev/null
echo "== Log C:\\zqvirut.log:"
tr -d '\r' < "$PURGIX_DRIVE_C/zqvirut.log"
echo "== BootExecute after the run:"
show_boot_execute
