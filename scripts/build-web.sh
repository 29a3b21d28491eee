#!/usr/bin/env bash
# Builds the web interface into OUT_DIR: the protocol types' check, the type check, then vite
# build. The packages come from scripts/install-deps.sh (npm ci when the lock file changed);
# this never installs anything.
set -euo pipefail
out=${1:?usage: build-web.sh OUT_DIR}
web=$(cd "$(dirname "${BASH_SOURCE[0]}")/../web" && pwd)
if [ ! -x "$web/node_modules/.bin/vite" ]; then
  echo "error: web/node_modules is missing; run scripts/install-deps.sh" >&2
  exit 1
fi
cd "$web"
# The bridge's types and records are written from the protocol description; a stale copy
# fails here.
node protocol.mjs --check
node_modules/.bin/tsc --noEmit -p .
node_modules/.bin/vite build --logLevel warn --outDir "$out" --emptyOutDir
