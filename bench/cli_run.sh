#!/usr/bin/env bash
# Whole-program speed of a cold start: `kestov run` of one request with a pre-request script
# and two tests, with an environment (`--env dev`, no secrets), against a local server, next to `curl -s` fetching the same URL; and `kestov help` next to
# `curl --version`. Each pair runs in turn (A B A B ...) on the same cores; prints medians of
# RUNS runs after a warm-up (wall time, peak memory, and instructions: perf stat over ten runs,
# or cachegrind's user-space count over three where perf has no counter), and
# their ratios. KESTOV_BENCH_CLIENT_CPUS pins both commands, KESTOV_BENCH_SERVER_CPUS the server.
#   bench/cli_run.sh [BUILD_DIR] [RUNS]      (defaults: build/release, 50)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
# shellcheck source=server.sh
. "$here/bench/server.sh"
dir=$(bench_dir "$build")
runs=${2:-50}
kestov="$dir/kestov"
[ -x "$kestov" ] || { echo "build first: make build" >&2; exit 1; }

bench_tools
start_bench_server "$build"
url="$base/health"

health_request "$scratch/cold" "$url"

# Medians of two commands run in turn (A B A B ...), each a fresh process without a shell in
# between (a shell's fork would be a large part of what is measured), both on the same cores:
# "wall_a wall_b peak_a peak_b instructions_a instructions_b counter".
pair() {
  "${client[@]}" python3 "$here/bench/alternate.py" --runs "$runs" --perf -- "$@" |
    python3 -c 'import json, sys
a, b = json.load(sys.stdin)
print(round(a["wall_us"]), round(b["wall_us"]), a["peak_kb"], b["peak_kb"],
      a.get("instructions", 0), b.get("instructions", 0), a.get("counted_by", "none"))'
}

ratio() { awk -v k="$1" -v c="$2" 'BEGIN { if (c > 0) printf "%.2f", k / c; else printf "-" }'; }

echo "server: $peer; runs: $runs, alternated; client cores: ${KESTOV_BENCH_CLIENT_CPUS:-any}; load before: $(load)"
read -r run_us curl_us run_kb curl_kb run_ins curl_ins counter < <(pair "$kestov" run "$scratch/cold/health.kv.yaml" --env dev ::: curl -s "$url")
read -r help_us version_us help_kb version_kb help_ins version_ins _ < <(pair "$kestov" help ::: curl --version)
echo "kestov run (script, 2 tests, env):  median ${run_us} us, ${run_ins} instructions, peak ${run_kb} KB"
echo "curl -s:                             median ${curl_us} us, ${curl_ins} instructions, peak ${curl_kb} KB"
echo "ratio: $(ratio "$run_us" "$curl_us")x by wall time (goal: at most 1.15x), $(ratio "$run_ins" "$curl_ins")x by instructions ($counter), $(ratio "$run_kb" "$curl_kb")x the memory (goal: at most 1.3x)"
echo "kestov help:                         median ${help_us} us, ${help_ins} instructions, peak ${help_kb} KB"
echo "curl --version:                      median ${version_us} us, ${version_ins} instructions, peak ${version_kb} KB"
echo "ratio: $(ratio "$help_us" "$version_us")x by wall time (goal: at most 1.2x)"
echo "load after: $(load)"
