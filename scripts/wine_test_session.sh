# The start of a Wine test run over one fresh 64-bit prefix, sourced by the
# Win32 program's Wine test scripts once their options are read: it needs
# $loader, $server, $prefix, $template and $scripts (this folder). It skips
# the run (exit 77) without a loader that runs here, makes the prefix, keeps
# one server up for the whole run (the script's `finish` ends it), and
# defines the PASS/FAIL reporting (`failures` counts the FAIL lines) and W,
# the loader under a time limit.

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
