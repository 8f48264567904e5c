#!/usr/bin/env bash
# Sets up, builds and runs Scrivara: the window without arguments, the batch with files.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/tools/setup.sh" >&2
exec "$root/build/bin/scrivara" "$@"
