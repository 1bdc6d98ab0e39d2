#!/usr/bin/env bash
# Sets up, builds, creates a small demo Windows tree and runs the boot-time
# remover over it as Windows would at start-up: a boot script beside the
# program asks to scan drive C and log to C:\<short name>.log. Prints the
# console as a user sees it, the log it wrote, the program's exit code, and
# the Session Manager's BootExecute value before and after the run (the
# program removes its own entry). No keyboard is attached, so the closing
# countdown is skipped. The runs' state folder is build/demo/state.
#
#   scripts/demo.sh            the Win32/Virut remover (zqvirut) over clean files
#   scripts/demo.sh zqslugin   a family's remover over a tree holding that
#                              family's infected files, made from goat
#                              programs built by the mingw-w64 compilers (the
#                              families: build/release/purgix_demo_tree
#                              --families, every family with a test tree)
#
# The previous demo tree (build/demo) is replaced only once the new one has
# been built; a family without infected demo files is refused before that.
set -euo pipefail
cd "$(dirname "$0")/.."

family="${1:-}"
[[ "$family" == zqvirut ]] && family=""

# The clean-files demo needs neither Wine nor the cross compilers; a family's
# demo needs the compilers for its goat programs, once the family is known.
bash scripts/setup.sh --demo
cmake --preset release >/dev/null
targets=(PurgixBoot purgix_demo_tree)
echo "== Building ${targets[*]} (the first build compiles the CPU emulator and the emulated machine, about ten CPU-minutes; later builds take seconds)"
cmake --build --preset release -j "$(nproc)" --target "${targets[@]}"

if [[ -n "$family" ]]; then
  # The families the demo tree program makes infected files for (the
  # remover table's rows with a test tree layout); zqvirut's demo is the
  # clean-files one.
  families=()
  while IFS= read -r name; do
    [[ "$name" != zqvirut ]] && families+=("$name")
  done < <(./build/release/purgix_demo_tree --families)
  if [[ " ${families[*]} " != *" $family "* ]]; then
    echo "demo.sh: no infected demo files are made for '$family'." >&2
    echo "Families with infected demo files: ${families[*]} (or no name: zqvirut over clean files)." >&2
    exit 2
  fi
  bash scripts/setup.sh --demo-families
  echo "== Building family_goats"
  cmake --build --preset release -j "$(nproc)" --target family_goats
fi

demo=build/demo
short="${family:-zqvirut}"
rm -rf "$demo.new"
if [[ -n "$family" ]]; then
  ./build/release/purgix_demo_tree "$demo.new" ./build/release/PurgixBoot "$family" ./build/release/family_goats
else
  ./build/release/purgix_demo_tree "$demo.new" ./build/release/PurgixBoot zqvirut
fi
rm -rf "$demo"
mv "$demo.new" "$demo"
export PURGIX_DRIVE_C="$PWD/$demo/c"
# The demo's runs keep their journals and run registrations beside its tree,
# not in the user's own state folder: a demo that was stopped mid-repair
# leaves nothing that later runs over real drives would report.
mkdir -p -m 700 "$demo/state"
export XDG_STATE_HOME="$PWD/$demo/state"
# PEPatch.X tells its files by a setting, the address its patches download
# from: the demo tree's patches carry the tests' own.
if [[ -f "$demo/pepatchx-address.txt" ]]; then
  export PURGIX_PEPATCHX_ADDRESS="$PWD/$demo/pepatchx-address.txt"
  echo "== PURGIX_PEPATCHX_ADDRESS names the download address the demo's patches carry: $(cat "$PURGIX_PEPATCHX_ADDRESS")"
fi
hive="$PURGIX_DRIVE_C/Windows/System32/config/SYSTEM"
show_boot_execute() {
  hivexget "$hive" 'ControlSet001\Control\Session Manager' BootExecute | sed 's/^/    /'
}

echo "== BootExecute before the run:"
show_boot_execute
echo "== Console:"
status=0
"$PURGIX_DRIVE_C/Windows/System32/$short.nt" </dev/null || status=$?
case "$status" in
  0) meaning="nothing found" ;;
  1) meaning="infections found" ;;
  *) meaning="an error, or the run was stopped" ;;
esac
echo "== Exit code: $status ($meaning)"
echo "== Log C:\\$short.log:"
tr -d '\r' < "$PURGIX_DRIVE_C/$short.log"
echo "== BootExecute after the run:"
show_boot_execute
