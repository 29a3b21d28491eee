#!/usr/bin/env bash
# Window start to first drawn page of kestov-desktop under Xvfb: RUNS cold starts on a fresh
# data folder through the smoke hook, each split into its steps (every mark the program writes:
# main, GTK ready, web view made, window shown, page committed, first draw of the page; then
# the page's own load and first paint), with the median of each. "screen" is
# what counts: the time until the X server's screen, read back with XGetImage every few
# milliseconds, shows the header's brand mark, that is until the interface's pixels are there.
# Given a second program (another build's kestov-desktop), the two start in turns, A B A B ...,
# so a busy machine weighs on both alike, and the medians of both are printed side by side.
# KESTOV_BENCH_CPUS pins the window and its helper processes (taskset -c LIST).
#   bench/window_start.sh [BUILD_DIR] [RUNS] [OTHER_PROGRAM]   (defaults: build/release, 5)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
runs=${2:-5}
hold_limit=20  # seconds a start may take to reach the screen
app="$here/$build/kestov-desktop"
[ -x "$app" ] || { echo "build first: cmake --build $build --target kestov-desktop" >&2; exit 1; }
programs=("$app")
if [ -n "${3:-}" ]; then
  [ -x "$3" ] || { echo "no such program: $3" >&2; exit 1; }
  programs+=("$(cd "$(dirname "$3")" && pwd)/$(basename "$3")")
fi
pin=()
[ -n "${KESTOV_BENCH_CPUS:-}" ] && pin=(taskset -c "$KESTOV_BENCH_CPUS")
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$0" "$@"
fi
. "$here/tests/desktop/xvfb.sh"

# Prints the wall-clock milliseconds at which the screen first shows the brand mark (the
# interface's --cue square in the top left corner), or nothing when killed first.
watch_screen() {
  python3 - "$display" <<'PY'
import ctypes, sys, time
x = ctypes.CDLL("libX11.so.6")
class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_char)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XGetImage.restype = ctypes.POINTER(XImage)
x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                        ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
display = x.XOpenDisplay(sys.argv[1].encode())
root = x.XDefaultRootWindow(display)
mark = bytes([0x18, 0x4f, 0xff])  # #ff4f18 as a 32-bit little-endian pixel stores it
width, height = 320, 80
deadline = time.time() + 120
while time.time() < deadline:
    image = x.XGetImage(display, root, 0, 0, width, height, 0xFFFFFFFF, 2)  # ZPixmap
    if image:
        data = ctypes.string_at(image.contents.data, image.contents.bytes_per_line * height)
        x.XDestroyImage(image)
        at = data.find(mark)
        if at >= 0 and at % 4 == 0:
            print(int(time.time() * 1000))
            break
    time.sleep(0.005)
PY
}

# One cold start of program $1 as run $2 of side $3.
start_once() {
  local program=$1 run=$3-$2
  # A fresh data and cache folder each time, so every start is a cold one.
  watch_screen >"$work/run$run.screen" &
  watcher=$!
  sleep 0.2  # the watcher is reading the screen before the program starts
  start=$(date +%s%3N)
  # The window stays open after the smoke files are written (the smoke run would close it
  # before a slow start's pixels reach the screen), until the screen showed the mark or
  # $hold_limit seconds passed.
  env DISPLAY="$display" NO_AT_BRIDGE=1 XDG_DATA_HOME="$work/data$run" XDG_CACHE_HOME="$work/cache$run" \
      WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 ASAN_OPTIONS=detect_leaks=0 \
      KESTOV_DESKTOP_SMOKE="$work/run$run" KESTOV_DESKTOP_SMOKE_HOLD=1 \
      timeout 120 ${pin[@]+"${pin[@]}"} "$program" >"$work/run$run.log" 2>&1 &
  app_pid=$!
  echo "$start" >"$work/run$run.start"
  for _ in $(seq 1 $((hold_limit * 20))); do
    [ -s "$work/run$run.png" ] && ! kill -0 "$watcher" 2>/dev/null && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
  # What the screen has not shown by now it never showed.
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
}

for i in $(seq 1 "$runs"); do
  for side in "${!programs[@]}"; do start_once "${programs[$side]}" "$i" "$side"; done
done

node - "$work" "$runs" "${programs[@]}" <<'JS'
const fs = require('fs');
const [work, runs, ...programs] = process.argv.slice(2);
// Every mark the program wrote, in the order of the start, then the page's own and the screen's.
const sides = programs.map((_, side) => {
  const steps = {};
  const add = (step, value) => (steps[step] ??= []).push(value);
  for (let i = 1; i <= Number(runs); i++) {
    const run = `${work}/run${side}-${i}`;
    const start = Number(fs.readFileSync(`${run}.start`, 'utf8'));
    const marks = JSON.parse(fs.readFileSync(`${run}.marks.json`, 'utf8'));
    const page = JSON.parse(fs.readFileSync(`${run}.json`, 'utf8')).page;
    for (const [step, at] of Object.entries(marks)) add(step, at - start);
    add('loaded', page.loaded - start);
    add('painted', (page.painted ?? page.loaded) - start);
    const seen = fs.readFileSync(`${run}.screen`, 'utf8').trim();
    // A start whose pixels never reached the screen before the smoke run closed the window.
    add('screen', seen ? Number(seen) - start : Infinity);
  }
  return steps;
});
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const shown = (ms) => (Number.isFinite(ms) ? String(ms) : 'never');
if (programs.length > 1) programs.forEach((p, side) => console.log(`${'AB'[side]}: ${p}`));
for (const step of Object.keys(sides[0])) {
  const columns = sides.map((steps, side) => {
    const values = steps[step] ?? [];
    const label = programs.length > 1 ? `${'AB'[side]} ` : '';
    const middle = shown(values.length ? median(values) : NaN).padStart(5);
    return `${label}median ${middle} ms  (${values.map(shown).join(', ')})`;
  });
  console.log(`${step.padEnd(10)} ${columns.join('   ')}`);
}
JS
