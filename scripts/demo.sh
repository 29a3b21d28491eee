#!/usr/bin/env bash
# Runs the example collection against the local demo server and shows what kestov prints.
#   scripts/demo.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: demo.sh BUILD_DIR}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kestov="$here/$build/kestov"
server="$here/$build/tests/kestov_demo_server"

scratch=$(mktemp -d /tmp/kestov-demo.XXXXXX)
server_pid=""
stop() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap stop EXIT

# A free port, chosen by the server itself, so the demo never collides with anything.
"$server" --port-file "$scratch/port" >"$scratch/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  [ -s "$scratch/port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$scratch/server.log" >&2; exit 1; }
  sleep 0.05
done
[ -s "$scratch/port" ] || { echo "demo: the demo server did not start" >&2; exit 1; }
base="http://127.0.0.1:$(cat "$scratch/port")"
echo "demo server on $base"

cd "$here/examples"
failed=0
for request in health.kv.yaml users/list-users.kv.yaml users/get-user.kv.yaml \
               users/create-user.kv.yaml; do
  echo
  echo "\$ kestov run $request --env dev -e baseUrl=$base -e token=demo-token"
  "$kestov" run "$request" --env dev -e "baseUrl=$base" -e token=demo-token 2>&1 || failed=1
done

echo
echo "\$ kestov send GET $base/users/2 -H 'Authorization: Bearer demo-token'"
"$kestov" send GET "$base/users/2" -H 'Authorization: Bearer demo-token' 2>&1 || failed=1

# The whole collection as a test suite, with both reports kept beside the build.
reports="$here/$build"
echo
echo "\$ kestov test . --env dev -e baseUrl=$base -e token=demo-token \\"
echo "    --junit $reports/demo-report.xml --html $reports/demo-report.html"
"$kestov" test . --env dev -e "baseUrl=$base" -e token=demo-token \
  --junit "$reports/demo-report.xml" --html "$reports/demo-report.html" 2>&1 || failed=1
echo "reports: $reports/demo-report.xml, $reports/demo-report.html"

echo
if [ "$failed" -ne 0 ]; then echo "demo: a request failed" >&2; exit 1; fi
echo "demo: every request passed"
