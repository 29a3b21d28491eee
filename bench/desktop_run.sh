#!/usr/bin/env bash
# The desktop's sending commands next to `kestov test`, against a local server (nginx when
# installed): 1,000 sequential send_request calls through the dispatcher against the requests
# per second of `kestov test` on 1,000 requests (goal: at least 80 %), and run_collection of
# those 1,000 requests with two tests each against the time of `kestov test` on the same folder
# (goal: within 1.2 times). Each round runs the three in turn, on the same cores
# (KESTOV_BENCH_CLIENT_CPUS), ROUNDS times; prints the medians.
#   bench/desktop_run.sh [BUILD_DIR] [ROUNDS]      (defaults: build/release, 3)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
# shellcheck source=server.sh
. "$here/bench/server.sh"
dir=$(bench_dir "$build")
rounds=${2:-3}
kestov="$dir/kestov"
desk="$dir/bench/desktop_bench"
[ -x "$kestov" ] && [ -x "$desk" ] || { echo "build first: kestov and desktop_bench" >&2; exit 1; }

start_bench_server "$build"
url="$base/health"
echo "server: $peer; rounds: $rounds; load before: $(load)"

folder="$scratch/collection"
mkdir -p "$folder"
for i in $(seq -w 1 1000); do
  cat >"$folder/r$i.kv.yaml" <<YAML
name: Health $i
method: GET
url: $url
tests: |
  pm.test("status is 200", () => pm.response.to.have.status(200));
  pm.test("says ok", () => pm.expect(pm.response.json().status).to.eql("ok"));
YAML
done

seconds_of() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "bench: $* failed" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

rows=()
for _ in $(seq 1 "$rounds"); do
  rows+=("$(seconds_of "${client[@]}" "$kestov" test "$folder") \
$("${client[@]}" "$desk" run "$folder" | cut -d' ' -f1) \
$("${client[@]}" "$desk" send "$url" 1000 | cut -d' ' -f1)")
done
test_s=$(printf '%s\n' "${rows[@]}" | column_median 1)
run_s=$(printf '%s\n' "${rows[@]}" | column_median 2)
send_s=$(printf '%s\n' "${rows[@]}" | column_median 3)
awk -v t="$test_s" -v r="$run_s" -v s="$send_s" 'BEGIN {
  printf "kestov test, 1,000 requests:        %.3f s, %.0f requests/s\n", t, 1000 / t
  printf "run_collection, same folder:        %.3f s (%.2f x kestov test; goal <= 1.2)\n", r, r / t
  printf "1,000 send_request calls:           %.3f s, %.0f requests/s (%.0f %% of kestov test; goal >= 80 %%)\n", s, 1000 / s, 100 * t / s
}'
echo "load after: $(load)"
