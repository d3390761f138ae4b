# Children for the driver cases, by name.
case "$1" in
term) kill -TERM $$ ;;
kill) kill -KILL $$ ;;
exit3) exit 3 ;;
# Reads standard input to its end, then reports how many bytes came.
count)
  n=$(wc -c)
  echo
  echo "count $n"
  ;;
# Waits; a hang-up changes the screen before the child goes.
hang-up)
  trap 'echo hung up; sleep 1; exit 1' HUP
  echo waiting
  while :; do sleep 0.2; done
  ;;
esac
