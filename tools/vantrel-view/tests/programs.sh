#!/bin/sh
# Full-screen programs driven through the view with real X key events: vim edits and writes a
# file, less pages and quits, top redraws until it has shown its ten screens.
#   programs.sh VIEW
VIEW=$1
. "$(dirname "$0")/common.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

start_view vim -u NONE -N "$work/typed.txt"
sleep 1
xdotool type --delay 20 'ihello'
xdotool key Escape
xdotool type --delay 20 ':wq'
xdotool key Return
wait "$view_pid" || fail "vim did not exit cleanly"
[ "$(cat "$work/typed.txt")" = hello ] || fail "vim wrote '$(cat "$work/typed.txt")'"
echo "ok: vim writes the file"

seq 1 200 > "$work/lines.txt"
start_view less "$work/lines.txt"
sleep 1
xdotool key space
sleep 0.3
# Pipe the screen's first line out: after one page of a 24-row view it is line 24.
xdotool type --delay 20 "|.head -1 > $work/top.txt"
xdotool key Return
wait_for_file "$work/top.txt"
sleep 0.3
xdotool key Return
xdotool key q
wait "$view_pid" || fail "less did not exit cleanly"
[ "$(cat "$work/top.txt")" = 24 ] || fail "less shows line '$(cat "$work/top.txt")' after a page"
echo "ok: less pages and quits"

start=$(date +%s)
start_view top -d 0.5 -n 10
wait "$view_pid" || fail "top did not exit cleanly"
elapsed=$(($(date +%s) - start))
[ "$elapsed" -ge 4 ] || fail "top ended after ${elapsed}s"
echo "ok: top redraws for ${elapsed}s"
