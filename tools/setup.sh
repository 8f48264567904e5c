#!/usr/bin/env bash
# Installs what the build needs (Debian 12), fetches DuckDB, configures and builds.
# Safe to repeat: installed packages and fetched archives are skipped.
# SCRIVARA_BUILD_DIR picks the build folder (build/ by default); SCRIVARA_SANITIZE=1 builds
# with AddressSanitizer and UndefinedBehaviorSanitizer, without the benchmarks.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${SCRIVARA_BUILD_DIR:-$root/build}"

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev libgl-dev
  libcurl4-openssl-dev libsqlite3-dev sqlite3 libqpdf-dev libssl-dev
  libtoml11-dev libtsl-ordered-map-dev nlohmann-json3-dev
  qtkeychain-qt6-dev gnome-keyring libsecret-tools dbus dbus-x11 xvfb xauth
  libbenchmark-dev python3 python3-cryptography python3-msoffcrypto-tool
  fonts-inter-variable fonts-dejavu-core fonts-noto-color-emoji fontconfig libnotify-bin
)

missing=()
# Node.js may come from another source that ships npm itself.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# DuckDB 1.4.4: header from the duckdb package, shared library from the node bindings.
deps="$build_dir/_deps/duckdb"
shared="$root/build/_deps/duckdb"
if [ ! -f "$deps/lib/libduckdb.so" ] && [ "$deps" != "$shared" ] &&
   [ -f "$shared/lib/libduckdb.so" ] && [ -f "$shared/include/duckdb.h" ]; then
  # Another build folder of this tree has it already.
  mkdir -p "$deps/include" "$deps/lib"
  cp "$shared/include/duckdb.h" "$deps/include/"
  cp "$shared/lib/libduckdb.so" "$deps/lib/"
fi
if [ ! -f "$deps/lib/libduckdb.so" ] || [ ! -f "$deps/include/duckdb.h" ]; then
  mkdir -p "$deps/include" "$deps/lib" "$deps/pack"
  (
    cd "$deps/pack"
    [ -f duckdb-1.4.4.tgz ] || npm pack --silent duckdb@1.4.4 >/dev/null
    [ -f duckdb-node-bindings-linux-x64-1.4.4-r.4.tgz ] || npm pack --silent @duckdb/node-bindings-linux-x64@1.4.4-r.4 >/dev/null
    tar -xzf duckdb-1.4.4.tgz package/src/duckdb/src/include/duckdb.h
    cp package/src/duckdb/src/include/duckdb.h "$deps/include/"
    rm -rf package
    tar -xzf duckdb-node-bindings-linux-x64-1.4.4-r.4.tgz
    cp "$(find package -name 'libduckdb.so' | head -n 1)" "$deps/lib/"
    rm -rf package
  )
fi

# Warnings become errors only when asked (./test.sh does); otherwise the cached choice stays,
# so switching between the two commands rebuilds nothing.
werror=()
[ -n "${SCRIVARA_WERROR:-}" ] && werror=(-DSCRIVARA_WERROR="$SCRIVARA_WERROR")
sanitize=()
case "${SCRIVARA_SANITIZE:-}" in
  1 | ON | on | true | yes) sanitize=(-DSCRIVARA_SANITIZE=ON -DSCRIVARA_BUILD_BENCH=OFF) ;;
  0 | OFF | off | false | no) sanitize=(-DSCRIVARA_SANITIZE=OFF) ;;
esac
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "${werror[@]}" "${sanitize[@]}" -DDUCKDB_ROOT="$deps" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
