#!/usr/bin/env bash
# The real window driven by WebKitWebDriver under Xvfb: the driver starts kestov-desktop with
# its automation hook, and the test opens a folder, opens a request and saves it as a person
# would. Usage: webdriver.sh PATH/TO/kestov-desktop BUILD_DIR
set -euo pipefail
app=$(realpath "${1:?usage: webdriver.sh APP BUILD_DIR}")
build=${2:?usage: webdriver.sh APP BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)

if ! command -v WebKitWebDriver >/dev/null; then
  echo "error: WebKitWebDriver is missing; run scripts/install-deps.sh (webkit2gtk-driver)" >&2
  exit 1
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$0" "$@"
fi

. "$here/xvfb.sh"

# WebKit's sandbox cannot run as root in a container; only the window tests turn it off.
env DISPLAY="$display" NO_AT_BRIDGE=1 XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 \
    node "$here/../../web/e2e/window.mjs" "$app" "$work" "$build"
