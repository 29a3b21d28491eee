#!/usr/bin/env bash
# Whole-program speed of a cold start: `kestov run` of one request with two tests against a
# local server, next to `curl -s` fetching the same URL; and `kestov help` next to
# `curl --version`. Prints medians of RUNS runs after a warm-up, and their ratios.
#   bench/cli_run.sh [BUILD_DIR] [RUNS]      (defaults: build/release, 50)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
runs=${2:-50}
kestov="$here/$build/kestov"
[ -x "$kestov" ] || { echo "build first: make build" >&2; exit 1; }

# shellcheck source=server.sh
. "$here/bench/server.sh"
bench_tools
start_bench_server "$build"
url="$base/health"

cat >"$scratch/health.kv.yaml" <<YAML
name: Health
method: GET
url: $url
tests: |
  pm.test("status is 200", () => pm.response.to.have.status(200));
  pm.test("says ok", () => pm.expect(pm.response.json().status).to.eql("ok"));
YAML

# Medians of two commands in microseconds, "median_a median_b", measured by hyperfine without
# a shell in between (a shell's fork would be a large part of what is measured).
pair_us() {
  local json=$scratch/pair.json
  hyperfine -N --warmup 3 --runs "$runs" --export-json "$json" "$1" "$2" >/dev/null 2>&1 ||
    { echo "bench: hyperfine failed on '$1' or '$2'" >&2; exit 1; }
  python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(" ".join(str(round(x["median"] * 1e6)) for x in r))' "$json"
}

ratio() { awk -v k="$1" -v c="$2" 'BEGIN { printf "%.2f", k / c }'; }

echo "server: $peer; runs: $runs; load before: $(load)"
read -r run_us curl_us < <(pair_us "$kestov run $scratch/health.kv.yaml" "curl -s $url")
read -r help_us version_us < <(pair_us "$kestov help" "curl --version")
echo "kestov run (request + two tests): median ${run_us} us"
echo "curl -s:                          median ${curl_us} us"
echo "ratio: $(ratio "$run_us" "$curl_us")x (goal: at most 1.5x)"
echo "kestov help:                      median ${help_us} us"
echo "curl --version:                   median ${version_us} us"
echo "ratio: $(ratio "$help_us" "$version_us")x (goal: at most 1.2x)"
echo "load after: $(load)"
