#!/usr/bin/env bash
# Runs the example collection against `kestov mock examples` and shows what kestov prints.
# The saved examples answer every request; the demo server stays for what an example cannot
# do: check the bearer token and echo the X-Request-Id header a pre-request script adds, which
# the create-user test and the test-suite run look for.
#   scripts/demo.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: demo.sh BUILD_DIR}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kestov="$here/$build/kestov"
server="$here/$build/tests/kestov_demo_server"

# shellcheck source=demo-server.sh
. "$here/scripts/demo-server.sh"
start_demo_server "$server"

cd "$here/examples"
echo "\$ kestov mock . --port 0"
"$kestov" mock . --port 0 >"$scratch/mock.out" 2>&1 &
mock_pid=$!
trap 'kill "$mock_pid" 2>/dev/null || true; wait "$mock_pid" 2>/dev/null || true; stop_demo_server' EXIT
for _ in $(seq 1 100); do
  grep -q '^Mock server on ' "$scratch/mock.out" 2>/dev/null && break
  kill -0 "$mock_pid" 2>/dev/null || { cat "$scratch/mock.out" >&2; exit 1; }
  sleep 0.05
done
sleep 0.1  # the route lines follow the first one at once
cat "$scratch/mock.out"
mock=$(sed -n 's/^Mock server on //p' "$scratch/mock.out")
[ -n "$mock" ] || { echo "the mock server did not start" >&2; exit 1; }

failed=0
for request in health.kv.yaml users/list-users.kv.yaml users/get-user.kv.yaml \
               users/get-user-by-id.kv.yaml; do
  echo
  echo "\$ kestov run $request --env dev -e baseUrl=$mock -e token=demo-token"
  "$kestov" run "$request" --env dev -e "baseUrl=$mock" -e token=demo-token 2>&1 || failed=1
done

echo
echo "\$ kestov send GET $mock/users/2"
"$kestov" send GET "$mock/users/2" 2>&1 || failed=1

echo
echo "demo server on $base (it checks the token and echoes X-Request-Id)"
request=users/create-user.kv.yaml
echo "\$ kestov run $request --env dev -e baseUrl=$base -e token=demo-token"
"$kestov" run "$request" --env dev -e "baseUrl=$base" -e token=demo-token 2>&1 || failed=1

# The whole collection as a test suite, with both reports kept beside the build.
reports="$here/$build"
echo
echo "\$ kestov test . --env dev -e baseUrl=$base -e token=demo-token \\"
echo "    --junit $reports/demo-report.xml --html $reports/demo-report.html"
"$kestov" test . --env dev -e "baseUrl=$base" -e token=demo-token \
  --junit "$reports/demo-report.xml" --html "$reports/demo-report.html" 2>&1 || failed=1
echo "reports: $reports/demo-report.xml, $reports/demo-report.html"

# A saved flow: create a user, then read it back by the id captured from the answer (the demo
# server, since an example always answers the same id).
echo
echo "\$ kestov flow . new-user --env dev -e baseUrl=$base -e token=demo-token"
"$kestov" flow . new-user --env dev -e "baseUrl=$base" -e token=demo-token 2>&1 || failed=1

# A short load test of the open health check, against the mock.
echo
echo "\$ kestov load health.kv.yaml --env dev -e baseUrl=$mock --users 5 --seconds 2"
"$kestov" load health.kv.yaml --env dev -e "baseUrl=$mock" --users 5 --seconds 2 2>&1 || failed=1

echo
if [ "$failed" -ne 0 ]; then echo "demo: a request failed" >&2; exit 1; fi
echo "demo: every request passed"
