#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine in a prefix of its own and
# judges the run by what the program wrote, never by Wine's exit code alone.
#
#   wine_run.sh --loader WINE --server WINESERVER --prefix DIR [--timeout S]
#               [--template DIR] [--gtest] [--stdout FILE] [--stderr FILE]
#               [--env NAME=VALUE]... -- PROGRAM [ARG...]
#
# The prefix folder is made afresh (removed first; a copy of the initialised
# prefix kept in the --template folder, see wine_prefix.sh), Wine's own debug output
# is off, no network is used, and the prefix's Wine server and programs are
# ended when the run ends (wineserver -k, then -w). With --gtest the run passes only
# when GoogleTest reported that all its tests passed. Exit code 77 means the
# run could not happen on this host (the reason is printed): CTest counts it
# as skipped.
set -uo pipefail

loader="" server="" prefix="" template="" timeout_s=300 gtest=0 out_file="" err_file=""
extra_env=()
while (($#)); do
  case "$1" in
    --loader) loader="$2"; shift 2 ;;
    --server) server="$2"; shift 2 ;;
    --prefix) prefix="$2"; shift 2 ;;
    --template) template="$2"; shift 2 ;;
    --timeout) timeout_s="$2"; shift 2 ;;
    --gtest) gtest=1; shift ;;
    --stdout) out_file="$2"; shift 2 ;;
    --stderr) err_file="$2"; shift 2 ;;
    --env) extra_env+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) echo "wine_run: unknown option $1" >&2; exit 2 ;;
  esac
done
if (($# == 0)) || [ -z "$prefix" ]; then
  echo "wine_run: need --prefix and a program" >&2
  exit 2
fi

. "$(dirname "$0")/wine_prefix.sh"
wine_skip_without_loader "$loader"

export WINEPREFIX="$prefix"
export WINEDEBUG="${WINEDEBUG_OVERRIDE:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
export WINEARCH=win64
[ "$(basename "$loader")" = wine ] && export WINEARCH=win32
unset WINELOADER WINESERVER
if [ -n "$server" ]; then export WINESERVER="$server"; fi
for kv in "${extra_env[@]}"; do export "${kv?}"; done

[ -n "$out_file" ] || out_file="$prefix/stdout.txt"
[ -n "$err_file" ] || err_file="$prefix/stderr.txt"

finish() {
  # Nothing of this prefix is left running: its server and every Wine
  # process of it end here (and on any other way out of the script).
  wine_end_server
}
wine_on_exit true

# Create the prefix first (its start-up programs run once), then the program.
wine_fresh_prefix "$prefix" "$loader" "$server" "$template"
timeout -k 10 "$timeout_s" "$loader" "$@" >"$out_file" 2>"$err_file"
rc=$?
finish

if ((rc == 124 || rc == 137)); then
  echo "wine_run: timed out after ${timeout_s}s: $*"
  tail -n 50 "$out_file"
  exit 1
fi

if ((gtest)); then
  cat "$out_file"
  if grep -q '^\[  FAILED  \]' "$out_file"; then exit 1; fi
  if ! grep -q '^\[  PASSED  \]' "$out_file"; then
    echo "wine_run: GoogleTest did not report its end (Wine exit code $rc)"
    tail -n 20 "$err_file"
    exit 1
  fi
  exit 0
fi
exit "$rc"
