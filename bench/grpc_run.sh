#!/usr/bin/env bash
# Whole-program speed of `kestov run` on one unary gRPC request (method described by a .proto
# file of the collection) against a local server: the median wall time of RUNS cold runs.
#   bench/grpc_run.sh [BUILD_DIR] [RUNS]      (defaults: build/release, 50)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
runs=${2:-50}
kestov="$here/$build/kestov"
server="$here/$build/bench/grpc_bench"
[ -x "$kestov" ] && [ -x "$server" ] || { echo "build first: kestov and grpc_bench" >&2; exit 1; }

scratch=$(mktemp -d)
# The server stops when its standard input closes: the FIFO's writer is this script.
mkfifo "$scratch/stdin"
"$server" serve <"$scratch/stdin" >"$scratch/port" &
exec 3>"$scratch/stdin"
trap 'exec 3>&-; wait; rm -rf "$scratch"' EXIT
for _ in $(seq 1 100); do [ -s "$scratch/port" ] && break; sleep 0.05; done
port=$(cat "$scratch/port")

cat >"$scratch/shop.proto" <<'PROTO'
syntax = "proto3";
package shop;
message Query { string name = 1; }
message Item { string name = 1; int64 price = 2; bool in_stock = 3; }
service Orders {
  rpc Get(Query) returns (Item);
  rpc List(Query) returns (stream Item);
}
PROTO
mkdir -p "$scratch/environments"
# The environment gives the run its collection folder, where shop.proto is found.
printf 'name: local\nvariables: []\n' >"$scratch/environments/local.env.yaml"
cat >"$scratch/get.kv.yaml" <<YAML
name: Get an item
method: GRPC
url: grpc://127.0.0.1:$port
body: '{"name": "atlas"}'
grpc:
  method: shop.Orders/Get
  proto: shop.proto
YAML

"$kestov" run "$scratch/get.kv.yaml" --env local >/dev/null 2>&1 || { echo "bench: kestov run failed" >&2; exit 1; }
times=()
for _ in $(seq 1 "$runs"); do
  start=$(date +%s%N)
  "$kestov" run "$scratch/get.kv.yaml" --env local >/dev/null 2>&1
  end=$(date +%s%N)
  times+=($(((end - start) / 1000)))
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
echo "runs: $runs"
echo "kestov run (one unary gRPC call, .proto compiled): median ${median} us"
