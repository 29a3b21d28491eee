#!/usr/bin/env bash
# A WebSocket session echoing 10,000 texts of 100 bytes through the desktop dispatcher
# (ws_connect, then one ws_send per message, timed until the last echo reached the host as a
# "ws" event) against a node `ws` client doing the same, both against one node echo server on
# 127.0.0.1. Goal: the dispatcher at least 50 % of node's messages per second. Each round runs
# node then the dispatcher, on the same cores (KESTOV_BENCH_CLIENT_CPUS), ROUNDS times; prints
# the medians.
#   bench/ws_echo.sh [BUILD_DIR] [ROUNDS] [COUNT] [BYTES]   (defaults: build/release, 5, 10000, 100)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
# shellcheck source=server.sh
. "$here/bench/server.sh"
rounds=${2:-5}
count=${3:-10000}
bytes=${4:-100}
desk="$(bench_dir "$build")/bench/desktop_bench"
[ -x "$desk" ] || { echo "build first: desktop_bench" >&2; exit 1; }
[ -d "$here/tests/peers/node_modules/ws" ] || { echo "install the test peers first" >&2; exit 1; }

portfile=$(mktemp /tmp/kestov-ws-echo.XXXXXX)
node "$here/bench/ws_echo.mjs" serve >"$portfile" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -f "$portfile"' EXIT
for _ in $(seq 1 100); do
  [ -s "$portfile" ] && break
  sleep 0.05
done
[ -s "$portfile" ] || { echo "the echo server did not start" >&2; exit 1; }
url="ws://127.0.0.1:$(head -n1 "$portfile")/"
echo "echo server: node ws on $url; $count messages of $bytes bytes; rounds: $rounds; load before: $(load)"

rows=()
for _ in $(seq 1 "$rounds"); do
  rows+=("$("${client[@]}" node "$here/bench/ws_echo.mjs" send "$url" "$count" "$bytes" | cut -d' ' -f2) \
$("${client[@]}" "$desk" echo "$url" "$count" "$bytes" | cut -d' ' -f2)")
done
node_rate=$(printf '%s\n' "${rows[@]}" | column_median 1)
desk_rate=$(printf '%s\n' "${rows[@]}" | column_median 2)
awk -v n="$node_rate" -v d="$desk_rate" 'BEGIN {
  printf "node ws client:          %.0f messages/s\n", n
  printf "dispatcher ws session:   %.0f messages/s (%.0f %% of node; goal >= 50 %%)\n", d, 100 * d / n
}'
echo "load after: $(load)"
