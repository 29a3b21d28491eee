# Sourced by the demo and the benchmarks: starts the demo server of a build on a free port of
# 127.0.0.1 (the server picks it, so nothing collides) and stops it, removing the scratch
# folder, when the calling script exits.
#   start_demo_server SERVER_BINARY     sets $scratch (a temporary folder) and $base (the URL)

stop_demo_server() {
  if [ -n "${server_pid:-}" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  [ -z "${scratch:-}" ] || rm -rf "$scratch"
}

start_demo_server() {
  local server=$1
  scratch=$(mktemp -d /tmp/kestov-demo.XXXXXX)
  server_pid=""
  trap stop_demo_server EXIT
  "$server" --port-file "$scratch/port" >"$scratch/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$scratch/port" ] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$scratch/server.log" >&2; exit 1; }
    sleep 0.05
  done
  [ -s "$scratch/port" ] || { echo "the demo server did not start" >&2; exit 1; }
  base="http://127.0.0.1:$(cat "$scratch/port")"
}
