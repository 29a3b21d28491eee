# Sourced by the window tests: a private Xvfb display in $display, a scratch folder in $work,
# both gone when the script exits; the screen is $xvfb_screen when set (1280x900x24 otherwise).
# Needs a session bus; scripts/run-tests.sh gives one.
work=$(mktemp -d /tmp/kestov-window.XXXXXX)
xvfb_pid=""
cleanup() {
  [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  # WebKit's helper processes may still be leaving files as they end.
  for _ in $(seq 1 50); do
    rm -rf "$work" 2>/dev/null && break
    sleep 0.1
  done
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number to the given descriptor.
Xvfb -displayfd 3 -screen 0 "${xvfb_screen:-1280x900x24}" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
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
