#!/usr/bin/env bash
# Writes cmake/kestov.order: the functions of `kestov` that a cold `help`, `send`, `run` (one
# request with a pre-request script and two tests, with an environment) and `test` execute,
# which the release link places side by side. The kernel maps a program's code 64 KB around
# each first touch, so start-up code spread over the whole 9 MB text made a cold run map four
# times the code it ran. Run after large changes to what start-up does (a name that no longer
# exists is passed over; a new function is merely placed with the rest). Needs valgrind and a
# release build with function sections (the default release build).
#   scripts/startup-order.sh [BUILD_DIR]      (default: build/release)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
# shellcheck source=../bench/server.sh
. "$here/bench/server.sh"
dir=$(bench_dir "$build")
kestov="$dir/kestov"
[ -x "$kestov" ] || { echo "build first: cmake --build --preset release --target kestov" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "startup-order: needs valgrind" >&2; exit 1; }

start_bench_server "$build"
url="$base/health"
health_request "$scratch/folder" "$url"

profiles=()
profile() {
  local out="$scratch/callgrind.${#profiles[@]}"
  valgrind --tool=callgrind --dump-instr=yes --compress-pos=no --compress-strings=no \
    --callgrind-out-file="$out" "$kestov" "$@" >/dev/null 2>&1 || true
  profiles+=("$out")
}
profile help
profile send GET "$url"
profile run "$scratch/folder/health.kv.yaml" --env dev
profile test "$scratch/folder" --env dev

nm --defined-only -S "$kestov" >"$scratch/symbols.txt"
python3 - "$scratch/symbols.txt" "$here/cmake/kestov.order" "${profiles[@]}" <<'PY'
import bisect
import sys

symbols_file, order_file, *profiles = sys.argv[1:]
functions = []
for line in open(symbols_file):
    fields = line.split()
    if len(fields) == 4 and fields[2] in "tTwW":
        functions.append((int(fields[0], 16), int(fields[1], 16), fields[3]))
functions.sort()
starts = [f[0] for f in functions]
main = next(f[0] for f in functions if f[2] == "main")

ran = set()
for profile in profiles:
    shift, object_, function = None, None, None
    addresses = []
    for line in open(profile):
        if line.startswith("ob="):
            object_ = line[3:].strip()
        elif line.startswith("fn="):
            function = line[3:].strip()
        elif line.startswith("0x") and object_ and object_.endswith("/kestov"):
            address = int(line.split()[0], 16)
            addresses.append(address)
            if function == "main" and shift is None:
                shift = address - main
    for address in addresses:
        address -= shift or 0
        i = bisect.bisect_right(starts, address) - 1
        if i >= 0 and address < functions[i][0] + functions[i][1]:
            ran.add(i)
with open(order_file, "w") as out:
    # In the order they stand now, so what one source file runs stays together.
    for i in sorted(ran):
        out.write(functions[i][2] + "\n")
print(f"{order_file}: {len(ran)} functions, {sum(functions[i][1] for i in ran) // 1024} KB")
PY
