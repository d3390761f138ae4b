# Runs a real program through vantrel-run with keys typed after a pause, then checks the exit
# status and that every expected text appears on the printed screen (or, when TEXTS names a
# file, that the printed screen equals it).
# usage: real-program.sh STATUS KEYS PAUSE TEXTS(separated by |)|FILE VANTREL-RUN [ARGS...]
expected_status=$1
keys=$2
pause=$3
texts=$4
shift 4
output=$(mktemp)
trap 'rm -f "$output"' EXIT
(sleep "$pause"; printf "$keys") | "$@" >"$output"
status=$?
if [ "$status" -ne "$expected_status" ]; then
  echo "exit status $status, expected $expected_status"
  cat "$output"
  exit 1
fi
if [ -f "$texts" ]; then
  if ! cmp -s "$output" "$texts"; then
    echo "output differs from $texts:"
    diff "$texts" "$output" | head -60
    exit 1
  fi
  exit 0
fi
old_ifs=$IFS
IFS='|'
for text in $texts; do
  if ! grep -qF -- "$text" "$output"; then
    echo "missing on the screen: $text"
    cat "$output"
    exit 1
  fi
done
IFS=$old_ifs
exit 0
