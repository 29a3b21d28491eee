#!/usr/bin/env bash
# The mock server under load: `kestov mock examples` answering one example route while wrk
# drives it (10 connections, 10 seconds by default). Prints wrk's summary, the requests per
# second and the server's peak memory. Installs wrk when it is missing.
#   bench/mock.sh [BUILD_DIR] [SECONDS] [CONNECTIONS]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
seconds=${2:-10}
connections=${3:-10}
kestov="$here/$build/kestov"
[ -x "$kestov" ] || { echo "build first: make build" >&2; exit 1; }
if ! command -v wrk >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq wrk >/dev/null
fi

scratch=$(mktemp -d /tmp/kestov-mock-bench.XXXXXX)
mock_pid=""
cleanup() {
  [ -z "$mock_pid" ] || { kill "$mock_pid" 2>/dev/null || true; wait "$mock_pid" 2>/dev/null || true; }
  rm -rf "$scratch"
}
trap cleanup EXIT

"$kestov" mock "$here/examples" --port 0 >"$scratch/mock.out" 2>&1 &
mock_pid=$!
for _ in $(seq 1 100); do
  grep -q '^Mock server on ' "$scratch/mock.out" 2>/dev/null && break
  sleep 0.05
done
base=$(sed -n 's/^Mock server on //p' "$scratch/mock.out")
[ -n "$base" ] || { cat "$scratch/mock.out" >&2; exit 1; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
wrk -t "$(( connections < $(nproc) ? connections : $(nproc) ))" -c "$connections" -d "${seconds}s" \
  "$base/users/42" | tee "$scratch/wrk.out"
rps=$(awk '/^Requests\/sec:/ {print $2}' "$scratch/wrk.out")
peak=$(awk '/^VmHWM:/ {print $2, $3}' "/proc/$mock_pid/status")
echo "mock: $rps requests per second, peak memory $peak"
