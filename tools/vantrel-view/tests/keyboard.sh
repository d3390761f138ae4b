#!/bin/sh
# Real X keyboard input into the view under layouts set with setxkbmap: a recorder child in raw
# mode writes every byte it reads to a file, which is checked as hex.
#   keyboard.sh VIEW   (under an X server started with -noreset, so that a layout set by
#   setxkbmap outlives the setxkbmap client)
VIEW=$1
. "$(dirname "$0")/common.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# record NAME SETUP: runs the recorder, which first prints SETUP to the terminal.
record() {
  out=$work/$1
  start_view /bin/sh -c "stty raw -echo; printf '$2'; exec cat > $out"
  wait_for_file "$out"
  sleep 0.3
}

recorded() { od -An -tx1 "$out" | tr -d ' \n'; }

# Waits until the recording ends with the given hex or 10 s passed; a loaded machine may take
# well over the typing's own time.
wait_for_hex_end() {
  for _ in $(seq 100); do
    case $(recorded) in *"$1") return 0 ;; esac
    sleep 0.1
  done
}

# The same for hex anywhere in the recording.
wait_for_hex() {
  for _ in $(seq 100); do
    case $(recorded) in *"$1"*) return 0 ;; esac
    sleep 0.1
  done
}

expect_hex() { # name expected
  got=$(recorded)
  [ "$got" = "$2" ] || fail "$1: expected $2, got $got"
  echo "ok: $1"
}

# Keycode 38 is the key that prints "a" on a US layout and "ф" on a Russian one.
setxkbmap ru
record ru-control ''
xdotool key 38 ctrl+38
wait_for_hex_end 01
stop_view
expect_hex "Ctrl+key on a Russian layout sends the US letter's code" d18401

setxkbmap us intl
record dead-acute ''
xdotool key dead_acute e
wait_for_hex_end a9
stop_view
expect_hex "a dead acute and e commit é once" c3a9

record altgr ''
xdotool keydown ISO_Level3_Shift key q keyup ISO_Level3_Shift
wait_for_hex_end a4
stop_view
expect_hex "AltGr types without an ESC prefix" c3a4

setxkbmap us
xset r rate 200 30
record held '\033[=11u'
xdotool keydown a
# Held until the first repeat came through, however long a loaded machine takes.
wait_for_hex 1b5b39373b313a3275
before=$(recorded)
xdotool keyup a
wait_for_hex_end 3a3375
stop_view
after=$(recorded)
# ESC [ 9 7 u, then repeats ESC [ 9 7 ; 1 : 2 u, and one release ESC [ 9 7 ; 1 : 3 u at the end.
case $before in
1b5b3937751b5b39373b313a3275*) ;;
*) fail "a held key: press then repeats expected, got $before" ;;
esac
case $before in
*3a3375*) fail "a held key reported a release before it was let go: $before" ;;
esac
# Repeats may still arrive between the two readings; the release comes last, and once.
case $after in
"$before"*1b5b39373b313a3375) ;;
*) fail "a release when let go expected, got $after" ;;
esac
releases=$(printf '%s' "$after" | grep -o 3a3375 | wc -l)
[ "$releases" -eq 1 ] || fail "one release expected, got $releases in $after"
echo "ok: a held key sends no release until let go"
