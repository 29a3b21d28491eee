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
