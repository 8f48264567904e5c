#!/usr/bin/env bash
# Runs one test program against a real gnome-keyring in a private D-Bus session,
# with HOME and the XDG folders in a temporary folder.
set -euo pipefail
if [ -z "${SCRIVARA_KEYRING_INNER:-}" ]; then
  tmp="$(mktemp -d)"
  # No exec here: the trap must outlive the session to remove the folder.
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/home" "$tmp/data" "$tmp/runtime"
  chmod 700 "$tmp/runtime"
  code=0
  HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/runtime" \
    SCRIVARA_KEYRING_INNER=1 dbus-run-session -- "$0" "$@" || code=$?
  exit $code
fi

printf 'pw' | gnome-keyring-daemon --unlock --components=secrets >/dev/null

# The daemon claims the Secret Service name a moment after it forks; wait for it and
# take its pid from the bus, so that only this daemon is stopped afterwards.
keyring_pid=""
for _ in $(seq 100); do
  keyring_pid="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
      string:org.freedesktop.secrets 2>/dev/null | awk '/uint32/ { print $2 }')" || true
  [ -n "$keyring_pid" ] && break
  sleep 0.1
done
if [ -z "$keyring_pid" ]; then
  echo "with_keyring.sh: gnome-keyring-daemon did not start" >&2
  exit 1
fi

code=0
"$@" || code=$?
kill "$keyring_pid" 2>/dev/null || true
exit $code
