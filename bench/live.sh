#!/usr/bin/env bash
# The collaboration server under load (bench/live.mjs): fan-out of puts to 100 members, and the
# join of a 5,000-file workspace with 100 members joining at once. Then the sync client
# (bench/live_bench.cpp): a pass over 5,000 unchanged files and its memory, and the time from an
# edit saved in one folder to the other member's folder.
#   bench/live.sh [BUILD_DIR] [EDITORS PUTS FILES JOINS]
#   KESTOV_BENCH_ONLY=client bench/live.sh     (the sync client's figures alone)
#   KESTOV_BENCH_ONLY=server bench/live.sh     (the server's figures alone)
# The members and the sync client are live_bench's; pin the server and them apart, for example
#   KESTOV_BENCH_SERVER_CPUS=4 KESTOV_BENCH_CLIENT_CPUS=5 bench/live.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
shift || true
kestov="$here/$build/kestov"
client="$here/$build/bench/live_bench"
[ -x "$kestov" ] && [ -x "$client" ] || { echo "build first: kestov and live_bench" >&2; exit 1; }
scratch=$(mktemp -d /tmp/kestov-live-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
if [ "${KESTOV_BENCH_ONLY:-}" != client ]; then
  KESTOV_BENCH_MEMBERS="$client" node "$here/bench/live.mjs" "$kestov" "$scratch" "$@"
fi
if [ "${KESTOV_BENCH_ONLY:-}" != server ]; then
  mkdir -p "$scratch/client"
  # The sync client shares a large folder's lookups among its cores: pinned, only the bench's.
  if [ -n "${KESTOV_BENCH_CLIENT_CPUS:-}" ]; then
    taskset -c "$KESTOV_BENCH_CLIENT_CPUS" "$client" "$scratch/client"
  else
    "$client" "$scratch/client"
  fi
fi
