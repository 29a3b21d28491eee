#!/usr/bin/env bash
# The collaboration server under load (bench/live.mjs): fan-out of puts to 100 members, and the
# join of a 5,000-file workspace with 100 members joining at once.
#   bench/live.sh [BUILD_DIR] [EDITORS PUTS FILES JOINS]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
shift || true
kestov="$here/$build/kestov"
[ -x "$kestov" ] || { echo "build first: make build" >&2; exit 1; }
scratch=$(mktemp -d /tmp/kestov-live-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
node "$here/bench/live.mjs" "$kestov" "$scratch" "$@"
