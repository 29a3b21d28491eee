#!/usr/bin/env bash
# Whole-program speed of the interchange subcommands, each beside what it is measured against:
#  - `kestov import` of the largest OpenAPI description in the shared corpus: the first (cold)
#    run and the median of RUNS more, next to reading the same file with Python's `json.load`
#    (goal: no slower);
#  - `kestov docs` of a generated 1,000-request collection, median of RUNS, next to
#    `kestov help` (goal: at most 2.5 times as long).
#   bench/interchange.sh [BUILD_DIR] [RUNS]      (defaults: build/release, 20)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
runs=${2:-20}
kestov="$here/$build/kestov"
corpus="${KESTOV_CORPUS_DIR:-$here/../shared/corpus}/openapi"
[ -x "$kestov" ] || { echo "build first: make build" >&2; exit 1; }
[ -d "$corpus" ] || { echo "no corpus at $corpus" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

largest=$(ls -S "$corpus"/*.* | head -n 1)

ms_of() {  # wall time of one run of the command, in milliseconds with one decimal
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  echo "$(((end - start) / 100000))" | sed 's/\(.\)$/.\1/'
}
median_ms() {
  local times=()
  for _ in $(seq 1 "$runs"); do times+=("$(ms_of "$@")"); done
  printf '%s\n' "${times[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p"
}

# What any process pays on this machine, and what every run pays before any work: loading the
# program and its libraries. On a loaded machine these dominate the figures below.
echo "baseline: /bin/true median $(median_ms /bin/true) ms," \
     "curl --version median $(median_ms curl --version) ms"
help_ms=$(median_ms "$kestov" help)
echo "start-up (kestov help): median $help_ms ms"
# The same description read, imported and checked in memory, without writing request files.
echo "openapi check of $(basename "$largest"): median $(median_ms "$kestov" openapi "$largest") ms"
n=0
import_once() { n=$((n + 1)); "$kestov" import "$largest" "$scratch/import-$n"; }
sync
cold_ms=$(ms_of import_once)
import_ms=$(median_ms import_once)
# The interpreter itself, not a version manager's shim in front of it (pyenv's costs more than
# the reading it runs).
python=$(python3 -c 'import sys; print(sys.executable)')
python_ms=$(median_ms "$python" -c 'import json, sys; json.load(open(sys.argv[1], "rb"))' "$largest")
echo "import $(basename "$largest") ($(wc -c <"$largest") bytes): cold $cold_ms ms," \
     "median $import_ms ms; $python json.load median $python_ms ms:" \
     "$(echo "scale=2; $import_ms / $python_ms" | bc)x"

docs="$scratch/docs"
for folder in $(seq 1 10); do
  mkdir -p "$docs/area$folder"
  printf 'description: Area %s\n' "$folder" >"$docs/area$folder/_folder.yaml"
  for i in $(seq 1 100); do
    cat >"$docs/area$folder/r$i.kv.yaml" <<YAML
name: Request $folder-$i
method: POST
url: '{{base}}/area$folder/items/$i?q=1'
seq: $i
headers:
- key: Accept
  value: application/json
  enabled: true
auth:
  type: bearer
  token: '{{token}}'
body: '{"id": $i, "name": "item $i"}'
example:
  status: 200
  body: '{"ok": true}'
YAML
  done
done
"$kestov" docs "$docs" >/dev/null
docs_ms=$(median_ms "$kestov" docs "$docs")
echo "docs of 1000 requests: median $docs_ms ms" \
     "($(wc -c <"$docs/api-docs.html") bytes of HTML, $(wc -c <"$docs/API.md") of Markdown):" \
     "$(echo "scale=2; $docs_ms / $help_ms" | bc)x kestov help"
