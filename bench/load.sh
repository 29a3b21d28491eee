#!/usr/bin/env bash
# Throughput, CPU and memory of `kestov load`, next to wrk on the same endpoint with the same
# number of connections. The endpoint is a local nginx answering from memory with 4 workers
# (nginx-light and wrk are installed with apt-get when missing and this runs as root); without
# nginx the demo server stands in. Prints, for 10 and for 200 users against `wrk -t2` with as
# many connections, both request rates and the CPU each spends per request (user and system
# time over the requests), then peak memory at 10 and 200 users, and the peak of a run that
# reaches the sample cap.
#   bench/load.sh [BUILD_DIR] [SECONDS]      (defaults: build/release, 10)
# Pin the server and the clients apart, for example
#   KESTOV_BENCH_SERVER_CPUS=4-7 KESTOV_BENCH_CLIENT_CPUS=0-3 bench/load.sh
# and KESTOV_BENCH_NGINX_WORKERS=1 for one worker.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
seconds=${2:-10}
kestov="$here/$build/kestov"
[ -x "$kestov" ] || { echo "build first: make build" >&2; exit 1; }

# shellcheck source=server.sh
. "$here/bench/server.sh"
bench_tools
command -v wrk >/dev/null || { echo "bench: wrk is missing (apt-get install wrk)" >&2; exit 1; }
export KESTOV_BENCH_NGINX_WORKERS=${KESTOV_BENCH_NGINX_WORKERS:-4}
start_bench_server "$build"
url="$base/health"
curl -fs "$url" >/dev/null || { echo "bench: $url does not answer" >&2; exit 1; }

cat >"$scratch/hello.kv.yaml" <<YAML
name: Hello
method: GET
url: $url
YAML

client=()
[ -z "${KESTOV_BENCH_CLIENT_CPUS:-}" ] || client=(taskset -c "$KESTOV_BENCH_CLIENT_CPUS")

# Runs a client under GNU time: its output in $out, its user and system seconds in $cpu.
timed() {
  "${client[@]}" /usr/bin/time -f "%U %S" -o "$scratch/cpu.txt" "$@" >"$scratch/client.txt" \
    2>/dev/null
  out=$(cat "$scratch/client.txt")
  cpu=$(awk '{ print $1 + $2 }' "$scratch/cpu.txt")
}
# "N requests, F failed, R/s over S s" -> R
kestov_rate() { sed -n 's/^[0-9]* requests, [0-9]* failed, \([0-9.]*\)\/s over .*/\1/p'; }

echo "endpoint: $url ($peer, $KESTOV_BENCH_NGINX_WORKERS workers); $(nproc) cores; load: $(load)"
for users in 10 200; do
  timed wrk -c "$users" -t 2 -d "${seconds}s" "$url"
  wrk_cpu=$cpu
  wrk_rate=$(sed -n 's/^Requests\/sec:\s*//p' <<<"$out")
  timed "$kestov" load "$scratch/hello.kv.yaml" --users "$users" --seconds "$seconds"
  k_cpu=$cpu
  k_rate=$(kestov_rate <<<"$out")
  awk -v u="$users" -v s="$seconds" -v wr="$wrk_rate" -v wc="$wrk_cpu" -v kr="$k_rate" \
    -v kc="$k_cpu" 'BEGIN {
      wu = wc / (wr * s) * 1e6; ku = kc / (kr * s) * 1e6
      printf "%d users: wrk -t2 %.0f/s, %.1f us CPU per request; kestov load %.0f/s, %.1f us\n",
        u, wr, wu, kr, ku
      printf "%d users: %.2fx the rate of wrk, %.2fx its CPU per request\n", u, kr / wr, ku / wu
    }'
done

# Peak resident memory in KB of one `kestov load` run.
peak_kb() {
  /usr/bin/time -v "$kestov" load "$scratch/hello.kv.yaml" "$@" 2>"$scratch/time.txt" \
    >"$scratch/out.txt" || true
  sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$scratch/time.txt"
}
mem_seconds=5
kb10=$(peak_kb --users 10 --seconds "$mem_seconds")
echo "peak memory, 10 users, ${mem_seconds} s:  ${kb10} KB ($(head -1 "$scratch/out.txt"))"
kb200=$(peak_kb --users 200 --seconds "$mem_seconds")
echo "peak memory, 200 users, ${mem_seconds} s: ${kb200} KB ($(head -1 "$scratch/out.txt"))"
awk -v a="$kb10" -v b="$kb200" \
  'BEGIN { printf "per extra user: %.1f KB (goal: at most 100 KB)\n", (b - a) / 190 }'

# Long enough for the 500,000-sample cap (2,500 per user) to end the run early at any rate
# above ~4,200 requests per second.
cap_kb=$(peak_kb --users 200 --seconds 120)
echo "peak memory, 200 users up to 120 s (sample cap): ${cap_kb} KB ($(head -1 "$scratch/out.txt"))"
