#!/bin/sh
# Runs a command on the display xvfb-run opened, under openbox, once the window manager has
# taken the screen; the window manager ends with the command. On a loaded machine openbox may
# take many seconds to start: the wait is for the screen, with a deadline far above that, and
# ends at once if openbox does.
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
