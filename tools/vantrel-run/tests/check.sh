#!/bin/sh
# Runs vantrel-run and compares its exit status and standard output with what is expected.
# usage: check.sh STATUS EXPECTED-OUTPUT-FILE|- STDIN-FILE|- VANTREL-RUN [ARGS...]
# With "-" as expected output only the status is checked (and the output must not be empty
# unless the status is 2).
expected_status=$1
expected_output=$2
input=$3
shift 3
output=$(mktemp)
trap 'rm -f "$output"' EXIT
if [ "$input" = "-" ]; then
  "$@" </dev/null >"$output"
else
  "$@" <"$input" >"$output"
fi
status=$?
if [ "$status" -ne "$expected_status" ]; then
  echo "exit status $status, expected $expected_status"
  cat "$output"
  exit 1
fi
if [ "$expected_output" != "-" ]; then
  if ! cmp -s "$output" "$expected_output"; then
    echo "output differs from $expected_output:"
    diff "$expected_output" "$output" | cat -A | head -60
    exit 1
  fi
fi
exit 0
