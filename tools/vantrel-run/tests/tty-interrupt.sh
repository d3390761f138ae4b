#!/bin/sh
# vantrel-run with a terminal as standard input (made by script(1)): Ctrl-C typed there
# reaches the program, which traps it and exits 7, and the terminal is back in line mode
# afterwards. The key is typed once the program has started (it leaves a marker file).
# usage: tty-interrupt.sh VANTREL-RUN
run=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
marker=$dir/started
child="trap 'echo interrupted; exit 7' INT; touch $marker; echo ready; while :; do sleep 0.2; done"
command="$run --timeout 100 -- /bin/sh -c \"$child\"; echo status=\$?; stty -a"
(
  i=0
  while [ ! -e "$marker" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
  printf '\003'
  sleep 3
) | script -qefc "$command" /dev/null >"$dir/out" 2>&1
tr -d '\r' <"$dir/out" >"$dir/text"
fail() {
  echo "$1"
  cat "$dir/text"
  exit 1
}
grep -q "status=7" "$dir/text" || fail "the program did not get the interrupt"
grep -q "interrupted" "$dir/text" || fail "the screen does not show the program's answer"
tr ' ;' '\n\n' <"$dir/text" | grep -qx -- "icanon" || fail "the terminal was left in raw mode"
exit 0
