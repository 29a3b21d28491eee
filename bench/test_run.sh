#!/usr/bin/env bash
# Whole-program speed and memory of `kestov test`: a collection of 1,000 requests with test
# scripts, then 100 requests over 100 data rows (10,000 sends), against a local server (nginx
# when installed). Prints wall time, requests per second and peak memory of each, and checks
# that memory grows only by the report's small items as rows grow (a run keeps per item only
# what the report shows, never a body). No other product is installed or run here: the
# 1,000-request time is compared against our own earlier figure for it (BASELINE_S seconds,
# when given), whose speedup is printed: the earlier figure stood at 26 times the other product's
# time, so its goal of 40 times is a speedup of at least 1.54 over it. ROUNDS repeats each
# measure and keeps the median.
#   bench/test_run.sh [BUILD_DIR] [ROUNDS] [BASELINE_S]      (defaults: build/release, 3, none)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
rounds=${2:-3}
baseline=${3:-}
kestov="$here/$build/kestov"
[ -x "$kestov" ] || { echo "build first: make build" >&2; exit 1; }

# shellcheck source=server.sh
. "$here/bench/server.sh"
bench_tools
[ -x /usr/bin/time ] || { echo "bench: needs /usr/bin/time (GNU time)" >&2; exit 1; }
start_bench_server "$build"
url="$base/health"
echo "server: $peer; rounds: $rounds; load before: $(load)"

# `count` request files with a test script under `folder`.
collection() {
  local folder=$1 count=$2
  mkdir -p "$folder"
  for i in $(seq -w 1 "$count"); do
    cat >"$folder/r$i.kv.yaml" <<YAML
name: Health $i
method: GET
url: $url?row={{row}}
tests: |
  pm.test("status is 200", () => pm.response.to.have.status(200));
  pm.test("says ok", () => pm.expect(pm.response.json().status).to.eql("ok"));
YAML
  done
}

# Runs a command under GNU time; prints "seconds peak_kib" of the run.
timed() {
  local log=$scratch/time.log
  /usr/bin/time -v -o "$log" "$@" >"$scratch/out.txt" 2>&1 || {
    echo "bench: $* failed:" >&2; tail -5 "$scratch/out.txt" >&2; exit 1; }
  local wall peak
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0;
           for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$log")
  peak=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$log")
  echo "$wall $peak"
}

# The median round of `rounds` runs of a command, by wall time: "seconds peak_kib".
measure() {
  local results=()
  for _ in $(seq 1 "$rounds"); do results+=("$(timed "$@")"); done
  printf '%s\n' "${results[@]}" | sort -n | sed -n "$(((rounds + 1) / 2))p"
}

report() {
  local label=$1 sends=$2 wall=$3 peak=$4
  awk -v l="$label" -v n="$sends" -v w="$wall" -v p="$peak" 'BEGIN {
    printf "%-34s %6d requests  %7.2f s  %8.0f req/s  peak %6.1f MiB\n",
           l, n, w, n / (w > 0 ? w : 0.001), p / 1024 }'
}

collection "$scratch/thousand" 1000 >/dev/null
read -r wall1 peak1 < <(measure "$kestov" test "$scratch/thousand" -e row=0)
report "1,000 requests with tests" 1000 "$wall1" "$peak1"

collection "$scratch/hundred" 100 >/dev/null
printf 'row\n' >"$scratch/rows100.csv"
for i in $(seq 1 100); do echo "$i" >>"$scratch/rows100.csv"; done
read -r wall3 peak3 < <(measure "$kestov" test "$scratch/hundred" --data "$scratch/rows100.csv")
report "100 requests x 100 rows" 10000 "$wall3" "$peak3"

# Ten times the sends may cost the report's small items, never the bodies: the 9,000 extra items
# of the second run may add at most 2 KiB each (an item keeps its path, name, method, tests and
# logs). Per item rather than as a ratio of the two peaks, so a smaller base does not fail it.
flat=0
awk -v a="$peak1" -v b="$peak3" 'BEGIN {
  per = (b - a) * 1024 / 9000;
  printf "peak memory, 100 x 100 over 1,000: %.2fx, %.0f bytes per extra item (goal: at most 2 KiB)\n",
         b / a, per;
  exit (per <= 2048 ? 0 : 1) }' || flat=1

awk -v p="$peak1" 'BEGIN { printf "peak memory of the 1,000-request run: %.1f MiB (goal: at most 40)\n", p / 1024 }'
if [ -n "$baseline" ]; then
  awk -v k="$wall1" -v b="$baseline" 'BEGIN {
    printf "1,000 requests: %.2fx faster than the earlier %.2f s (goal: at least 1.54x)\n", b / (k > 0 ? k : 0.001), b }'
fi
echo "load after: $(load)"
exit "$flat"
