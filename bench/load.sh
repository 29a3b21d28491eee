#!/usr/bin/env bash
# Throughput, CPU and memory of `kestov load`, next to wrk on the same endpoint with the same
# number of connections. The endpoint is a local nginx answering from memory with 4 workers
# (nginx-light and wrk are installed with apt-get when missing and this runs as root); without
# nginx the demo server stands in. Prints, for 10 and for 200 users against `wrk -t2` with as
# many connections, both request rates and the CPU each spends per request (user and system
# time over the requests), then peak memory at 10 and 200 users, and the peak of a run that
# reaches the sample cap. The pair runs in turn, wrk then kestov, ROUNDS times, so a drift in
# the machine's speed shifts both; the figures are medians, the ratios medians of each
# round's.
#   bench/load.sh [BUILD_DIR] [SECONDS]      (defaults: build/release, 10)
# Pin the server and the clients apart (every client run, memory runs too, on the same cores):
#   KESTOV_BENCH_SERVER_CPUS=4-7 KESTOV_BENCH_CLIENT_CPUS=0-3 bench/load.sh
# KESTOV_BENCH_NGINX_WORKERS sets nginx's workers (4), KESTOV_BENCH_ROUNDS the rounds (3),
# KESTOV_BENCH_USERS the user counts ("10 200"; 1 runs against `wrk -t1 -c1`) and
# KESTOV_BENCH_WRK_THREADS wrk's threads (2, never more than the connections).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
# shellcheck source=server.sh
. "$here/bench/server.sh"
dir=$(bench_dir "$build")
seconds=${2:-10}
rounds=${KESTOV_BENCH_ROUNDS:-3}
users_list=${KESTOV_BENCH_USERS:-10 200}
wrk_threads=${KESTOV_BENCH_WRK_THREADS:-2}
kestov="$dir/kestov"
[ -x "$kestov" ] || { echo "build first: make build" >&2; exit 1; }

bench_tools
command -v wrk >/dev/null || { echo "bench: wrk is missing (apt-get install wrk)" >&2; exit 1; }
export KESTOV_BENCH_NGINX_WORKERS=${KESTOV_BENCH_NGINX_WORKERS:-4}
start_bench_server "$build"
url="$base/health"
curl -fs "$url" >/dev/null || { echo "bench: $url does not answer" >&2; exit 1; }

hello_request "$scratch/hello.kv.yaml" "$url"

# Runs a client under GNU time on the client cores: its output in $out, its user and system
# seconds in $cpu.
timed() {
  "${client[@]}" /usr/bin/time -f "%U %S" -o "$scratch/cpu.txt" "$@" >"$scratch/client.txt" \
    2>/dev/null
  out=$(cat "$scratch/client.txt")
  cpu=$(awk '{ print $1 + $2 }' "$scratch/cpu.txt")
}
# "N requests, F failed, R/s over S s" -> N. The CPU is spent on the requests made,
# not on the seconds asked for: a fast run that reaches the sample cap ends early.
kestov_count() { sed -n 's/^\([0-9]*\) requests, [0-9]* failed, .*/\1/p'; }
# "  N requests in 10.00s, ..." -> N
wrk_count() { sed -n 's/^\s*\([0-9]*\) requests in .*/\1/p'; }

echo "endpoint: $url ($peer, $KESTOV_BENCH_NGINX_WORKERS workers); $(nproc) cores; server cores: ${KESTOV_BENCH_SERVER_CPUS:-any}; client cores: ${KESTOV_BENCH_CLIENT_CPUS:-any}"
echo "rounds: $rounds, each wrk then kestov load, ${seconds} s each; load: $(load)"
for users in $users_list; do
  threads=$((wrk_threads < users ? wrk_threads : users))
  rows=()
  for _ in $(seq 1 "$rounds"); do
    timed wrk -c "$users" -t "$threads" -d "${seconds}s" "$url"
    wrk_cpu=$cpu
    wrk_rate=$(sed -n 's/^Requests\/sec:\s*//p' <<<"$out")
    wrk_made=$(wrk_count <<<"$out")
    timed "$kestov" load "$scratch/hello.kv.yaml" --users "$users" --seconds "$seconds"
    rows+=("$(awk -v wr="$wrk_rate" -v wn="$wrk_made" -v wc="$wrk_cpu" \
      -v kr="$(load_rate_of <<<"$out")" -v kn="$(kestov_count <<<"$out")" -v kc="$cpu" \
      'BEGIN { wu = wc / wn * 1e6; ku = kc / kn * 1e6
        printf "%.0f %.2f %.0f %.2f %.3f %.3f\n", wr, wu, kr, ku, kr / wr, ku / wu }')")
  done
  col() { printf '%s\n' "${rows[@]}" | column_median "$1"; }
  echo "$users users: wrk -t$threads $(col 1)/s, $(col 2) us CPU per request; kestov load $(col 3)/s, $(col 4) us (medians)"
  echo "$users users: $(col 5)x the rate of wrk, $(col 6)x its CPU per request (medians of the rounds' ratios; each round: $(printf '%s\n' "${rows[@]}" | awk '{ printf "%s%.2f/%.2f", (NR > 1 ? " " : ""), $5, $6 }'))"
done

# Peak resident memory in KB of one `kestov load` run.
peak_kb() {
  "${client[@]}" /usr/bin/time -v "$kestov" load "$scratch/hello.kv.yaml" "$@" 2>"$scratch/time.txt" \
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
