#!/bin/sh
# Runs a command on the display scripts/with-display opened, under openbox, once the window
# manager has taken the screen; the window manager ends with the command. On a loaded machine
# openbox may take many seconds to start: the wait is for the screen, with a deadline far above
# that, and ends at once if openbox does.

# The display must be the one our own server listens on: openbox on another test's display
# would take that test's screen, or end when that server does.
number=${DISPLAY#:}
number=${number%.*}
server=${PELLMOOR_DISPLAY_SERVER_PID:-}
if [ -z "$server" ]; then
  echo "with-window-manager.sh: no display server of our own (run it under scripts/with-display)" >&2
  exit 1
fi
listening=$(awk -v a="@/tmp/.X11-unix/X$number" -v b="/tmp/.X11-unix/X$number" \
  '$6 == "01" && ($8 == a || $8 == b) { print "socket:[" $7 "]" }' /proc/net/unix)
held=no
for socket in $listening; do
  for fd in /proc/"$server"/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$socket" ] && held=yes
  done
done
if [ "$held" != yes ]; then
  echo "with-window-manager.sh: display $DISPLAY is not held by our server (pid $server)" >&2
  exit 1
fi

log=$(mktemp)
openbox --sm-disable >"$log" 2>&1 &
manager=$!
deadline=$(($(date +%s) + 120))
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
  if ! kill -0 "$manager" 2>/dev/null; then
    echo "openbox ended before it took the screen:" >&2
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  if [ "$(date +%s)" -ge "$deadline" ]; then
    echo "openbox did not take the screen within 120 s:" >&2
    cat "$log" >&2
    kill "$manager" 2>/dev/null
    rm -f "$log"
    exit 1
  fi
  sleep 0.05
done
"$@"
status=$?
kill "$manager" 2>/dev/null
wait "$manager" 2>/dev/null
rm -f "$log"
exit "$status"
