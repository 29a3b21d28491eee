#!/usr/bin/env bash
# Runs the example collection against the local demo server and shows what kestov prints.
#   scripts/demo.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: demo.sh BUILD_DIR}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kestov="$here/$build/kestov"
server="$here/$build/tests/kestov_demo_server"

# shellcheck source=demo-server.sh
. "$here/scripts/demo-server.sh"
start_demo_server "$server"
echo "demo server on $base"

cd "$here/examples"
failed=0
for request in health.kv.yaml users/list-users.kv.yaml users/get-user.kv.yaml \
               users/create-user.kv.yaml users/get-user-by-id.kv.yaml; do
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

# A saved flow: create a user, then read it back by the id captured from the answer.
echo
echo "\$ kestov flow . new-user --env dev -e baseUrl=$base -e token=demo-token"
"$kestov" flow . new-user --env dev -e "baseUrl=$base" -e token=demo-token 2>&1 || failed=1

# A short load test of the open health check.
echo
echo "\$ kestov load health.kv.yaml --env dev -e baseUrl=$base --users 5 --seconds 2"
"$kestov" load health.kv.yaml --env dev -e "baseUrl=$base" --users 5 --seconds 2 2>&1 || failed=1

echo
if [ "$failed" -ne 0 ]; then echo "demo: a request failed" >&2; exit 1; fi
echo "demo: every request passed"
