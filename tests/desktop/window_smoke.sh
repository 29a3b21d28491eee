#!/usr/bin/env bash
# The desktop window under Xvfb: starts kestov-desktop twice on a fresh data folder with its
# test hook (KESTOV_DESKTOP_SMOKE), and checks that the page came from the app scheme under its
# security policy, that an invoke round trip and an unknown command were answered, and that
# local storage outlived the restart. The screenshot lands in the build folder as desktop-smoke.png.
# Usage: window_smoke.sh PATH/TO/kestov-desktop BUILD_DIR
set -euo pipefail
app=$(realpath "${1:?usage: window_smoke.sh APP BUILD_DIR}")
build=${2:?usage: window_smoke.sh APP BUILD_DIR}
limit=240  # seconds per start; a start takes a few on an idle machine, minutes on a loaded one

# The window wants a session bus (accessibility, settings); scripts/run-tests.sh gives one.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$0" "$@"
fi

. "$(dirname "$0")/xvfb.sh"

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
