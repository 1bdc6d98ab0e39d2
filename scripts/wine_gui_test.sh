#!/usr/bin/env bash
# Runs the Win32 program under Wine on a virtual X server (Xvfb) and checks
# what it shows: a probe program in the same Wine prefix finds the main
# dialog and prints its caption and controls, which must equal the
# expected list; a screenshot of the screen is kept as a PNG; then the probe
# closes the dialog and the program must end by itself.
#
#   wine_gui_test.sh --loader WINE --server WINESERVER --prefix DIR
#                    --program Purgix.exe --probe probe.exe --expect FILE
#                    --screenshot OUT.png [--template DIR]
# Exit code 77: the run cannot happen on this host (reason printed).
set -uo pipefail

loader="" server="" prefix="" template="" program="" probe="" expect="" shot=""
while (($#)); do
  case "$1" in
    --loader) loader="$2"; shift 2 ;;
    --server) server="$2"; shift 2 ;;
    --prefix) prefix="$2"; shift 2 ;;
    --template) template="$2"; shift 2 ;;
    --program) program="$2"; shift 2 ;;
    --probe) probe="$2"; shift 2 ;;
    --expect) expect="$2"; shift 2 ;;
    --screenshot) shot="$2"; shift 2 ;;
    *) echo "wine_gui_test: unknown option $1" >&2; exit 2 ;;
  esac
done
here="$(cd "$(dirname "$0")" && pwd)"

if [ -z "$loader" ] || [ ! -x "$loader" ]; then
  echo "SKIP: no Wine loader for this program; run scripts/setup.sh"; exit 77
fi
if ! "$loader" --version >/dev/null 2>&1; then
  echo "SKIP: this host cannot start Wine's loader $loader" \
       "(a kernel without 32-bit program support cannot run 32-bit Windows programs)"
  exit 77
fi
if ! command -v Xvfb >/dev/null; then
  echo "SKIP: no Xvfb; run scripts/setup.sh"; exit 77
fi

export WINEPREFIX="$prefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
export WINESERVER="$server"
unset WINELOADER
# The prefix (see wine_prefix.sh), before the display is up.
. "$here/wine_prefix.sh"
wine_fresh_prefix "$prefix" "$loader" "$server" "$template"
mkdir -p "$prefix/fb"

# A display number of our own: the first free one from a number taken from
# our process id.
display=""
for ((n = 100 + $$ % 400, tries = 0; tries < 100; n++, tries++)); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=$n; break; fi
done
[ -n "$display" ] || { echo "wine_gui_test: no free display"; exit 1; }
Xvfb ":$display" -screen 0 1024x768x24 -fbdir "$prefix/fb" -nolisten tcp -nolisten unix \
  >"$prefix/xvfb.log" 2>&1 &
xvfb=$!
cleanup() {
  timeout 30 "$server" -k 2>/dev/null
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ -e "/tmp/.X$display-lock" ] && [ -e "$prefix/fb/Xvfb_screen0" ] && break
  sleep 0.1
done
export DISPLAY=":$display"

cp "$program" "$prefix/drive_c/Purgix.exe"
cp "$probe" "$prefix/drive_c/probe.exe"
timeout -k 5 120 "$loader" 'C:\Purgix.exe' >"$prefix/program.out" 2>&1 &
prog=$!

status=0
if ! timeout 90 "$loader" 'C:\probe.exe' show Purgix 60000 >"$prefix/probe.out" 2>&1; then
  echo "the main dialog did not show:"; cat "$prefix/probe.out"; status=1
fi
tr -d '\r' <"$prefix/probe.out" >"$prefix/probe.txt"
if ((status == 0)) && ! diff -u "$expect" "$prefix/probe.txt"; then
  echo "the main dialog differs from $expect"; status=1
fi

# Let the dialog paint, then keep the screen.
sleep 2
if [ -n "$shot" ]; then
  mkdir -p "$(dirname "$shot")"
  cp "$prefix/fb/Xvfb_screen0" "$prefix/screen.xwd"
  colours=$(python3 "$here/xwd_to_png.py" "$prefix/screen.xwd" "$shot") || status=1
  echo "screenshot $shot ($colours)"
  # A blank screen has one colour; a drawn dialog has many.
  if [ "${colours#colours }" -lt 4 ] 2>/dev/null; then
    echo "the screenshot shows nothing drawn"; status=1
  fi
fi

timeout 60 "$loader" 'C:\probe.exe' close Purgix 10000 >/dev/null 2>&1
if ! wait "$prog"; then
  echo "the program did not end after its dialog was closed"; status=1
fi
timeout 60 "$server" -w
((status == 0)) && echo "main dialog as expected"
exit $status
