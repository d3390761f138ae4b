#!/bin/bash
# Runs a test program against a private Secret Service, never the user's: a temporary home with a
# fresh keyring unlocked with a known password, on a private session bus. The home is set before
# the bus starts, so nothing the bus activates can reach the real one.
set -euo pipefail

if [ "${1:-}" != "--inside-bus" ]; then
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
  export XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL DISPLAY WAYLAND_DISPLAY
  status=0
  dbus-run-session -- "$0" --inside-bus "$@" || status=$?
  exit $status
fi
shift

# --unlock reads the login keyring's password from standard input and creates the keyring. The
# daemon stays our child so that it is stopped and reaped here.
printf 'pellmoor-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
daemon=$!
trap 'kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null || true' EXIT

owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true
}
for _ in $(seq 100); do
  owned && break
  sleep 0.1
done
if ! owned; then
  echo "gnome-keyring-daemon did not come up on the private bus" >&2
  exit 1
fi

export PELLMOOR_TEST_KEYRING=1
"$@"
