#!/usr/bin/env bash
# Window start to first drawn page of kestov-desktop under Xvfb: RUNS cold starts on a fresh
# data folder through the smoke hook, each split into its steps (program start to GTK ready,
# window built, page committed, page's first paint), with the median of each.
#   bench/window_start.sh [BUILD_DIR] [RUNS]      (defaults: build/release, 5)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
runs=${2:-5}
app="$here/$build/kestov-desktop"
[ -x "$app" ] || { echo "build first: cmake --build $build --target kestov-desktop" >&2; exit 1; }
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$0" "$@"
fi
. "$here/tests/desktop/xvfb.sh"

for i in $(seq 1 "$runs"); do
  # A fresh data and cache folder each time, so every start is a cold one.
  start=$(date +%s%3N)
  env DISPLAY="$display" NO_AT_BRIDGE=1 XDG_DATA_HOME="$work/data$i" XDG_CACHE_HOME="$work/cache$i" \
      WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 ASAN_OPTIONS=detect_leaks=0 \
      KESTOV_DESKTOP_SMOKE="$work/run$i" timeout 120 "$app" >"$work/run$i.log" 2>&1
  echo "$start" >"$work/run$i.start"
done

node - "$work" "$runs" <<'JS'
const fs = require('fs');
const [work, runs] = process.argv.slice(2);
const steps = { run: [], gtk: [], shown: [], committed: [], loaded: [], painted: [] };
for (let i = 1; i <= Number(runs); i++) {
  const start = Number(fs.readFileSync(`${work}/run${i}.start`, 'utf8'));
  const marks = JSON.parse(fs.readFileSync(`${work}/run${i}.marks.json`, 'utf8'));
  const page = JSON.parse(fs.readFileSync(`${work}/run${i}.json`, 'utf8')).page;
  steps.run.push(marks.run - start);
  steps.gtk.push(marks.gtk - start);
  steps.shown.push(marks.shown - start);
  steps.committed.push(marks.committed - start);
  steps.loaded.push(page.loaded - start);
  steps.painted.push((page.painted ?? page.loaded) - start);
}
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
for (const [step, values] of Object.entries(steps)) {
  console.log(`${step.padEnd(10)} median ${String(median(values)).padStart(5)} ms  (${values.join(', ')})`);
}
JS
