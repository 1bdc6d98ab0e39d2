# The start of a Wine test run over one fresh 64-bit prefix, sourced by the
# Win32 program's Wine test scripts once their options are read: it needs
# $loader, $server, $prefix, $template and $scripts (this folder). It skips
# the run (exit 77) without a loader that runs here, makes the prefix, keeps
# one server up for the whole run (the script's `finish` ends it), and
# defines the PASS/FAIL reporting (`failures` counts the FAIL lines), W,
# the loader under a time limit, and seed, a registry value the run needs.

. "$scripts/wine_prefix.sh"
wine_skip_without_loader "$loader"

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset WINELOADER
[ -n "$server" ] && export WINESERVER="$server"
wine_fresh_prefix "$prefix" "$loader" "$server" "$template" || exit 1
[ -n "$server" ] && "$server" -p 2>/dev/null

failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
pass() { echo "PASS $*"; }
check() { local name="$1"; shift; if "$@"; then pass "$name"; else fail "$name"; fi; }
W() { timeout -k 5 120 "$loader" "$@"; }
# Adds a registry value with Wine's reg.exe and checks that it is there,
# trying again where reg.exe failed (it can, on a loaded host): a value the
# run needs that was never written would be reported as the program's
# fault. Arguments: the key, the value's name, then reg add's options for
# its type and data.
seed() {
  local key="$1" name="$2"
  shift 2
  for _ in 1 2 3; do
    W reg add "$key" /v "$name" "$@" /f >/dev/null 2>&1 &&
      W reg query "$key" /v "$name" >/dev/null 2>&1 && return 0
  done
  fail "registry value $name written for the run"
  return 1
}
