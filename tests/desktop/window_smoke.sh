#!/usr/bin/env bash
# The desktop window under Xvfb: starts kestov-desktop twice on a fresh data folder with its
# test hook (KESTOV_DESKTOP_SMOKE), and checks that the page came from the app scheme under its
# security policy, that an invoke round trip and an unknown command were answered, and that
# local storage outlived the restart. The screenshot lands in the build folder as desktop-smoke.png.
# Usage: window_smoke.sh PATH/TO/kestov-desktop BUILD_DIR
set -euo pipefail
app=$(realpath "${1:?usage: window_smoke.sh APP BUILD_DIR}")
build=${2:?usage: window_smoke.sh APP BUILD_DIR}
limit=120  # seconds per start; a start takes a few on an idle machine

# The window wants a session bus (accessibility, settings); scripts/run-tests.sh gives one.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$0" "$@"
fi

work=$(mktemp -d /tmp/kestov-window.XXXXXX)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  # WebKit's helper processes may still be leaving files as they end.
  for _ in $(seq 1 50); do
    rm -rf "$work" 2>/dev/null && break
    sleep 0.1
  done
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number to the given descriptor.
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "error: Xvfb did not start: $(cat "$work/xvfb.log")" >&2
  exit 1
fi
display=":$(head -n 1 "$work/display")"

start() {
  # WebKit's sandbox cannot run as root in a container; only this test turns it off.
  env DISPLAY="$display" NO_AT_BRIDGE=1 XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
      WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 KESTOV_DESKTOP_SMOKE="$work/$1" \
      timeout "$limit" "$app" >"$work/$1.log" 2>&1 || {
    echo "error: kestov-desktop failed ($?):" >&2
    cat "$work/$1.log" >&2
    exit 1
  }
}

expect() {  # expect FILE TEXT: the smoke result holds TEXT
  if ! grep -qF -- "$2" "$work/$1.json"; then
    echo "error: $1.json lacks $2: $(cat "$work/$1.json" 2>/dev/null)" >&2
    exit 1
  fi
}

start first
expect first '"href":"app://kestov/index.html"'
expect first '"title":"Kestov"'
expect first '"mounted":true'
expect first '"missing":"Command no_such_command not found"'
expect first "\"cli\":\"$(dirname "$app")/kestov\""
expect first '"count":1'
expect first '"refused":"img-src"'
expect first 'Instrument Sans Variable'
[ "$(stat -c %a "$work/data/dev.kestov.app")" = 700 ] || {
  echo "error: the data folder is not private" >&2
  exit 1
}
start second
expect second '"count":2'
[ -s "$work/second.png" ] || { echo "error: no screenshot" >&2; exit 1; }
cp "$work/second.png" "$build/desktop-smoke.png"
echo "window smoke test passed; screenshot in $build/desktop-smoke.png"
