#!/bin/sh
# Runs vantrel-run and checks its exit status, the printed screen and its messages.
# usage: driver-case.sh STATUS SCREEN-TEXTS MESSAGE-TEXTS STDIN-FILE|- VANTREL-RUN [ARGS...]
# Texts are separated by "|" and must appear (as part of a line); "!text" must not appear,
# "=text" must be a whole line; "-" checks nothing.
expected_status=$1
screen_texts=$2
message_texts=$3
input=$4
shift 4
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
[ "$input" = "-" ] && input=/dev/null
"$@" <"$input" >"$out" 2>"$err"
status=$?
fail() {
  echo "$1"
  echo "--- screen:"; cat "$out"
  echo "--- messages:"; cat "$err"
  exit 1
}
[ "$status" -eq "$expected_status" ] || fail "exit status $status, expected $expected_status"
check() { # file texts
  [ "$2" = "-" ] && return 0
  old_ifs=$IFS
  IFS='|'
  for text in $2; do
    case "$text" in
    !*) ! grep -qF -- "${text#!}" "$1" || fail "unexpected: ${text#!}" ;;
    =*) grep -qxF -- "${text#=}" "$1" || fail "no line: ${text#=}" ;;
    *) grep -qF -- "$text" "$1" || fail "missing: $text" ;;
    esac
  done
  IFS=$old_ifs
}
check "$out" "$screen_texts"
check "$err" "$message_texts"
exit 0
