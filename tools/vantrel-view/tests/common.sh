# Shared by the vantrel-view checks: start the view on a program, wait for its window and give
# it the keyboard focus. Runs inside scripts/with-display; $VIEW is the vantrel-view binary.
set -u

start_view() { # program and arguments
  "$VIEW" --cols 80 --rows 24 -- "$@" &
  view_pid=$!
  window=
  for _ in $(seq 100); do
    window=$(xdotool search --onlyvisible --pid "$view_pid" 2>/dev/null | head -1)
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || fail "no window for $*"
  # A window just mapped may refuse the focus for a moment.
  for _ in $(seq 50); do
    xdotool windowfocus --sync "$window" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "cannot focus the window"
}

wait_for_file() {
  for _ in $(seq 100); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  fail "$1 never appeared"
}

stop_view() {
  kill "$view_pid" 2>/dev/null
  wait "$view_pid" 2>/dev/null
}

fail() {
  echo "FAIL: $*" >&2
  [ -n "${view_pid:-}" ] && kill "$view_pid" 2>/dev/null
  exit 1
}
