#!/usr/bin/env bash
# Runs every fuzz target built in BUILD (default build/fuzz) with afl-fuzz for FUZZ_SECONDS
# (default 60) each, one after another on one core. Seeds: tests/fuzz/seeds/<target>, the kept
# crash inputs, and for the YAML and JSON readers the small files of ../shared/corpus when it is
# there (for the OpenAPI reader, those of its openapi folder). Every new crash or hang is copied
# to tests/fuzz/crashes/<target>/ (named by its SHA-256), where `make test` replays it; the
# script then exits 1.
# FUZZ_TARGETS="yaml json" limits the run to those targets.
set -euo pipefail

build=${1:-build/fuzz}
seconds=${FUZZ_SECONDS:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
corpus="$root/../shared/corpus"
out="$build/fuzz-out"
# Every target the build made, unless FUZZ_TARGETS names some.
targets=${FUZZ_TARGETS:-$(find "$build/tests/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x \
  -printf '%f\n' 2>/dev/null | sed 's/^fuzz_//' | sort)}
[ -n "$targets" ] || { echo "fuzz: no fuzz targets in $build (build the fuzz preset)" >&2; exit 1; }

# Crash reports come from the sanitizers; core dumps are not needed.
export AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1
export AFL_NO_AFFINITY=1 AFL_SKIP_CRASHES=1
# In case the targets are built with the sanitizers: crash at once, as afl-fuzz expects.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1

# Seeds for one target: its own, its kept crashes, and corpus files for the text readers.
seed_folder() {
  local target=$1 seeds=$out/seeds/$1
  rm -rf "$seeds"
  mkdir -p "$seeds"
  cp "$root/tests/fuzz/seeds/$target"/* "$seeds"/ 2>/dev/null || true
  cp "$root/tests/fuzz/crashes/$target"/* "$seeds"/ 2>/dev/null || true
  local pattern="" where=$corpus
  case $target in
    yaml|request|folder|environment) pattern='*.yaml *.yml' ;;
    json|request_json|data_json|redaction|script_output) pattern='*.json' ;;
    openapi) pattern='*.yaml *.yml *.json' where=$corpus/openapi ;;
  esac
  if [ -n "$pattern" ] && [ -d "$where" ]; then
    for glob in $pattern; do
      find "$where" -type f -name "$glob" -size -32k -print0 |
        while IFS= read -r -d '' file; do
          cp "$file" "$seeds/corpus-$(sha256sum "$file" | cut -c1-16)"
        done
    done
  fi
  echo "$seeds"
}

found=0
for target in $targets; do
  program="$build/tests/fuzz/fuzz_$target"
  [ -x "$program" ] || { echo "fuzz: $program is missing (build the fuzz preset)" >&2; exit 1; }
  seeds=$(seed_folder "$target")
  rm -rf "$out/$target"
  echo "fuzz: $target for ${seconds}s"
  # -t: an input that runs longer than a second is a hang; -m none: ASan reserves much address
  # space.
  nice afl-fuzz -V "$seconds" -t 1000 -m none -i "$seeds" -o "$out/$target" -- "$program" \
    > "$out/$target.log" 2>&1 || { echo "fuzz: afl-fuzz failed, see $out/$target.log" >&2; exit 1; }
  stats="$out/$target/default/fuzzer_stats"
  [ -f "$stats" ] && grep -E '^(execs_done|corpus_count|saved_crashes|saved_hangs) ' "$stats" |
    tr -s ' ' | sed 's/^/  /'
  for kind in crashes hangs; do
    for file in "$out/$target/default/$kind"/id:*; do
      [ -f "$file" ] || continue
      keep="$root/tests/fuzz/crashes/$target"
      mkdir -p "$keep"
      name=$(sha256sum "$file" | cut -c1-16)
      cp "$file" "$keep/$kind-$name"
      echo "  found: $keep/$kind-$name"
      found=1
    done
  done
done
exit $found
