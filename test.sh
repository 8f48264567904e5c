#!/usr/bin/env bash
# Sets up, builds and runs every test. SCRIVARA_SANITIZE=1 builds into build-asan/ with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs the tests there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# Warnings are checked by the normal build: with -fsanitize=address GCC reports bounds
# warnings on paths that the code has ruled out.
case "${SCRIVARA_SANITIZE:-}" in
  1 | ON | on | true | yes) build_dir="$root/build-asan" werror="${SCRIVARA_WERROR:-OFF}" ;;
  *) build_dir="$root/build" werror="${SCRIVARA_WERROR:-ON}" ;;
esac
SCRIVARA_BUILD_DIR="$build_dir" SCRIVARA_WERROR="$werror" "$root/tools/setup.sh"
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)" "$@"
