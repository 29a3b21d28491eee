#!/usr/bin/env bash
# The HTTP road alone: bench/http_bench's sequential GETs over one connection to nginx on
# 127.0.0.1, next to wrk with one connection on the same URL (a sequential keep-alive client
# near what the machine allows). Prints both rates and the load. ROUNDS repeats the measure and
# keeps the median.
#   bench/http_run.sh [BUILD_DIR] [ROUNDS]      (defaults: build/release, 5)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
rounds=${2:-5}
bench="$here/$build/bench/http_bench"
[ -x "$bench" ] || { echo "build first: cmake --build --preset release --target http_bench" >&2; exit 1; }

# shellcheck source=server.sh
. "$here/bench/server.sh"
bench_tools
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "bench: needs nginx" >&2; exit 1; }
start_nginx "$(command -v nginx || echo /usr/sbin/nginx)"
url="$base/health"
echo "server: nginx; rounds: $rounds; load before: $(load)"

median() { sort -n | sed -n "$(((rounds + 1) / 2))p"; }
rates=()
for _ in $(seq 1 "$rounds"); do
  rates+=("$(KESTOV_BENCH_URL=$url "$bench" --benchmark_format=json 2>/dev/null |
    python3 -c 'import json, sys; print(round(json.load(sys.stdin)["benchmarks"][0]["requests_per_second"]))')")
done
kestov=$(printf '%s\n' "${rates[@]}" | median)
wrk_rates=()
for _ in $(seq 1 "$rounds"); do
  wrk_rates+=("$(wrk -t1 -c1 -d2s "$url" | awk '/Requests\/sec/ { printf "%d", $2 }')")
done
peer=$(printf '%s\n' "${wrk_rates[@]}" | median)
echo "http::send, sequential GETs: median ${kestov} per second (goal: at least 8,000)"
echo "wrk -t1 -c1:                 median ${peer} per second"
echo "load after: $(load)"
