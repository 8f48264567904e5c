#!/usr/bin/env bash
# Starts the window program many times on one X server and reports every run that ended other
# than by the closing SIGTERM, keeping its output. For hunting start-up crashes under load:
#   xvfb-run -a tools/start_loop.sh build-asan/bin/scrivara 200 /tmp/start-loop
# (wrap in dbus-run-session to give the program a session bus). Odd runs start in cloud mode
# without a key (the key dialog opens), even runs in enterprise mode.
set -u
bin="$1"
runs="${2:-200}"
out="${3:-/tmp/start-loop}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mkdir -p "$out"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:print_stacktrace=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
unset QT_QPA_PLATFORM
failures=0
for i in $(seq 1 "$runs"); do
  home="$(mktemp -d)"
  mode=cloud
  if [ $((i % 2)) -eq 0 ]; then
    mode=enterprise
    mkdir -p "$home/.scrivara"
    sed 's/^processing_mode = "cloud"/processing_mode = "enterprise"/' \
      "$root/defaults/config.default.toml" >"$home/.scrivara/config.toml"
  fi
  HOME="$home" ENTERPRISE_API_KEY=x timeout -s TERM 4 "$bin" >"$out/run$i.out" 2>"$out/run$i.err"
  rc=$?
  if [ "$rc" -ne 124 ]; then
    failures=$((failures + 1))
    echo "run $i ($mode): exit status $rc" | tee -a "$out/summary"
    cp "$home/.scrivara/logs.log" "$out/run$i.log" 2>/dev/null
  else
    rm -f "$out/run$i.out" "$out/run$i.err"
  fi
  rm -rf "$home"
done
echo "$runs runs, $failures ended otherwise than by SIGTERM" | tee -a "$out/summary"
[ "$failures" -eq 0 ]
