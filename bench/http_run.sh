#!/usr/bin/env bash
# One connection, one request at a time, against nginx on 127.0.0.1 next to `wrk -t1 -c1` on the
# same URL (a sequential keep-alive client near what the machine allows): bench/http_bench's
# sequential GETs through `http::send` (libcurl, the road of every send), and `kestov load` with
# one user (the load test's own client). Each pair runs in turn, ROUNDS times (A B A B ...), on
# the same cores; prints the medians, the median of the rounds' ratios and the load.
#   bench/http_run.sh [BUILD_DIR] [ROUNDS]      (defaults: build/release, 5)
# KESTOV_BENCH_CLIENT_CPUS pins every client, KESTOV_BENCH_SERVER_CPUS nginx
# (KESTOV_BENCH_NGINX_WORKERS workers, 1 unless set).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
# shellcheck source=server.sh
. "$here/bench/server.sh"
dir=$(bench_dir "$build")
rounds=${2:-5}
bench="$dir/bench/http_bench"
kestov="$dir/kestov"
[ -x "$bench" ] || { echo "build first: cmake --build --preset release --target http_bench" >&2; exit 1; }
[ -x "$kestov" ] || { echo "build first: make build" >&2; exit 1; }

bench_tools
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "bench: needs nginx" >&2; exit 1; }
start_nginx "$(command -v nginx || echo /usr/sbin/nginx)"
url="$base/health"
hello_request "$scratch/hello.kv.yaml" "$url"

echo "server: nginx, ${KESTOV_BENCH_NGINX_WORKERS:-1} worker(s), cores ${KESTOV_BENCH_SERVER_CPUS:-any}; clients on cores ${KESTOV_BENCH_CLIENT_CPUS:-any}; rounds: $rounds; load before: $(load)"

wrk_rate() { "${client[@]}" wrk -t1 -c1 -d2s "$url" | awk '/Requests\/sec/ { printf "%d", $2 }'; }
send_rate() {
  KESTOV_BENCH_URL=$url "${client[@]}" "$bench" --benchmark_format=json 2>/dev/null |
    python3 -c 'import json, sys; print(round(json.load(sys.stdin)["benchmarks"][0]["requests_per_second"]))'
}
load_rate() {
  "${client[@]}" "$kestov" load "$scratch/hello.kv.yaml" --users 1 --seconds 2 2>/dev/null |
    load_rate_of
}

# "A B A/B" per round, A and B alternating; prints the medians of the three columns.
alternate() {
  local rows=() a b
  for _ in $(seq 1 "$rounds"); do
    a=$("$1")
    b=$("$2")
    rows+=("$a $b $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')")
  done
  for c in 1 2 3; do printf '%s\n' "${rows[@]}" | column_median "$c"; done | xargs
}

read -r send wrk1 send_ratio < <(alternate send_rate wrk_rate)
echo "http::send, sequential GETs: median ${send} per second (goal: at least 8,000)"
echo "wrk -t1 -c1:                 median ${wrk1} per second"
echo "ratio: ${send_ratio}x"
read -r load wrk2 load_ratio < <(alternate load_rate wrk_rate)
echo "kestov load --users 1:       median ${load} per second"
echo "wrk -t1 -c1:                 median ${wrk2} per second"
echo "ratio: ${load_ratio}x (goal: at least 0.95x)"
echo "load after: $(load)"
