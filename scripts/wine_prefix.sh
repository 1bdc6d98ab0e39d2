# Sourced by the Wine test scripts: skips a run that has no usable Wine loader
# and makes a fresh Wine prefix for one run.
#
#   wine_fresh_prefix PREFIX LOADER SERVER [TEMPLATE]
#
# Run as a command it does the same, for build steps and tests that run
# Wine themselves:
#
#   wine_prefix.sh --fresh PREFIX LOADER SERVER [TEMPLATE]
#
# PREFIX is removed and made anew. Without TEMPLATE the prefix is
# initialised by Wine itself (wineboot --init, some 15 s). With TEMPLATE one
# initialised prefix is kept there (made once, under a lock, and made again
# when the Wine loader or its version changes) and each run's prefix is a
# copy of it: the system's program files (DLLs, programs, drivers), which
# Wine only reads, are hard links to the template's, everything else
# (registry files, .ini files, manifests, the user's folders) is copied, so a
# run can change nothing of the template. A template serves one loader; the
# build trees of a checkout share theirs (build/wine-templates/), so Wine
# initialises a prefix once per loader, not once per run. The template is
# made for the loader's architecture (win32 for the 32-bit loader `wine`)
# without Mono, Gecko and menu entries, whoever makes it; the runs'
# WINEDLLOVERRIDES are their own. Its windows are not left to a window
# manager: the tests' virtual displays run none, and Wine would wait two
# seconds for one at every window it hides or closes.
# wine_skip_without_loader LOADER: ends the run with exit code 77 (skipped,
# the reason printed) when LOADER is missing or cannot start on this host.
wine_skip_without_loader() {
  local loader="$1"
  if [ -z "$loader" ] || [ ! -x "$loader" ]; then
    echo "SKIP: no Wine loader for this target (${loader:-none}); run scripts/setup.sh"
    exit 77
  fi
  # The 32-bit loader is a 32-bit Linux program: some kernels cannot start those.
  if ! "$loader" --version >/dev/null 2>&1; then
    echo "SKIP: this host cannot start Wine's loader $loader" \
         "(a kernel without 32-bit program support cannot run 32-bit Windows programs)"
    exit 77
  fi
}

# wine_end_server: ends the Wine server of $WINEPREFIX and every Wine
# process of that prefix (wineserver -k), then waits until the server is
# gone (-w). Run while the prefix still exists: without its folder the
# server cannot be reached and would keep running (with the descriptors the
# test command handed down). Does nothing without a prefix folder.
wine_end_server() {
  [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ] || return 0
  local server="${WINESERVER:-wineserver}"
  command -v "$server" >/dev/null 2>&1 || return 0
  timeout 30 "$server" -k >/dev/null 2>&1
  timeout 30 "$server" -w >/dev/null 2>&1
  return 0
}

# wine_on_exit HOOK: runs the function HOOK when the script exits, however
# it exits (an end, `exit`, an error, a signal), after the hooks added
# before it. The first call also ends the prefix's Wine server last of all.
wine_exit_hooks=()
wine_run_exit_hooks() {
  local hook
  for hook in "${wine_exit_hooks[@]}"; do "$hook"; done
  wine_end_server
}
wine_on_exit() {
  wine_exit_hooks+=("$1")
  trap wine_run_exit_hooks EXIT
  trap 'exit 143' TERM
  trap 'exit 130' INT
}

