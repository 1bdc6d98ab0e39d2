# Sourced by the Wine test scripts that open windows (after wine_prefix.sh):
# starts a virtual display for the run and ends it, with the run's Wine
# server, when the script exits.
#
#   wine_start_display NAME
#
# needs $prefix (the run's folder) and $server (Wine's server, may be
# empty); NAME names the script in its error message. Xvfb takes the first
# free display number and writes it to descriptor 3 once it takes clients (a
# program started before that could not open its windows); DISPLAY is set
# to it. Returns 1, with Xvfb's log printed, when no display came up.
wine_start_display() {
  local name="$1"
  mkdir -p "$prefix/fb"
  : >"$prefix/display.ready"
  Xvfb -screen 0 1024x768x24 -fbdir "$prefix/fb" -nolisten tcp -nolisten unix -displayfd 3 \
    3>"$prefix/display.ready" >"$prefix/xvfb.log" 2>&1 &
  wine_display_pid=$!
  wine_on_exit wine_stop_display
  for _ in $(seq 600); do
    [ -s "$prefix/display.ready" ] && break
    sleep 0.1
  done
  if [ ! -s "$prefix/display.ready" ]; then
    echo "$name: the virtual display did not start:"
    cat "$prefix/xvfb.log"
    return 1
  fi
  export DISPLAY=":$(head -n 1 "$prefix/display.ready")"
}

wine_stop_display() {
  # The programs on the display first, then the display.
  wine_end_server
  kill "$wine_display_pid" 2>/dev/null
  wait "$wine_display_pid" 2>/dev/null
}
