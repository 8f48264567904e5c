#!/usr/bin/env bash
# Runs one test program against a real gnome-keyring in a private D-Bus session,
# with HOME and the XDG folders in a temporary folder.
set -euo pipefail
if [ -z "${SCRIVARA_KEYRING_INNER:-}" ]; then
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/home" "$tmp/data" "$tmp/runtime"
  chmod 700 "$tmp/runtime"
  export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/runtime"
  export SCRIVARA_KEYRING_INNER=1
  exec dbus-run-session -- "$0" "$@"
fi
eval "$(printf 'pw' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
code=0
"$@" || code=$?
pkill -u "$(id -u)" -f "gnome-keyring-daemon.*$XDG_RUNTIME_DIR" 2>/dev/null || true
exit $code
