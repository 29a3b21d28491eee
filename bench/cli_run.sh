#!/usr/bin/env bash
# Whole-program speed of `kestov run`: one request with a test script against a local server,
# next to `curl -s` fetching the same URL. Prints both medians and their ratio.
#   bench/cli_run.sh [BUILD_DIR] [RUNS]      (defaults: build/release, 50)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
runs=${2:-50}
kestov="$here/$build/kestov"
server="$here/$build/tests/kestov_demo_server"
[ -x "$kestov" ] && [ -x "$server" ] || { echo "build first: make build" >&2; exit 1; }

# shellcheck source=../scripts/demo-server.sh
. "$here/scripts/demo-server.sh"
start_demo_server "$server"
url="$base/health"

cat >"$scratch/health.kv.yaml" <<YAML
name: Health
method: GET
url: $url
tests: |
  pm.test("status is 200", () => pm.response.to.have.status(200));
  pm.test("says ok", () => pm.expect(pm.response.json().status).to.eql("ok"));
YAML

# Median wall time in microseconds of `runs` runs of the command after a warm-up run.
median_us() {
  "$@" >/dev/null 2>&1 || { echo "bench: '$*' failed" >&2; exit 1; }
  local times=()
  for _ in $(seq 1 "$runs"); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

kestov_us=$(median_us "$kestov" run "$scratch/health.kv.yaml")
curl_us=$(median_us curl -s "$url")
ratio=$(awk -v k="$kestov_us" -v c="$curl_us" 'BEGIN { printf "%.2f", k / c }')
echo "runs: $runs"
echo "kestov run (request + test script): median ${kestov_us} us"
echo "curl -s:                            median ${curl_us} us"
echo "ratio: ${ratio}x (goal: within 3x)"