wine_fresh_prefix() {
  local prefix="$1" loader="$2" server="$3" template="${4:-}"
  rm -rf "$prefix"
  if [ -z "$template" ]; then
    mkdir -p "$prefix"
    WINEPREFIX="$prefix" WINEDEBUG=-all timeout 180 "$loader" wineboot --init >/dev/null 2>&1
    return
  fi
  local stamp
  stamp="$("$loader" --version 2>&1) $loader unmanaged"
  mkdir -p "$(dirname "$template")" "$(dirname "$prefix")"
  (
    flock -x 9
    if [ ! -f "$template/.purgix-template" ] ||
       [ "$(cat "$template/.purgix-template")" != "$stamp" ]; then
      rm -rf "$template" "$template.new"
      mkdir -p "$template.new"
      # No display, and the loader's own architecture: the template is the
      # same whichever run makes it.
      local arch=win64
      [ "$(basename "$loader")" = wine ] && arch=win32
      if ! env -u DISPLAY WINEPREFIX="$template.new" WINEDEBUG=-all WINEARCH="$arch" \
             WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=" \
             timeout 180 "$loader" wineboot --init >/dev/null 2>&1; then
        rm -rf "$template.new"
        mkdir -p "$prefix"
        echo "wine_prefix: wineboot --init failed; the run initialises its own prefix" >&2
        WINEPREFIX="$prefix" WINEDEBUG=-all timeout 180 "$loader" wineboot --init >/dev/null 2>&1
        exit 0
      fi
      env -u DISPLAY WINEPREFIX="$template.new" WINEDEBUG=-all \
        timeout 60 "$loader" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
      # The registry reaches its files when the server ends.
      if [ -n "$server" ]; then
        WINEPREFIX="$template.new" timeout 60 "$server" -w || WINEPREFIX="$template.new" "$server" -k
      fi
      printf '%s' "$stamp" >"$template.new/.purgix-template"
      mv "$template.new" "$template"
    fi
    cp -al "$template" "$prefix"
    find "$prefix" -type f -links +1 \
      \! \( -iname '*.dll' -o -iname '*.exe' -o -iname '*.drv' -o -iname '*.sys' \
            -o -iname '*.ocx' -o -iname '*.cpl' -o -iname '*.acm' -o -iname '*.ax' \
            -o -iname '*.tlb' -o -iname '*.ds' -o -iname '*.vxd' -o -iname '*.com' \
            -o -iname '*.msstyles' -o -iname '*.nls' \) \
      -exec sh -c 'for f; do cp -p "$f" "$f.copy" && mv -f "$f.copy" "$f"; done' sh {} +
  ) 9>"$template.lock"
}

# wine_skip_without_gui_builds LINUX DEMO_TREE GOATS WHAT: ends the run with
# exit code 77 (skipped, the reason printed) when there is no Xvfb for the
# Win32 program's windows, or no Linux release build of PurgixBoot,
# purgix_demo_tree and family_goats (WHAT: what the run needs them for).
wine_skip_without_gui_builds() {
  local linux="$1" demo_tree="$2" goats="$3" what="$4"
  if ! command -v Xvfb >/dev/null; then
    echo "SKIP: no Xvfb; run scripts/setup.sh"; exit 77
  fi
  for f in "$linux" "$demo_tree" "$goats/goat_x86.exe"; do
    if [ ! -e "$f" ]; then
      echo "SKIP: no $f to $what (build PurgixBoot, purgix_demo_tree and family_goats in the release preset)"
      exit 77
    fi
  done
}

# wine_fresh_run RUN LOADER SERVER [TEMPLATE]: the run's folder RUN made anew,
# with a fresh prefix in RUN/wine exported as WINEPREFIX and the settings of
# the test runs (no debug output; no Mono, Gecko or menu entries; the given
# server); drive_c is set to its drive C, and the Linux program's state
# folder to RUN/state. The prefix's Wine server and programs are ended when
# the script exits.
wine_fresh_run() {
  rm -rf "$1"
  mkdir -p "$1"
  export WINEPREFIX="$1/wine" WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
  export WINESERVER="$3"
  unset WINELOADER
  wine_on_exit true
  wine_fresh_prefix "$WINEPREFIX" "$2" "$3" "${4:-}"
  drive_c="$WINEPREFIX/drive_c"
  wine_own_state_folder "$1"
}

# wine_own_state_folder RUN: the Linux program's runs of this test keep their
# journals and run registrations in RUN/state, never in the user's real
# state folder (where a killed run's journal would be reported by every
# later run on the machine).
wine_own_state_folder() {
  mkdir -p -m 700 "$1/state"
  export XDG_STATE_HOME="$1/state"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  if [ "${1:-}" != --fresh ] || (($# < 4)); then
    echo "usage: wine_prefix.sh --fresh PREFIX LOADER SERVER [TEMPLATE]" >&2
    exit 2
  fi
  shift
  wine_fresh_prefix "$@"
fi
