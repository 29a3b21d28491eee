#!/usr/bin/env bash
# Whole-program speed of `kestov import`, each run a fresh process writing into a fresh folder:
# the largest Postman collection of the shared corpus and its largest Bruno folder.
#   bench/import.sh [BUILD_DIR] [RUNS]      (defaults: build/release, 30)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
runs=${2:-30}
kestov="$here/$build/kestov"
corpus="$here/../shared/corpus"
[ -x "$kestov" ] || { echo "build first: make build" >&2; exit 1; }
[ -d "$corpus" ] || { echo "bench: no corpus at $corpus" >&2; exit 1; }
scratch=$(mktemp -d /tmp/kestov-import-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# Median wall time in milliseconds of `runs` runs of the command after a warm-up run; the output folder is removed between runs, outside the timing.
median_ms() {
  local times=()
  "$@" >/dev/null 2>&1 || { echo "bench: $* failed" >&2; exit 1; }
  for _ in $(seq 1 "$runs"); do
    rm -rf "$scratch/out"
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p" |
    awk '{ printf "%.1f", $1 / 1000 }'
}

postman="$corpus/postman/p2oa--twitter-api.postman.json"
bruno="$corpus/bruno/bruno-directus"
echo "runs: $runs"
# For scale on a busy host: starting any program at all, and starting kestov for nothing.
echo "/bin/true (process start alone): median $(median_ms /bin/true) ms"
echo "kestov help (kestov's start-up): median $(median_ms "$kestov" help) ms"
echo "Postman collection ($(du -k "$postman" | cut -f1) KB): median $(median_ms "$kestov" import "$postman" "$scratch/out") ms (goal: under 100)"
echo "Bruno folder ($(find "$bruno" -name '*.bru' | wc -l) .bru files): median $(median_ms "$kestov" import "$bruno" "$scratch/out") ms (goal: under 100)"
