#!/usr/bin/env bash
# Whole-program speed and memory of `kestov test`: a collection of 1,000 requests with test
# scripts, then 100 requests over 100 data rows (10,000 sends), against the local demo server.
# Prints wall time, requests per second and peak memory of each, and checks that memory stays
# flat as rows grow (a run keeps per item only what the report shows, never a body).
#   bench/test_run.sh [BUILD_DIR]      (default: build/release)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
kestov="$here/$build/kestov"
server="$here/$build/tests/kestov_demo_server"
[ -x "$kestov" ] && [ -x "$server" ] || { echo "build first: make build" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bench: needs /usr/bin/time (GNU time)" >&2; exit 1; }

# shellcheck source=../scripts/demo-server.sh
. "$here/scripts/demo-server.sh"
start_demo_server "$server"
url="$base/health"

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

# Runs `kestov test` under GNU time; prints "seconds peak_kib" of the run.
measure() {
  local log=$scratch/time.log
  /usr/bin/time -v -o "$log" "$kestov" test "$@" >"$scratch/out.txt" 2>&1 || {
    echo "bench: kestov test $* failed:" >&2; tail -5 "$scratch/out.txt" >&2; exit 1; }
  local wall peak
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0;
           for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$log")
  peak=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$log")
  echo "$wall $peak"
}

report() {
  local label=$1 sends=$2 wall=$3 peak=$4
  awk -v l="$label" -v n="$sends" -v w="$wall" -v p="$peak" 'BEGIN {
    printf "%-34s %6d requests  %7.2f s  %8.0f req/s  peak %6.1f MiB\n",
           l, n, w, n / (w > 0 ? w : 0.001), p / 1024 }'
}

collection "$scratch/thousand" 1000 >/dev/null
read -r wall1 peak1 < <(measure "$scratch/thousand" -e row=0)
report "1,000 requests with tests" 1000 "$wall1" "$peak1"

collection "$scratch/hundred" 100 >/dev/null
printf 'row\n' >"$scratch/rows100.csv"
for i in $(seq 1 100); do echo "$i" >>"$scratch/rows100.csv"; done
read -r wall3 peak3 < <(measure "$scratch/hundred" --data "$scratch/rows100.csv")
report "100 requests x 100 rows" 10000 "$wall3" "$peak3"

# Ten times the sends may cost the report's small items, never the bodies: within 1.5x.
awk -v a="$peak1" -v b="$peak3" 'BEGIN {
  r = b / a; printf "peak memory, 100 x 100 over 1,000: %.2fx (goal: within 1.5x)\n", r;
  exit (r <= 1.5 ? 0 : 1) }'
